  // An element is disabled when absent, disabled, marked by class or by aria-disabled="true".
  function isDisabled(el) {
    if (!el) return true;
    if (el.disabled) return true;
    if (/disabled|inactive/i.test(String(el.className || ''))) return true;
    if (el.getAttribute && el.getAttribute('aria-disabled') === 'true') return true;
    return false;
  }
  // Native click, else a synthetic click event: "clicked", "clicked_by_event" or "click_failed".
  function clickWithFallback(el) {
    try {
      el.scrollIntoView({behavior: 'instant', block: 'center'});
    } catch (e) {}
    try {
      el.click();
      return 'clicked';
    } catch (e) {}
    try {
      el.dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true, view: window}));
      return 'clicked_by_event';
    } catch (e) {}
    return 'click_failed';
  }
