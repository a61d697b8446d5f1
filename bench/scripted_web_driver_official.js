// The same calls through Playwright's own JavaScript client, for the C++ benchmark:
//   node scripted_web_driver_official.js <playwright-core dir> <page url> <chromium> <n eval> <n capture>
// Prints one JSON line: the client's version and the per-call times in microseconds.
'use strict';
const [, , coreDir, url, executablePath, evalRuns, captureRuns] = process.argv;
const { chromium } = require(coreDir);

async function timeCalls(n, fn) {
  const samples = [];
  for (let i = 0; i < n; i++) {
    const t0 = process.hrtime.bigint();
    await fn();
    samples.push(Number(process.hrtime.bigint() - t0) / 1e3);
  }
  return samples;
}

(async () => {
  const browser = await chromium.launch({ executablePath, headless: true });
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(url);
  // What get_tree_capture(html) asks of the page: title, content, address.
  const capture = async () => {
    const title = await page.title();
    const html = await page.content();
    return { html, url: page.url(), title };
  };
  await timeCalls(50, () => page.evaluate('1'));
  const evalJs = await timeCalls(Number(evalRuns), () => page.evaluate('1'));
  await timeCalls(5, capture);
  const treeCapture = await timeCalls(Number(captureRuns), capture);
  const elements = await page.evaluate('document.getElementsByTagName("*").length');
  console.log(JSON.stringify({
    version: require(coreDir + '/package.json').version,
    browser: browser.version(),
    elements,
    eval_js_us: evalJs,
    tree_capture_us: treeCapture,
  }));
  await browser.close();
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
