// One recursive crawl with website-scraper, kept to the site's host:
//   node ws-crawl.mjs MODULE_DIR URL OUT
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [moduleDir, url, out] = process.argv.slice(2);
const entry = path.join(moduleDir, 'node_modules', 'website-scraper', 'index.mjs');
const { default: scrape } = await import(pathToFileURL(entry).href);
const site = new URL('/', url).href;
await scrape({
  urls: [url],
  directory: out,
  recursive: true,
  maxRecursiveDepth: null,
  urlFilter: (u) => u.startsWith(site),
});
