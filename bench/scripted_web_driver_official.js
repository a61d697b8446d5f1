// The same calls through Playwright's own JavaScript client, for the C++ benchmark:
//   node scripted_web_driver_official.js <playwright-core dir> <page url> <chromium>
// Prints one JSON line when ready (client version, browser version, element count), then
// answers each command line on stdin with one JSON line of per-call times in microseconds:
//   "evaluate <n>"  n calls of page.evaluate('1');
//   "content <n>"   n calls of page.content();
//   "capture <n>"   n captures: title and content requested together, then the address;
//   "outputs"       what each call answers: {"evaluate", "content", "capture"}.
// Ends at end of input or on "quit".
'use strict';
const readline = require('readline');
const [, , coreDir, url, executablePath] = process.argv;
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
  try {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(url);
    // What get_tree_capture(html) asks of the page, with the same concurrency as ours.
    const capture = async () => {
      const [title, html] = await Promise.all([page.title(), page.content()]);
      return { html, url: page.url(), title };
    };
    const calls = { evaluate: () => page.evaluate('1'), content: () => page.content(), capture };
    console.log(JSON.stringify({
      version: require(coreDir + '/package.json').version,
      browser: browser.version(),
      elements: await page.evaluate('document.getElementsByTagName("*").length'),
    }));
    const lines = readline.createInterface({ input: process.stdin });
    for await (const line of lines) {
      const [what, count] = line.trim().split(/\s+/);
      if (what === 'quit') break;
      if (what === 'outputs') {
        console.log(JSON.stringify({
          evaluate: await calls.evaluate(), content: await calls.content(), capture: await capture(),
        }));
        continue;
      }
      if (!calls[what]) throw new Error('unknown command: ' + line);
      console.log(JSON.stringify(await timeCalls(Number(count), calls[what])));
    }
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
