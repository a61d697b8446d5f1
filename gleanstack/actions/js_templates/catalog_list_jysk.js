// JYSK product list: one record per product teaser card.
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
  const usableSrc = (img) => {
    const src = img ? img.src || '' : '';
    return src && !src.startsWith('data:image') ? src : '';
  };

  let cards = [];
  for (const sel of [
    'div.product-container.product-card-wrapper', 'div.product-teaser-wrapper',
    'div.product-teaser']) {
    const found = Array.from(document.querySelectorAll(sel));
    if (found.length) {
      cards = found;
      break;
    }
  }
  if (!cards.length) return [];

  const results = [];
  const limit = Math.min(cards.length, MAX_ITEMS);
  for (let i = 0; i < limit; i++) {
    const card = cards[i];
    try {
      const holder = card.closest('div.product-teaser-wrapper') || card;
      const sku = (holder.getAttribute('data-sku') || holder.getAttribute('data-dy-sku') || '')
          .trim();
      const series = pick(card, ['span.product-teaser-title__series']);
      let title = pick(card, ['span.product-teaser-title__name']) ||
          pick(card, ['h3.product-teaser-title', 'h3', '.product-teaser-title']);
      if (series) title = series + ' ' + title;
      const price = pick(card, ['.product-price-value', '.product-price']);
      const discount = pick(card, ['.sticker-text', '.discount-label .sticker-text']);
      const cover = usableSrc(card.querySelector('img.w3-product-image, img.img-responsive, img'));
      const anchor = card.querySelector(
          'a.product-teaser-image-container[href], a.text-decoration-none[href], a[href]');
      const link = anchor ? anchor.href : '';
      const stickers = [];
      for (const el of card.querySelectorAll(
          '.product-stickers .sticker-text, .w3-product-sticker .sticker-text')) {
        const t = txt(el);
        if (t) stickers.push(t);
      }
      if (!title && !cover) continue;
      results.push({
        index: i, platform: 'jysk', sku: sku, series: series, title: title, cover: cover,
        link: link, price: price, discount: discount, stickers: stickers,
      });
    } catch (e) {
      console.error('[JYSK] error extracting item', i, e);
    }
  }
  return results;
})()
