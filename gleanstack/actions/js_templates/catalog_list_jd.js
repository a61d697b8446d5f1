// JD search list: one record per "div.plugin_goodsCardWrapper[data-sku]" card.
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
  const usableSrc = (img) => {
    const src = img ? img.src || '' : '';
    return src && !src.startsWith('data:image') ? src : '';
  };

  const cards = Array.from(document.querySelectorAll('div.plugin_goodsCardWrapper[data-sku]'));
  console.log('JD items found:', cards.length);
  const results = [];
  const limit = Math.min(cards.length, MAX_ITEMS);
  for (let i = 0; i < limit; i++) {
    const card = cards[i];
    try {
      const sku = card.getAttribute('data-sku') || '';
      const title = extractText(card, [
        'div._goods_title_container_1g56m_1 span._text_1g56m_31', '.p-name em',
        '[class*="title"]', 'span', 'p']);
      const price = extractText(card, [
        'span._price_uqsva_14', 'span[class*="price"]', '.p-price', '.price']);
      const shop = extractText(card, [
        'a.jd-shopfloor-item__name', 'span._name_d19t5_35', '.p-shop a', '[class*="shop"]',
        '[class*="store"]']);
      const sales = extractText(card, [
        'span[title*="已售"]', '[class*="volume"]', '[class*="sale"]']);
      const desc = extractText(card, [
        'div._wrapper_17rnf_1 div._common-wrap_9uih3_1', '.p-name', '.desc', 'p']);
      let cover = '';
      for (const sel of ['img._img_18s24_1', 'div._wrapper_8g5fc_1 img', 'img']) {
        cover = usableSrc(card.querySelector(sel));
        if (cover) break;
      }
      const anchor = card.querySelector('a[href]');
      const link = anchor ? anchor.href : '';
      const jdTags = [];
      for (const el of card.querySelectorAll('[class*="tag"], [class*="label"]')) {
        const t = txt(el);
        if (t && t.length < 20) jdTags.push(t);
      }
      if (!title && !cover) continue;
      results.push({
        index: i, platform: 'jd', sku: sku, title: title, cover: cover, link: link, shop: shop,
        price: price, sales: sales, desc: desc, jd_tags: jdTags,
      });
    } catch (e) {
      console.error('[JD] error extracting item', i, e);
    }
  }
  console.log('[JD] extracted items:', results.length);
  return results;
})()
