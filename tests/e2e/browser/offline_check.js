// Opens pages of a local mirror through file:// in headless Chromium and
// reports every request the pages make, with its outcome, as JSON on
// standard output.
//
//   node offline_check.js CHROMIUM SCREENSHOT PAGE...
//
// puppeteer-core is found through NODE_PATH.
'use strict';

const puppeteer = require('puppeteer-core');

async function visit(browser, url, requests) {
  const page = await browser.newPage();
  page.on('request', (req) => {
    requests.push({ page: url, url: req.url(), outcome: 'pending' });
  });
  page.on('requestfinished', (req) => {
    const resp = req.response();
    const ok = !resp || resp.status() === 0 || resp.ok();
    for (const r of requests)
      if (r.page === url && r.url === req.url() && r.outcome === 'pending')
        r.outcome = ok ? 'ok' : 'status ' + resp.status();
  });
  page.on('requestfailed', (req) => {
    for (const r of requests)
      if (r.page === url && r.url === req.url() && r.outcome === 'pending')
        r.outcome = 'failed: ' + (req.failure() ? req.failure().errorText : '?');
  });
  await page.goto(url, { waitUntil: 'networkidle0', timeout: 20000 });
  // A meta refresh with a zero delay has fired by now; wait for its load.
  await new Promise((res) => setTimeout(res, 300));
  return page;
}

(async () => {
  const [chromium, screenshot, ...pages] = process.argv.slice(2);
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--allow-file-access-from-files'];
  if (typeof process.getuid === 'function' && process.getuid() === 0)
    args.push('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath: chromium, args,
                                           headless: true });
  const requests = [];
  try {
    let first = null;
    for (const url of pages) {
      const page = await visit(browser, url, requests);
      if (!first)
        first = page;
      else
        await page.close();
    }
    if (first && screenshot)
      await first.screenshot({ path: screenshot, fullPage: true });
  } finally {
    await browser.close();
  }
  process.stdout.write(JSON.stringify(requests) + '\n');
})().catch((e) => {
  process.stderr.write(String(e && e.stack || e) + '\n');
  process.exit(2);
});
