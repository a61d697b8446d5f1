// Checks one CSS selector against the page, or against the document of the same-origin iframe
// that "iframe_selector" names, and answers {ok, count, samples, selector, iframe_selector}
// with an "error" entry when the frame or the selector cannot be used. "ok" is true when the
// selector matches at least one element. Each of the first "sample" matches is described by
// its index and tag, its text (white space collapsed, cut to "trim_text" characters), the
// requested attributes, its outer markup (cut to "trim_html" characters) and its box and
// visibility; a negative length cuts nothing.
(function () {
  var selector = {{selector}}, sample = {{sample}}, attrs = {{attrs}};
  var includeOuterHtml = {{include_outer_html}}, includeText = {{include_text}};
  var visibilityMetrics = {{visibility_metrics}};
  var trimHtml = {{trim_html}}, trimText = {{trim_text}}, iframeSelector = {{iframe_selector}};

  function answer(ok, count, samples, error) {
    var out = {ok: ok, count: count, samples: samples, selector: selector,
               iframe_selector: iframeSelector};
    if (error) out.error = error;
    return JSON.stringify(out);
  }
  function cut(text, n) {
    text = String(text == null ? '' : text);
    return n >= 0 && text.length > n ? text.slice(0, n) : text;
  }

  var doc = document;
  if (iframeSelector) {
    var frame = null;
    try { frame = document.querySelector(iframeSelector); } catch (e) {
      return answer(false, 0, [], 'invalid iframe selector: ' + e.message);
    }
    if (!frame) return answer(false, 0, [], 'iframe not found');
    try { doc = frame.contentDocument; } catch (e) { doc = null; }
    if (!doc) return answer(false, 0, [], 'iframe not accessible');
  }

  var nodes;
  try { nodes = doc.querySelectorAll(selector); } catch (e) {
    return answer(false, 0, [], 'invalid selector: ' + e.message);
  }
  var view = doc.defaultView || window;
  var samples = [];
  for (var i = 0; i < nodes.length && i < sample; i++) {
    var el = nodes[i];
    var s = {index: i, tag: el.tagName ? el.tagName.toLowerCase() : ''};
    if (includeText) {
      s.text = cut((el.innerText || el.textContent || '').replace(/\s+/g, ' ').trim(), trimText);
    }
    if (attrs.length) {
      s.attrs = {};
      for (var k = 0; k < attrs.length; k++) s.attrs[attrs[k]] = el.getAttribute(attrs[k]);
    }
    if (includeOuterHtml) s.outer_html = cut(el.outerHTML, trimHtml);
    if (visibilityMetrics) {
      var r = el.getBoundingClientRect(), st = view.getComputedStyle(el);
      var vw = view.innerWidth || 0, vh = view.innerHeight || 0;
      s.rect = {x: Math.round(r.left), y: Math.round(r.top),
                width: Math.round(r.width), height: Math.round(r.height)};
      s.visible = r.width > 0 && r.height > 0 && st.display !== 'none' &&
                  st.visibility !== 'hidden' && parseFloat(st.opacity || '1') > 0;
      s.in_viewport = r.bottom > 0 && r.right > 0 && r.top < vh && r.left < vw;
    }
    samples.push(s);
  }
  return answer(nodes.length > 0, nodes.length, samples, null);
})()
