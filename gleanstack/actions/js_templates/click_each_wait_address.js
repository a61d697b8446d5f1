// Polls location.href now and then at every interval: resolves to true as soon as it differs
// from the reference (mode "change") or equals it (mode "equal"), to false once the time-out
// has passed since the start.
(async function () {
  var ref = ${reference}, wantEqual = ${mode} === 'equal', start = Date.now();
  for (;;) {
    if ((location.href === ref) === wantEqual) return true;
    if (Date.now() - start >= ${timeout_ms}) return false;
    await new Promise(function (r) { setTimeout(r, ${interval_ms}); });
  }
})()
