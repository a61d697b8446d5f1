// Taobao search list: the newer card anchors, else the first fallback card layout that matches.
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
  // The first image with an address that is neither inline data nor a placeholder.
  const firstRealImage = (root) => {
    for (const img of root.querySelectorAll('img[src]')) {
      const src = usableSrc(img);
      if (src && !src.includes('placeholder')) return src;
    }
    return '';
  };
  // The first element whose class list holds "<base>--<hash>".
  const matchClassBase = (root, base) => {
    const prefix = base + '--';
    for (const el of root.querySelectorAll('[class]')) {
      const cls = el.getAttribute('class') || '';
      if (cls.startsWith(prefix) || cls.includes(' ' + prefix)) return el;
    }
    return null;
  };
  const trimmedContent = (el) => (el ? (el.textContent || '').trim() : '');

  let mode = 'tb_new';
  let cards = Array.from(document.querySelectorAll(
      'a.doubleCardWrapperAdapt--mEcC7olq, a[class*=" doubleCardWrapperAdapt--"]'));
  if (cards.length) {
    console.log('[TB] tb_new selector matched, count=', cards.length);
  } else {
    mode = 'fallback';
    const fallbacks = [
      'div[data-aplus-ae][data-spm-anchor-id]', 'div.CardLayout--listpic',
      'div[class*="grid-item"]', 'div[class*="item-card"]'];
    for (const sel of fallbacks) {
      const found = Array.from(document.querySelectorAll(sel));
      if (found.length) {
        cards = found;
        console.log('[TB] fallback selector matched:', sel, 'count=', found.length);
        break;
      }
    }
  }
  if (!cards.length) {
    console.warn('[TB] no items matched any selector');
    return [];
  }

  const results = [];
  const limit = Math.min(cards.length, MAX_ITEMS);
  for (let i = 0; i < limit; i++) {
    const card = cards[i];
    try {
      let title = '', cover = '', link = '', shop = '', price = '', sales = '', desc = '';
      let itemId = null, location = '';
      if (mode === 'tb_new') {
        const id = card.id || '';
        if (id.startsWith('item_id_')) itemId = id.slice('item_id_'.length);
        cover = usableSrc(card.querySelector('img.mainPic--Ds3X7I8z')) ||
            usableSrc(card.querySelector('img[class*="mainPic"]')) || firstRealImage(card);
        const titleEl = matchClassBase(card, 'title');
        if (titleEl) {
          title = txt(titleEl);
        } else {
          title = txt(card.querySelector('div[title]'));
        }
        price = trimmedContent(matchClassBase(card, 'priceInt'));
        const fraction = trimmedContent(matchClassBase(card, 'priceFloat'));
        if (fraction) price += '.' + fraction;
        if (!price) {
          price = extractText(card, ['span[class*="price"]', '.price', '[class*="amount"]']);
        }
        sales = txt(matchClassBase(card, 'realSales'));
        shop = txt(matchClassBase(card, 'shopNameText'));
        location = Array.from(card.querySelectorAll('div.procity--wlcT2xH9 span'))
            .map(txt).join(' ');
        desc = extractText(card, ['.desc', '.description', 'p']);
        if (card.href) {
          link = card.href;
        } else {
          const inner = card.querySelector('a[href]');
          link = inner ? inner.href : '';
        }
      } else {
        title = extractText(card, ['.title span', '.title', '[class*="title"]', 'span', 'p']);
        price = extractText(card, ['span[class*="price"]', '.price', '[class*="amount"]']);
        shop = extractText(card, [
          '[class*="shop"]', '[class*="store"]', '.shop-name', '.seller']);
        sales = extractText(card, ['[class*="sale"]', '[class*="deal"]', '[class*="volume"]']);
        desc = extractText(card, ['.desc', '.description', 'p']);
        cover = usableSrc(card.querySelector('img[class*="mainPic"]')) ||
            usableSrc(card.querySelector('img')) || firstRealImage(card);
        const anchor = card.querySelector('a[href]');
        link = anchor ? anchor.href : '';
      }
      if (!title && !cover) continue;
      results.push({
        index: i, platform: 'taobao', title: title, cover: cover, link: link, shop: shop,
        price: price, sales: sales, desc: desc, item_id: itemId, location: location,
      });
    } catch (e) {
      console.error('[TB] error extracting item', i, e);
    }
  }
  console.log('[TB] extracted items:', results.length);
  return results;
})()
