// Amazon search results: organic result cards, one per ASIN, sponsored slots left out.
(() => {
  const MAX_ITEMS = ${max_items};
  const norm = (text) => (text || '').replace(/\s+/g, ' ').trim();
  const pickText = (root, selectors) => {
    for (const sel of selectors) {
      let el = null;
      try {
        el = root.querySelector(sel);
      } catch (e) {
        continue;
      }
      if (el) {
        const value = norm(el.innerText || el.textContent);
        if (value) return value;
      }
    }
    return '';
  };
  const pickAttr = (root, selector, attr) => {
    try {
      const el = root.querySelector(selector);
      return el ? (el.getAttribute(attr) || '').trim() : '';
    } catch (e) {
      return '';
    }
  };
  const pickPrice = (root) => {
    const el = root.querySelector('span.a-price[data-a-color] span.a-offscreen');
    if (el) return norm(el.textContent);
    return pickText(root, ['span.a-offscreen', '.a-price .a-offscreen']);
  };

  const cards = Array.from(document.querySelectorAll(
      'div.s-main-slot div[data-component-type="s-search-result"]'));
  if (!cards.length) return [];

  const seenAsin = new Set();
  const results = [];
  for (const card of cards) {
    const asin = norm(card.getAttribute('data-asin'));
    if (!asin || seenAsin.has(asin)) continue;
    seenAsin.add(asin);
    if (card.getAttribute('data-component-id') === 's-sponsored-slot') continue;
    const title = pickText(card, ['h2 a span', 'h2 span', 'span.a-size-base-plus']);
    const href = pickAttr(card, 'h2 a.a-link-normal', 'href');
    const image = pickAttr(card, 'img.s-image', 'src');
    const price = pickPrice(card);
    const rating = pickText(card, ['span.a-icon-alt']);
    const reviews = pickText(card, [
      'span.a-size-base.s-underline-text', 'span.a-size-base.puis-light-weight-text']);
    const badge = pickText(card, ['span.a-badge-text']);
    const delivery = pickText(card, [
      'div[data-cy="delivery-recipe"]', '.a-row.a-size-base.a-color-secondary']);
    const coupon = pickText(card, ['span.s-coupon-highlight-color']);
    const prime = !!card.querySelector('i.a-icon-prime');
    if (!title && !image) continue;
    results.push({
      asin: asin, title: title, link: href, cover: image, price: price, rating: rating,
      rating_count: reviews, badge: badge, delivery: delivery, coupon: coupon, is_prime: prime,
    });
    if (results.length >= MAX_ITEMS) break;
  }
  return results;
})()
