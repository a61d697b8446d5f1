// Finds the visible control whose text best matches a next-page or show-more keyword (exact
// matches before substring matches, "a" and "button" before "li", "div" and "span") and
// clicks it unless it is disabled; answers a click report.
(function () {
${helpers}
  var MAX_TEXT_LEN_HARD = 200;
  var MAX_TEXT_LEN_FUZZY = 80;
  var KEYWORDS = ['下一页', '下页', '下一页 »', '下一页›', '下一页>', '下一个', 'Next', 'Next ›',
                  'Next »', 'Next page', 'More', 'Load more', 'Show more', '查看更多', '加载更多',
                  '更多商品', '更多内容', 'Mehr anzeigen', 'Дальше'];
  function isVisible(el) {
    try {
      var r = el.getBoundingClientRect();
      if (!r || r.width === 0 || r.height === 0) return false;
      var st = window.getComputedStyle ? window.getComputedStyle(el) : null;
      if (st) {
        if (st.display === 'none' || st.visibility === 'hidden') return false;
        if (parseFloat(st.opacity || '1') === 0) return false;
      }
      return true;
    } catch (e) {
      return true;
    }
  }
  function normText(el) {
    return String(el.innerText || el.textContent || '').replace(/\s+/g, ' ').trim();
  }
  var report = {found: false, clicked: false, disabled: false, reason: '', text: ''};
  try {
    var candidates = Array.prototype.slice.call(document.querySelectorAll('a, button'))
        .concat(Array.prototype.slice.call(document.querySelectorAll('li, div, span')));
    var exact = [];
    var fuzzy = [];
    for (var i = 0; i < candidates.length; i++) {
      var el = candidates[i];
      var text = normText(el);
      if (!text) continue;
      if (!isVisible(el)) continue;
      if (text.length > MAX_TEXT_LEN_HARD) continue;
      var lower = text.toLowerCase();
      var isExact = false;
      var isFuzzy = false;
      for (var k = 0; k < KEYWORDS.length; k++) {
        var kw = KEYWORDS[k].toLowerCase();
        if (lower === kw) {
          isExact = true;
          break;
        }
        if (text.length <= MAX_TEXT_LEN_FUZZY && lower.indexOf(kw) !== -1) isFuzzy = true;
      }
      if (isExact) {
        exact.push({el: el, text: text});
      } else if (isFuzzy) {
        fuzzy.push({el: el, text: text});
      }
    }
    var target = exact.length ? exact[0] : (fuzzy.length ? fuzzy[0] : null);
    if (!target) {
      report.reason = 'not_found';
      return JSON.stringify(report);
    }
    report.found = true;
    report.text = target.text;
    if (isDisabled(target.el)) {
      report.disabled = true;
      report.reason = 'disabled';
      return JSON.stringify(report);
    }
    report.reason = clickWithFallback(target.el);
    report.clicked = report.reason !== 'click_failed';
  } catch (e) {
    report.reason = 'exception:' + ((e && e.message) || String(e));
  }
  return JSON.stringify(report);
})()
