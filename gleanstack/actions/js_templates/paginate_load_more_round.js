// One load-more round: clicks every enabled element matching the selector; answers how many
// matched and how many clicks went through.
(function () {
${helpers}
  var els = document.querySelectorAll(${selector});
  var clicked = 0;
  for (var i = 0; i < els.length; i++) {
    if (isDisabled(els[i])) continue;
    if (clickWithFallback(els[i]) !== 'click_failed') clicked++;
  }
  return JSON.stringify({found: els.length, clicked: clicked});
})()
