// Vig Furniture category list: one record per product item.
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

  const cards = Array.from(document.querySelectorAll('li.item.product.product-item'));
  if (!cards.length) return [];

  const results = [];
  const limit = Math.min(cards.length, MAX_ITEMS);
  for (let i = 0; i < limit; i++) {
    const card = cards[i];
    try {
      // The hidden data element carries the tracking id and price.
      const data = card.querySelector('div.datalayerInfoDiv');
      const itemId = (data && data.getAttribute('data-item-id')) ||
          pick(card, ['.product-extended-name small']);
      const title = pick(card, [
        'strong.product.name.product-item-name', 'a.product-item-link',
        '[class*="product-item-name"]']);
      const price = (data && data.getAttribute('data-price')) ||
          pick(card, ['.price-box.price-final_price', '[class*="price"]']);
      const cover = firstUsableImage(card, 'img.photo.image[src]');
      const anchor = card.querySelector(
          'a.product.photo.product-item-photo.double, a.product-item-link, a[href]');
      const link = anchor ? anchor.href || '' : '';
      if (!title && !cover) continue;
      results.push({
        index: i, platform: 'vigfurniture', item_id: itemId, title: title, cover: cover,
        link: link, price: price,
      });
    } catch (e) {
      console.error('[VigFurniture] error extracting item', i, e);
    }
  }
  return results;
})()
