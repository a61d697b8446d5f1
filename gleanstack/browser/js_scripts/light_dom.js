(function () {
  var MAX_NODES = 900, MAX_CHILDREN = 30, MAX_TEXT = 96, MAX_CLASS = 3, MAX_DEPTH = 32;
  var SKIP_TAGS = { script: 1, style: 1, noscript: 1, template: 1 };
  var BRIEF_ATTRS = ['role', 'name', 'type', 'href', 'src', 'aria-label', 'placeholder'];
  var DATA_KEYS = ['data-purpose', 'data-testid', 'data-test-id', 'data-track-id', 'data-trackid',
    'data-component', 'data-sku', 'data-id', 'data-item-id', 'data-product-id'];
  var PATTERN_DATA_KEYS = ['data-testid', 'data-purpose', 'data-component', 'data-sku', 'data-id'];
  var NOT_INPUT_TYPES = ['hidden', 'button', 'submit', 'reset', 'image'];
  var CLICK_INPUT_TYPES = ['button', 'submit', 'reset', 'image', 'checkbox', 'radio'];
  var CLICK_ROLES = ['button', 'link', 'tab', 'menuitem', 'option', 'checkbox', 'radio', 'switch'];
  var MAX_EXAMPLES = 3, EXAMPLE_CHARS = 60, MIN_PATTERN_COUNT = 5, MAX_PATTERNS = 15;

  function squash(s) { return String(s == null ? '' : s).replace(/\s+/g, ' ').trim(); }
  function cut(s) { return s.length > MAX_TEXT ? s.slice(0, MAX_TEXT) + '\u2026' : s; }
  function esc(s) {
    if (window.CSS && CSS.escape) return CSS.escape(s);
    return String(s).replace(/[^a-zA-Z0-9_\u00a0-\uffff-]/g, '\\$&');
  }
  function quoted(s) { return '"' + String(s).replace(/["\\]/g, '\\$&') + '"'; }
  function tagOf(el) { return (el.tagName || '').toLowerCase(); }
  function typeOf(el) { return (el.getAttribute('type') || '').toLowerCase(); }

  function isInputLike(el) {
    var tag = tagOf(el);
    if (tag === 'textarea' || tag === 'select') return true;
    if (tag === 'input') return NOT_INPUT_TYPES.indexOf(typeOf(el)) < 0;
    return false;
  }

  function isInteractive(el) {
    var tag = tagOf(el);
    if (tag === 'a' || tag === 'button' || tag === 'summary') return true;
    if (tag === 'input' && CLICK_INPUT_TYPES.indexOf(typeOf(el)) >= 0) return true;
    if (tag === 'textarea' || tag === 'select') return true;
    if (CLICK_ROLES.indexOf(el.getAttribute('role')) >= 0) return true;
    return typeof el.onclick === 'function';
  }

  function containerText(el) {
    var walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT, null);
    var out = '', node;
    while ((node = walker.nextNode())) {
      var piece = squash(node.nodeValue);
      if (!piece) continue;
      out = out ? out + ' ' + piece : piece;
      if (out.length >= MAX_TEXT) break;
    }
    return cut(out);
  }

  function textOf(el) {
    if (isInputLike(el)) {
      var value = cut(squash(el.value));
      if (value) return value;
      var placeholder = cut(squash(el.getAttribute('placeholder')));
      if (placeholder) return placeholder;
    }
    if (isInteractive(el)) return cut(squash(el.innerText || el.textContent || ''));
    return containerText(el);
  }

  function briefAttrs(el) {
    var attrs = {};
    attrs['id'] = el.id || null;
    var cls = el.className;
    attrs['class'] = (typeof cls === 'string' && cls.trim())
      ? cls.trim().split(/\s+/).slice(0, MAX_CLASS) : [];
    BRIEF_ATTRS.forEach(function (k) { attrs[k] = el.getAttribute(k) || null; });
    DATA_KEYS.forEach(function (k) {
      var v = el.getAttribute(k);
      if (v) attrs[k] = v.slice(0, 64);
    });
    try {
      var extra = 0;
      for (var i = 0; i < el.attributes.length && extra < 3; i++) {
        var name = el.attributes[i].name.toLowerCase();
        var value = el.attributes[i].value;
        if (name.indexOf('data-') !== 0 || DATA_KEYS.indexOf(name) >= 0 || !value) continue;
        attrs[name] = value.slice(0, 48);
        extra++;
      }
    } catch (e) {}
    return attrs;
  }

  var nodes = [];
  function record(el, parent, depth, index) {
    if (nodes.length >= MAX_NODES || depth > MAX_DEPTH) return -1;
    var tag = tagOf(el);
    if (!tag || SKIP_TAGS[tag]) return -1;
    var idx = nodes.length;
    nodes.push({
      idx: idx,
      parent: parent,
      tag: tag,
      depth: depth,
      index: index,
      text: textOf(el),
      attrs: briefAttrs(el),
      child_count: el.children.length,
      interactive: isInteractive(el),
      input_like: isInputLike(el)
    });
    return idx;
  }

  var result = {
    url: location.href,
    title: document.title || '',
    viewport: { width: window.innerWidth, height: window.innerHeight },
    nodes: nodes
  };
  var root = document.body || document.documentElement;
  if (!root) return result;
  var rootIdx = record(root, -1, 0, 0);
  if (rootIdx < 0) return result;

  var queue = [{ el: root, idx: rootIdx, depth: 0 }];
  for (var head = 0; head < queue.length && nodes.length < MAX_NODES; head++) {
    var entry = queue[head];
    var first = [], rest = [];
    for (var c = 0; c < entry.el.children.length; c++) {
      var child = entry.el.children[c];
      (isInteractive(child) ? first : rest).push(child);
    }
    var ordered = first.concat(rest), recorded = 0;
    for (var i = 0; i < ordered.length; i++) {
      if (recorded >= MAX_CHILDREN || nodes.length >= MAX_NODES) break;
      var idx = record(ordered[i], entry.idx, entry.depth + 1, i);
      if (idx < 0) continue;
      recorded++;
      queue.push({ el: ordered[i], idx: idx, depth: entry.depth + 1 });
    }
  }

  var patterns = new Map();
  nodes.forEach(function (n) {
    if (n.depth < 2 || !n.text) return;
    var selectors = [];
    PATTERN_DATA_KEYS.forEach(function (k) {
      if (n.attrs[k] != null) selectors.push(n.tag + '[' + k + '=' + quoted(n.attrs[k]) + ']');
    });
    if (n.attrs['id']) selectors.push(n.tag + '#' + esc(n.attrs['id']));
    if (n.attrs['class'].length) {
      selectors.push(n.tag + '.' + n.attrs['class'].slice(0, 2).map(esc).join('.'));
    }
    selectors.push(n.tag);
    selectors.forEach(function (sel) {
      var p = patterns.get(sel);
      if (!p) { p = { selector: sel, count: 0, example_texts: [] }; patterns.set(sel, p); }
      p.count++;
      var example = n.text.slice(0, EXAMPLE_CHARS);
      if (p.example_texts.length < MAX_EXAMPLES && example &&
          p.example_texts.indexOf(example) < 0) {
        p.example_texts.push(example);
      }
    });
  });
  result.repeated_patterns = Array.from(patterns.values())
    .filter(function (p) { return p.count >= MIN_PATTERN_COUNT; })
    .sort(function (a, b) { return b.count - a.count; })
    .slice(0, MAX_PATTERNS);
  return result;
})()
