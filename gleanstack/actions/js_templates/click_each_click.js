// Clicks the item at the given index of the selector's matches (a link inside it when the item
// is no link) with a synthetic click, in the same tab when forced. Answers the JSON text of
// {ok: true} ({ok: true, fallback: true} when the element's own click() had to be used) or
// {error: <reason>}: the evaluation's reply carries it whole, so a click that loads another page
// still counts.
(function () {
  var answer = function (value) { return JSON.stringify(value); };
  var items = Array.prototype.slice.call(document.querySelectorAll(${selector}));
  var item = items[${index}];
  if (!item) return answer({error: 'index_out_of_range'});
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
    return answer({ok: true});
  } catch (e1) {
    try {
      el.click();
      return answer({ok: true, fallback: true});
    } catch (e2) {
      return answer({error: String(e2)});
    }
  }
})()
