(function () {
  var MAX_CANDIDATES = 50, MAX_EXAMPLES = 3;
  var PRICE = /[€$¥£₹]\s*\d+[.,]?\d*|\d+[.,]\d+\s*[€$¥£₹]/;
  var DATA_KEYS = ['data-testid', 'data-purpose', 'data-component', 'data-sku', 'data-product-id'];
  function esc(s) {
    if (window.CSS && CSS.escape) return CSS.escape(s);
    return String(s).replace(/[^a-zA-Z0-9_\u00a0-\uffff-]/g, '\\$&');
  }
  function quoted(s) { return '"' + String(s).replace(/["\\]/g, '\\$&') + '"'; }
  function hasImage(el) {
    if (el.querySelector('img')) return true;
    var bg = window.getComputedStyle(el).backgroundImage;
    return !!bg && bg !== 'none';
  }
  function selectorOf(el) {
    var tag = el.tagName.toLowerCase();
    for (var i = 0; i < DATA_KEYS.length; i++) {
      var v = el.getAttribute(DATA_KEYS[i]);
      if (v) return tag + '[' + DATA_KEYS[i] + '=' + quoted(v) + ']';
    }
    if (el.id) return tag + '#' + esc(el.id);
    var cls = el.className;
    if (typeof cls === 'string' && cls.trim()) {
      return tag + '.' + cls.trim().split(/\s+/).slice(0, 2).map(esc).join('.');
    }
    return tag;
  }

  var candidates = [];
  var all = document.querySelectorAll('*');
  for (var i = 0; i < all.length && candidates.length < MAX_CANDIDATES; i++) {
    var el = all[i];
    if (!hasImage(el)) continue;
    if (!PRICE.test((el.textContent || '').slice(0, 500))) continue;
    candidates.push({
      selector: selectorOf(el),
      text: (el.textContent || '').trim().slice(0, 100).replace(/\s+/g, ' ')
    });
  }
  var groups = new Map();
  candidates.forEach(function (c) {
    var g = groups.get(c.selector);
    if (!g) { g = { selector: c.selector, count: 0, example_texts: [] }; groups.set(c.selector, g); }
    g.count++;
    if (c.text && g.example_texts.length < MAX_EXAMPLES && g.example_texts.indexOf(c.text) < 0) {
      g.example_texts.push(c.text);
    }
  });
  return Array.from(groups.values()).sort(function (a, b) { return b.count - a.count; });
})()
