// Reads the list page (or the document of the frame `iframeSel`) for the link and item
// operators, by `mode`:
//   "links"   the trimmed `attr` values of the links in the containers matched by the item
//             selectors (or of the `linkSel` elements in them);
//   "items"   one {link, attrs, texts, rawText} per item element;
//   "preview" {total, samples}: the number of matches and a short description of the first
//             `maxItems` of them.
// The item selector is a list of CSS selectors or one text of selectors joined by "||"; the
// matches of several selectors are joined in order, repeats included. Nothing is resolved,
// filtered or de-duplicated here.
(() => {
  const itemSelector = {{item_selector}};
  const linkSel = {{link_selector}};
  const attr = {{attr}};
  const attrNames = {{attrs}};
  const textSelectors = {{text_selectors}};
  const iframeSel = {{iframe_selector}};
  const allowRootFallback = {{allow_root_fallback}};
  const maxItems = {{max_items}};
  const mode = {{mode}};

  const PREVIEW_CHARS = 120;

  function selectorList(value) {
    if (Array.isArray(value)) return value;
    if (typeof value !== 'string') return [];
    return value.split('||').map((s) => s.trim()).filter((s) => s.length > 0);
  }

  // The top document, or the document of the first element matching iframeSel when it can be
  // reached (a frame of another origin cannot). An invalid selector throws.
  function pickRoot() {
    if (!iframeSel) return document;
    const frame = document.querySelector(iframeSel);
    if (!frame) return document;
    try {
      return frame.contentDocument || frame.contentWindow.document || document;
    } catch (e) {
      return document;
    }
  }

  function matchAll(root, selectors) {
    const out = [];
    for (const sel of selectors) {
      const found = root.querySelectorAll(sel);
      for (let i = 0; i < found.length; i++) out.push(found[i]);
    }
    return out;
  }

  // The rendered text, else the text content, with white space runs as one blank, trimmed.
  function pageText(el) {
    const raw = (el && (el.innerText || el.textContent)) || '';
    return String(raw).replace(/\s+/g, ' ').trim();
  }

  function pushTrimmed(out, value) {
    if (typeof value !== 'string' || !value) return;
    const text = value.trim();
    if (text) out.push(text);
  }

  function readAttr(el, out) {
    if (!el || typeof el.getAttribute !== 'function') return;
    pushTrimmed(out, el.getAttribute(attr));
  }

  function gatherLinks(root, containers) {
    const out = [];
    if (linkSel) {
      if (containers.length) {
        for (const box of containers) {
          if (typeof box.matches === 'function' && box.matches(linkSel)) readAttr(box, out);
          const found = box.querySelectorAll(linkSel);
          for (let i = 0; i < found.length; i++) readAttr(found[i], out);
        }
        return out;
      }
      if (!allowRootFallback) return out;
      const found = root.querySelectorAll(linkSel);
      for (let i = 0; i < found.length; i++) readAttr(found[i], out);
      return out;
    }
    const nodes = containers.length ? containers : matchAll(root, ['a']);
    for (const node of nodes) {
      if (!node || typeof node.getAttribute !== 'function') continue;
      if (node.getAttribute(attr)) readAttr(node, out);
      const anchors = node.querySelectorAll('a');
      for (let i = 0; i < anchors.length; i++) {
        let value = anchors[i].getAttribute(attr);
        if (!value && attr !== 'href') value = anchors[i].getAttribute('href');
        pushTrimmed(out, value);
      }
    }
    return out;
  }

  // The href of the first linkSel (else a[href]) element below the node, as written.
  function pickLink(node) {
    const el = node.querySelector(linkSel ? linkSel : 'a[href]');
    if (!el) return '';
    return el.getAttribute('href') || '';
  }

  function collectAttrs(node) {
    const out = {};
    for (const name of attrNames) {
      try {
        const value = node.getAttribute(name);
        if (value) out[name] = value;
      } catch (e) {}
    }
    return out;
  }

  function collectTexts(node) {
    const out = {};
    for (const sel of textSelectors) {
      try {
        const el = node.querySelector(sel);
        if (el) out[sel] = pageText(el);
      } catch (e) {}
    }
    return out;
  }

  function gatherItems(root, nodes) {
    if (!nodes.length && linkSel) {
      if (!allowRootFallback) return [];
      nodes = matchAll(root, [linkSel]);
    }
    return nodes.map((node) => ({
      link: pickLink(node),
      attrs: collectAttrs(node),
      texts: collectTexts(node),
      rawText: pageText(node),
    }));
  }

  // tag#id.class1.class2.class3
  function shortSelector(el) {
    if (!el.tagName) return '';
    let s = el.tagName.toLowerCase();
    if (el.id) s += '#' + el.id;
    if (typeof el.className === 'string' && el.className) {
      const classes = el.className.trim().split(/\s+/).filter((c) => c.length > 0).slice(0, 3);
      if (classes.length) s += '.' + classes.join('.');
    }
    return s;
  }

  function textPreview(el) {
    const text = pageText(el);
    return text.length > PREVIEW_CHARS ? text.slice(0, PREVIEW_CHARS) + '\u2026' : text;
  }

  function preview(matches) {
    const total = matches.length;
    const limit = Math.min(total, maxItems);
    const samples = [];
    for (let i = 0; i < limit; i++) {
      const el = matches[i];
      samples.push({index: i, selector: shortSelector(el), text_preview: textPreview(el)});
    }
    return {total: total, samples: samples};
  }

  const root = pickRoot();
  const selectors = selectorList(itemSelector);
  if (mode === 'preview') {
    if (!root) return {total: 0, samples: []};
    return preview(matchAll(root, selectors));
  }
  if (!root) return [];
  const matches = matchAll(root, selectors);
  return mode === 'items' ? gatherItems(root, matches) : gatherLinks(root, matches);
})()
