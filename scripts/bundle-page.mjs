#!/usr/bin/env node
// Bundles the page for the program to serve: its modules into one script and its style sheets
// into one sheet, so the first screen costs the browser three requests instead of fifty.
//   scripts/bundle-page.mjs OUT_DIR
// Writes OUT_DIR/index.html (ui/index.html loading the two bundles), OUT_DIR/page.js and
// OUT_DIR/page.css, which the program serves as /index.html, /page.js and /css/page.css. The
// module files stay served as they are (the video render page loads them one by one).
//
// page.js runs app.js first, so the modules run in the order they do unbundled, and exports
// each preloaded module's names as one namespace (m00_format, m01_shell, ...) in the page's
// order, for the browser tests to reach the running modules.
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const ui = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'ui');
const out = process.argv[2];
if (!out || process.argv.length !== 3) {
  console.error('usage: bundle-page.mjs OUT_DIR');
  process.exit(2);
}
const esbuild = createRequire(path.join(ui, 'package.json'))('esbuild');

const html = fs.readFileSync(path.join(ui, 'index.html'), 'utf8');
const sheetLine = /^<link rel="stylesheet" href="(css\/[^"]+)">\n/gm;
const preloadLine = /^<link rel="modulepreload" href="([^"]+)">\n/gm;
const entryTag = '<script type="module" src="app.js"></script>';
const sheets = [...html.matchAll(sheetLine)].map((m) => m[1]);
const modules = [...html.matchAll(preloadLine)].map((m) => m[1]);
if (!sheets.length || !modules.length || !html.includes(entryTag)) {
  console.error('bundle-page: ui/index.html has no css/ sheets, module preloads or app.js entry');
  process.exit(1);
}

// One sheet, the files in the order the page links them. It is served from css/ as they are,
// so the addresses inside them mean the same.
const css = sheets.map((f) => `/* ${f} */\n` + fs.readFileSync(path.join(ui, f), 'utf8')).join('\n');

const entry =
  "import './app.js';\n" +
  modules
    .map((f, i) => `export * as m${String(i).padStart(2, '0')}_${f.replace(/\.js$/, '').replace(/\W/g, '_')} from './${f}';\n`)
    .join('');
const bundle = await esbuild.build({
  stdin: { contents: entry, resolveDir: ui, sourcefile: 'page-entry.js', loader: 'js' },
  bundle: true,
  format: 'esm',
  target: 'es2022',
  charset: 'utf8',
  legalComments: 'none',
  logLevel: 'error',
  write: false,
});

let page = html.replace(/^<!--[^\n]*-->\n(?=<link rel="modulepreload")/m, '').replace(preloadLine, '').replace(entryTag, '<script type="module" src="page.js"></script>');
let first = true;
page = page.replace(sheetLine, () => {
  if (!first) return '';
  first = false;
  return '<link rel="stylesheet" href="css/page.css">\n';
});

fs.mkdirSync(out, { recursive: true });
for (const [name, text] of [['page.js', bundle.outputFiles[0].text], ['page.css', css], ['index.html', page]]) {
  const file = path.join(out, name);
  fs.writeFileSync(file + '.tmp', text);
  fs.renameSync(file + '.tmp', file);
}
