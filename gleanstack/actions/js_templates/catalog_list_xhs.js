// Xiaohongshu search feed: one record per note card.
(function () {
  const MAX_ITEMS = ${max_items};
  const txt = (el) => {
    if (!el) return '';
    const raw = el.innerText || el.textContent || '';
    return raw.replace(/\s+/g, ' ').trim();
  };
  const extractText = (root, selectors) => {
    for (const sel of selectors) {
      const value = txt(root.querySelector(sel));
      if (value) return value;
    }
    return '';
  };
  const firstRealImage = (root) => {
    for (const img of root.querySelectorAll('img[src]')) {
      const src = img.src || '';
      if (src && !src.startsWith('data:image') && !src.includes('placeholder')) return src;
    }
    return '';
  };

  let cards = [];
  for (const sel of [
    'section.note-item', 'div[class*="note-item"]', 'a[class*="cover"][href*="/explore/"]']) {
    const found = Array.from(document.querySelectorAll(sel));
    if (found.length) {
      cards = found;
      console.log('[XHS] selector matched:', sel, 'count=', found.length);
      break;
    }
  }
  if (!cards.length) {
    console.warn('[XHS] no items matched');
    return [];
  }

  const results = [];
  const limit = Math.min(cards.length, MAX_ITEMS);
  for (let i = 0; i < limit; i++) {
    const card = cards[i];
    try {
      const title = extractText(card, [
        'span[class*="title"]', '.note-title', '[class*="title"]', 'span', 'p']);
      const author = extractText(card, [
        'span[class*="nickname"]', 'a[class*="name"]', '[class*="author"]', '[class*="user"]']);
      const likes = extractText(card, ['span[class*="like"]', '[class*="likes"]']);
      const cover = firstRealImage(card);
      let link = '';
      if (card.tagName === 'A') {
        link = card.href;
      } else {
        const anchor = card.querySelector('a[href]');
        link = anchor ? anchor.href : '';
      }
      const match = link ? link.match(/explore\/(\w+)/) : null;
      const noteId = match ? match[1] : '';
      if (!title && !cover) continue;
      results.push({
        index: i, platform: 'xhs', note_id: noteId, title: title, cover: cover, link: link,
        author: author, likes: likes,
      });
    } catch (e) {
      console.error('[XHS] error extracting item', i, e);
    }
  }
  console.log('[XHS] extracted items:', results.length);
  return results;
})()
