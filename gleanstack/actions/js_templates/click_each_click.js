// Clicks the item at the given index of the selector's matches (a link inside it when the item
// is no link) with a synthetic click, in the same tab when forced. Answers {ok: true} ({ok: true,
// fallback: true} when the element's own click() had to be used) or {error: <reason>}.
(function () {
  var items = Array.prototype.slice.call(document.querySelectorAll(${selector}));
  var item = items[${index}];
  if (!item) return {error: 'index_out_of_range'};
  var el = item;
  if (!item.tagName || item.tagName.toLowerCase() !== 'a') {
    var link = item.querySelector('a');
    if (link) el = link;
  }
  try { el.scrollIntoView({block: 'center', behavior: 'smooth'}); } catch (e) {}
  if (${force} && el.tagName && el.tagName.toLowerCase() === 'a') {
    try { el.setAttribute('target', '_self'); } catch (e) {}
  }
  try {
    el.dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true, view: window}));
    return {ok: true};
  } catch (e1) {
    try {
      el.click();
      return {ok: true, fallback: true};
    } catch (e2) {
      return {error: String(e2)};
    }
  }
})()
