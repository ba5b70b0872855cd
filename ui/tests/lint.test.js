// The page's layering: its scripts are modules that name what they use. A module may not read or
// write a name it neither declares nor imports (an implicit global; the browser's own names
// excepted), assign to an import, export a name nobody imports or a test uses, import a name its
// source does not export, or take part in an import cycle. Calls up the layers go through `late`
// (shell.js), which app.js fills: each name read from it is filled there, and each filled is read.
// index.html preloads exactly the modules its entry imports.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const assert = require('node:assert/strict');
const acorn = require('acorn');
const eslintScope = require('eslint-scope');

const UI = path.resolve(__dirname, '..');
// Not the page's modules: packages, tests and copied libraries.
const SKIP = new Set(['node_modules', 'tests', 'vendor']);

// The browser's names the page may use.
const BROWSER = new Set([
  'AbortController', 'Array', 'ArrayBuffer', 'Audio', 'AudioContext', 'Blob', 'Boolean', 'CSS',
  'DOMPurify', 'DataView', 'Date', 'Element', 'Error', 'Event', 'EventSource', 'FileReader',
  'Float32Array', 'Float64Array', 'Image', 'Infinity', 'Int32Array', 'Intl', 'JSON', 'Map', 'Math',
  'MutationObserver', 'Node', 'Number', 'Object', 'OfflineAudioContext', 'OffscreenCanvas',
  'Promise', 'RegExp', 'Set', 'String', 'TextDecoder', 'URL', 'Uint8Array', 'cancelAnimationFrame', 'clearTimeout', 'confirm',
  'document', 'encodeURIComponent', 'fetch', 'globalThis', 'hljs', 'localStorage', 'location',
  'marked', 'navigator', 'parseInt', 'performance', 'requestAnimationFrame', 'setInterval',
  'setTimeout', 'undefined', 'window',
]);

// The page's modules under `dir`, as { 'chat.js': source, 'pure/voice.js': source, ... }.
function pageModules(dir = UI, rel = '') {
  const out = {};
  for (const entry of fs.readdirSync(path.join(dir, rel), { withFileTypes: true })) {
    const name = rel ? rel + '/' + entry.name : entry.name;
    if (entry.isDirectory()) {
      if (!SKIP.has(name) && !entry.name.startsWith('.')) Object.assign(out, pageModules(dir, name));
    } else if (entry.name.endsWith('.js')) {
      out[name] = fs.readFileSync(path.join(dir, name), 'utf8');
    }
  }
  return out;
}

// What one module declares, imports, exports and reads.
function analyse(file, source) {
  const ast = acorn.parse(source, { ecmaVersion: 'latest', sourceType: 'module', ranges: true, locations: true });
  const manager = eslintScope.analyze(ast, { ecmaVersion: 2022, sourceType: 'module' });
  const scope = manager.scopes.find((s) => s.type === 'module');
  const info = { file, imports: [], exports: new Set(), free: [], lateReads: [], lateFilled: [] };
  for (const node of ast.body) {
    if (node.type === 'ImportDeclaration') {
      const to = path.posix.normalize(path.posix.join(path.posix.dirname(file), node.source.value));
      const names = [];
      let whole = null;
      for (const s of node.specifiers) {
        if (s.type === 'ImportSpecifier') names.push(s.imported.name);
        else if (s.type === 'ImportNamespaceSpecifier') whole = s.local.name;
        else names.push('default');
      }
      info.imports.push({ to, names, whole, line: node.loc.start.line });
    } else if (node.type === 'ExportNamedDeclaration') {
      if (node.declaration && node.declaration.declarations) {
        for (const d of node.declaration.declarations) info.exports.add(d.id.name);
      } else if (node.declaration) {
        info.exports.add(node.declaration.id.name);
      }
      for (const s of node.specifiers || []) info.exports.add(s.exported.name);
    } else if (node.type === 'ExportDefaultDeclaration') {
      info.exports.add('default');
    }
  }
  // An import is read-only: a write to one fails when it runs.
  for (const v of scope.variables.filter((x) => x.defs[0].type === 'ImportBinding')) {
    for (const ref of v.references.filter((r) => r.isWrite())) {
      info.free.push({ name: v.name, line: ref.identifier.loc.start.line, imported: true });
    }
  }
  for (const ref of scope.through) {
    if (!BROWSER.has(ref.identifier.name)) info.free.push({ name: ref.identifier.name, line: ref.identifier.loc.start.line });
  }
  // Member reads of a namespace import count as named imports; any other use of it, as all.
  const parents = new Map();
  walk(ast, (node) => {
    for (const v of Object.values(node)) {
      for (const c of Array.isArray(v) ? v : [v]) if (c && typeof c.type === 'string') parents.set(c, node);
    }
  });
  for (const imp of info.imports.filter((i) => i.whole)) {
    const v = scope.variables.find((x) => x.name === imp.whole);
    for (const ref of v.references) {
      const parent = parents.get(ref.identifier);
      if (parent && parent.type === 'MemberExpression' && parent.object === ref.identifier && !parent.computed) {
        imp.names.push(parent.property.name);
      } else {
        imp.all = true;
      }
    }
  }
  walk(ast, (node) => {
    if (node.type === 'MemberExpression' && !node.computed && node.object.type === 'Identifier' && node.object.name === 'late') {
      info.lateReads.push({ name: node.property.name, line: node.loc.start.line });
    }
    if (node.type === 'CallExpression' && node.callee.type === 'MemberExpression' && node.callee.object.name === 'Object' &&
        node.callee.property.name === 'assign' && node.arguments[0] && node.arguments[0].name === 'late') {
      for (const arg of node.arguments.slice(1)) {
        for (const p of arg.properties || []) info.lateFilled.push({ name: p.key.name, line: p.loc.start.line });
      }
    }
  });
  return info;
}

function walk(node, visit) {
  if (!node || typeof node.type !== 'string') return;
  visit(node);
  for (const key of Object.keys(node)) {
    const v = node[key];
    if (Array.isArray(v)) v.forEach((c) => walk(c, visit));
    else if (v && typeof v.type === 'string') walk(v, visit);
  }
}

// The problems of a set of modules, as "file:line: text" lines. `tests` holds the test sources: a
// name they use keeps its export. `html`, when given, is the page that loads `entry`.
function lint(modules, { tests = [], html = null, entry = 'app.js' } = {}) {
  const problems = [];
  const infos = {};
  for (const [file, source] of Object.entries(modules)) {
    try {
      infos[file] = analyse(file, source);
    } catch (e) {
      problems.push(`${file}: does not parse as a module: ${e.message}`);
    }
  }
  const used = {};
  for (const info of Object.values(infos)) {
    for (const v of info.free) {
      problems.push(`${info.file}:${v.line}: ` + (v.imported ? `assigns to ${v.name}, an import` : `${v.name} is neither declared nor imported`));
    }
    for (const imp of info.imports) {
      const target = infos[imp.to];
      if (!target) {
        problems.push(`${info.file}:${imp.line}: imports ${imp.to}, which is not one of the page's modules`);
        continue;
      }
      used[imp.to] = used[imp.to] || new Set();
      if (imp.all) target.exports.forEach((n) => used[imp.to].add(n));
      for (const n of imp.names) {
        used[imp.to].add(n);
        if (!target.exports.has(n)) problems.push(`${info.file}:${imp.line}: ${imp.to} does not export ${n}`);
      }
    }
  }
  const testText = tests.join('\n');
  for (const info of Object.values(infos)) {
    for (const n of info.exports) {
      if (n === entry || (used[info.file] && used[info.file].has(n))) continue;
      if (new RegExp('\\b' + n.replace(/\$/g, '\\$') + '\\b').test(testText)) continue;
      problems.push(`${info.file}: exports ${n}, which no module imports and no test uses`);
    }
  }
  for (const cycle of cycles(infos)) problems.push(`import cycle: ${cycle.join(' -> ')}`);
  const reads = Object.values(infos).flatMap((i) => i.lateReads.map((r) => ({ ...r, file: i.file })));
  const filled = Object.values(infos).flatMap((i) => i.lateFilled.map((r) => ({ ...r, file: i.file })));
  for (const r of reads) {
    if (!filled.some((f) => f.name === r.name)) problems.push(`${r.file}:${r.line}: late.${r.name} is never filled`);
  }
  for (const f of filled) {
    if (!reads.some((r) => r.name === f.name)) problems.push(`${f.file}:${f.line}: late.${f.name} is filled but never read`);
  }
  if (html !== null) problems.push(...preloads(html, entry, infos));
  return problems;
}

// Each import cycle once, as the modules along it.
function cycles(infos) {
  const found = [];
  const state = {};
  const stack = [];
  const visit = (file) => {
    state[file] = 'open';
    stack.push(file);
    for (const imp of infos[file].imports) {
      if (!infos[imp.to]) continue;
      if (state[imp.to] === 'open') found.push([...stack.slice(stack.indexOf(imp.to)), imp.to]);
      else if (!state[imp.to]) visit(imp.to);
    }
    stack.pop();
    state[file] = 'done';
  };
  for (const file of Object.keys(infos).sort()) if (!state[file]) visit(file);
  return found;
}

// The page's one module script is `entry`, and its preloads are the modules `entry` imports.
function preloads(html, entry, infos) {
  const problems = [];
  const scripts = [...html.matchAll(/<script\b([^>]*)>/g)].map((m) => m[1]);
  if (scripts.length !== 1 || !/type="module"/.test(scripts[0]) || !scripts[0].includes(`src="${entry}"`)) {
    problems.push(`index.html: its one script should be <script type="module" src="${entry}">`);
  }
  const listed = new Set([...html.matchAll(/<link rel="modulepreload" href="([^"]+)">/g)].map((m) => m[1]));
  const needed = new Set();
  const reach = (file) => {
    if (needed.has(file) || !infos[file]) return;
    needed.add(file);
    infos[file].imports.forEach((i) => reach(i.to));
  };
  reach(entry);
  for (const f of needed) if (!listed.has(f)) problems.push(`index.html: ${f} is not preloaded`);
  for (const f of listed) if (!needed.has(f)) problems.push(`index.html: preloads ${f}, which the page does not import`);
  return problems;
}

// The tests, and the benchmarks that drive the page through the tests' harness.
function testSources() {
  const dir = path.join(UI, 'tests');
  const tests = fs.readdirSync(dir).filter((f) => /\.m?js$/.test(f) && f !== 'lint.test.js')
    .map((f) => fs.readFileSync(path.join(dir, f), 'utf8'));
  const bench = path.join(UI, '..', 'bench');
  const benches = fs.existsSync(bench) ? fs.readdirSync(bench, { recursive: true })
    .map((f) => path.join(bench, f))
    .filter((f) => fs.statSync(f).isFile() && /^(#!.*node|'use strict'|\/\/)/.test(fs.readFileSync(f, 'utf8').slice(0, 40)))
    .map((f) => fs.readFileSync(f, 'utf8'))
    .filter((text) => text.includes("'tests', 'harness.js'")) : [];
  return [...tests, ...benches];
}

test('the page keeps its layering', () => {
  const html = fs.readFileSync(path.join(UI, 'index.html'), 'utf8');
  assert.deepEqual(lint(pageModules(), { tests: testSources(), html }), []);
});

test('the lint finds each kind of fault', () => {
  const base = {
    'shell.js': "export const late = {};\nexport function h() { return document; }\n",
    'view.js': "import { h, late } from './shell.js';\nexport function draw() { return h() && late.open(); }\n",
    'app.js': "import { late } from './shell.js';\nimport { draw } from './view.js';\n" +
      'function open() {}\nObject.assign(late, { open });\ndraw();\n',
  };
  const cases = [
    [{}, []],
    [{ 'view.js': "import { h, late } from './shell.js';\nexport function draw() { return h() && late.open() && helper(); }\n" },
      ['view.js:2: helper is neither declared nor imported']],
    [{ 'view.js': "import { h, late } from './shell.js';\nexport function draw() { count = 1; return h() && late.open(); }\n" },
      ['view.js:2: count is neither declared nor imported']],
    [{ 'view.js': "import { h, late } from './shell.js';\nexport function draw() { h = null; return late.open(); }\n" },
      ['view.js:2: assigns to h, an import']],
    [{ 'shell.js': base['shell.js'] + 'export function unused() {}\n' },
      ['shell.js: exports unused, which no module imports and no test uses']],
    [{ 'shell.js': "import { draw } from './view.js';\nexport const late = {};\nexport function h() { return draw; }\n" },
      ['import cycle: shell.js -> view.js -> shell.js']],
    [{ 'view.js': "import { h, late, hh } from './shell.js';\nexport function draw() { return h() && hh && late.open(); }\n" },
      ['view.js:1: shell.js does not export hh']],
    [{ 'view.js': "import { h, late } from './shel.js';\nexport function draw() { return h() && late.open(); }\n" },
      ['view.js:1: imports shel.js, which is not one of the page\'s modules',
        'shell.js: exports h, which no module imports and no test uses']],
    [{ 'view.js': "import { h, late } from './shell.js';\nexport function draw() { return h() && late.close(); }\n" },
      ['view.js:2: late.close is never filled', 'app.js:4: late.open is filled but never read']],
    [{ 'view.js': 'export function draw( {\n' }, null],
  ];
  for (const [change, want] of cases) {
    const got = lint({ ...base, ...change });
    if (want === null) assert.match(got.join('\n'), /^view\.js: does not parse as a module/, JSON.stringify(change));
    else assert.deepEqual(got, want, JSON.stringify(change));
  }
  // A test's use keeps an export; namespace member reads count as imports.
  const extra = { 'shell.js': base['shell.js'] + 'export function forTests() {}\n' };
  assert.deepEqual(lint({ ...base, ...extra }, { tests: ['page.evaluate(() => forTests())'] }), []);
  const ns = { 'app.js': base['app.js'].replace("import { draw } from './view.js';", "import * as V from './view.js';").replace('draw();', 'V.draw();') };
  assert.deepEqual(lint({ ...base, ...ns }), []);
  // The page's script and preloads.
  const html = '<link rel="modulepreload" href="shell.js">\n<link rel="modulepreload" href="view.js">\n' +
    '<link rel="modulepreload" href="app.js">\n<script type="module" src="app.js"></script>\n';
  assert.deepEqual(lint(base, { html }), []);
  assert.deepEqual(lint(base, { html: html.replace('<link rel="modulepreload" href="view.js">\n', '') + '<script src="old.js"></script>' }),
    ['index.html: its one script should be <script type="module" src="app.js">', 'index.html: view.js is not preloaded']);
});
