// XXXLutz product grid: one record per product tile.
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

  let cards = [];
  for (const sel of [
    'article.productTileGrid', 'article[data-purpose="productTileGrid.firstProductPerPage"]',
    'article[data-testid="productTile"]']) {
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
      const productLink = card.querySelector(
          'a[data-purpose="productTile.link.product"], a[href]');
      const productId = productLink ? productLink.getAttribute('data-product-id') || '' : '';
      const brand = pick(card, ['._LO1sjLN0G1VlF4oI', '[data-testid="productCard.subtitle"]']);
      const title = pick(card, [
        '._OdXj59QKfUQdrect', 'div[data-purpose="productTileGrid.firstProductPerPage"]', 'h3',
        '[class*="product"]']);
      const price = pick(card, [
        '[data-purpose="product.price.current"]', '[data-track-id="priceContainer"]',
        '[class*="price"]']);
      const cover = firstUsableImage(card, 'img[src]');
      const anchor = card.querySelector('a[href]');
      const link = anchor ? anchor.href : '';
      if (!title && !cover) continue;
      results.push({
        index: i, platform: 'xxxlutz', product_id: productId, brand: brand, title: title,
        cover: cover, link: link, price: price,
      });
    } catch (e) {
      console.error('[XXXLutz] error extracting item', i, e);
    }
  }
  return results;
})()
