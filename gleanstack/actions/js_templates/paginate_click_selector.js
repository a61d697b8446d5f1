// Clicks the first element matching the selector unless it is disabled; answers a click report.
(function () {
${helpers}
  var report = {found: false, clicked: false, disabled: false, reason: '', text: ''};
  try {
    var el = document.querySelector(${selector});
    if (!el) {
      report.reason = 'not_found';
      return JSON.stringify(report);
    }
    report.found = true;
    report.text = (el.innerText || '').trim();
    if (isDisabled(el)) {
      report.disabled = true;
      report.reason = 'disabled';
      return JSON.stringify(report);
    }
    report.reason = clickWithFallback(el);
    report.clicked = report.reason !== 'click_failed';
  } catch (e) {
    report.reason = 'exception:' + ((e && e.message) || String(e));
  }
  return JSON.stringify(report);
})()
