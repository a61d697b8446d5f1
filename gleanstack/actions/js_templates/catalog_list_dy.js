// Douyin search results: the cards of the waterfall container that show a content image.
(() => {
  const MAX = ${max_items};
  const container = document.querySelector('#waterFallScrollContainer');
  if (!container) return [];
  const cards = Array.from(container.querySelectorAll('.search-result-card'));

  const normText = (value) => {
    if (!value) return '';
    return String(value).replace(/\s+/g, ' ').trim();
  };
  // The first selector that matches decides, even when its text is empty.
  const findText = (root, selectors) => {
    if (!root) return '';
    for (const sel of selectors) {
      let el = null;
      try {
        el = root.querySelector(sel);
      } catch (e) {
        continue;
      }
      if (el) return normText(el.innerText || el.textContent);
    }
    return '';
  };
  const findSpanNumber = (root, selectors) => findText(root, selectors);
  const extractCover = (card) => {
    const img = card.querySelector('img.fnWBjiik');
    if (img && img.src) return img.src;
    const bg = card.querySelector('.FWkvEMo5[style*="background-image"]');
    const image = bg ? bg.style.backgroundImage : '';
    if (image) {
      const m = image.match(/url\(\s*(?:"([^"]*)"|'([^']*)'|([^)]*?))\s*\)/);
      if (m) return m[1] || m[2] || m[3] || '';
    }
    return '';
  };
  const detectContentType = (card) => {
    const label = card.querySelector('.TtoFOFHo');
    if (label) return normText(label.innerText || label.textContent);
    if (card.querySelector('.FnM1bbIQ')) return '视频';
    return '';
  };
  const extractLink = (card) => {
    const a = card.closest('a[href]') || card.querySelector('a[href]');
    return a ? a.getAttribute('href') || '' : '';
  };

  const results = [];
  for (const card of cards) {
    if (!card.querySelector('.LFQCShEn.videoImage')) continue;
    const title = findText(card, ['.d1M9CJkV', '.BjLsdJMi']);
    const author = findText(card, ['.ZZUGohYq', '.WldPmwm5']);
    const likes = findSpanNumber(card, ['.MwR2AYaY span', '.pMq55q1M span']);
    const cover = extractCover(card);
    const publishTime = findText(card, ['.Dp8LSWfW', '.dO8W7uoF']);
    const duration = findText(card, ['.FnM1bbIQ']);
    const contentType = detectContentType(card);
    const link = extractLink(card);
    const rawText = normText(card.innerText || card.textContent);
    if (!title && !cover) continue;
    results.push({
      title: title, author: author, likes: likes, cover: cover, publish_time: publishTime,
      duration: duration, content_type: contentType, link: link, rawText: rawText,
    });
    if (results.length >= MAX) break;
  }
  return results;
})()
