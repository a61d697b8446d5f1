(function (minCount) {
  var MIN = minCount || 10, MAX_RESULTS = 30, MAX_EXAMPLES = 3;
  var DATA_KEYS = ['data-testid', 'data-purpose', 'data-component', 'data-sku', 'data-id',
    'data-item-id', 'data-product-id'];
  function esc(s) {
    if (window.CSS && CSS.escape) return CSS.escape(s);
    return String(s).replace(/[^a-zA-Z0-9_\u00a0-\uffff-]/g, '\\$&');
  }
  function quoted(s) { return '"' + String(s).replace(/["\\]/g, '\\$&') + '"'; }

  var counts = new Map();
  var all = document.querySelectorAll('*');
  for (var i = 0; i < all.length; i++) {
    var el = all[i], tag = el.tagName.toLowerCase(), selectors = [];
    DATA_KEYS.forEach(function (k) {
      var v = el.getAttribute(k);
      if (v) selectors.push(tag + '[' + k + '=' + quoted(v) + ']');
    });
    if (el.id) selectors.push(tag + '#' + esc(el.id));
    var cls = el.className;
    if (typeof cls === 'string' && cls.trim()) {
      selectors.push(tag + '.' + cls.trim().split(/\s+/).slice(0, 2).map(esc).join('.'));
    }
    selectors.push(tag);
    var text = (el.textContent || '').trim().slice(0, 80).replace(/\s+/g, ' ');
    selectors.forEach(function (sel) {
      var entry = counts.get(sel);
      if (!entry) { entry = { selector: sel, count: 0, example_texts: [] }; counts.set(sel, entry); }
      entry.count++;
      if (text && entry.example_texts.length < MAX_EXAMPLES &&
          entry.example_texts.indexOf(text) < 0) {
        entry.example_texts.push(text);
      }
    });
  }
  return Array.from(counts.values())
    .filter(function (e) { return e.count >= MIN; })
    .sort(function (a, b) { return b.count - a.count; })
    .slice(0, MAX_RESULTS);
})
