// Venture Design product list: every article of the page is a card.
(function () {
  const MAX_ITEMS = ${max_items};
  const txt = (el) => {
    if (!el) return '';
    const raw = el.innerText || el.textContent || '';
    return raw.replace(/\s+/g, ' ').trim();
  };
  const pick = (root, selectors) => {
    for (const sel of selectors) {
      const value = txt(root.querySelector(sel));
      if (value) return value;
    }
    return '';
  };
  const firstUsableImage = (root, selector) => {
    for (const img of root.querySelectorAll(selector)) {
      const src = img.src || '';
      if (src && !src.startsWith('data:image')) return src;
    }
    return '';
  };

  const cards = Array.from(document.querySelectorAll('article'));
  if (!cards.length) return [];

  const results = [];
  const limit = Math.min(cards.length, MAX_ITEMS);
  for (let i = 0; i < limit; i++) {
    const card = cards[i];
    try {
      const brand = pick(card, ['.article-body a']);
      const title = pick(card, ['.article-body h4']);
      const cover = firstUsableImage(card, '.article-header img[src]');
      const anchor = card.querySelector('a[href]');
      const link = anchor ? anchor.href : '';
      if (!title && !cover) continue;
      results.push({
        index: i, platform: 'venturedesign', brand: brand, title: title, cover: cover,
        link: link,
      });
    } catch (e) {
      console.error('[VentureDesign] error extracting item', i, e);
    }
  }
  return results;
})()
