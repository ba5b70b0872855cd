// Shared by the Node benchmarks: the build folder and the check that it holds what a benchmark
// runs, the throwaway home the benchmark runs in, and the machine-readable figure line that
// bench/all collects. Nothing here builds. Require it before ui/tests/harness.js, which reads
// TAVRIN_BUILD_DIR.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const build = path.resolve(process.env.TAVRIN_BUILD_DIR || path.join(root, 'build-release'));
process.env.TAVRIN_BUILD_DIR = build;

// The command that makes `files` (paths in the build folder) in the build folder.
function makeHint(files) {
  const targets = files.filter((f) => f !== 'ui-vendor').map((f) => ' ' + path.basename(f)).join('');
  // ui-vendor/ is copied by the configure step from ui/node_modules.
  const npm = files.includes('ui-vendor') ? `(cd ${root}/ui && npm ci) && ` : '';
  return `${npm}cmake -S ${root} -B ${build} -G Ninja -DCMAKE_BUILD_TYPE=Release` +
    ` -DTAVRIN_SANITIZE=OFF -DTAVRIN_TESTS=ON -DTAVRIN_BENCH=ON && ninja -C ${build}${targets}`;
}

// Stops with status 2, naming the first of `files` missing from the build folder and the command
// that makes them, unless all are there.
function needBuilt(name, files) {
  for (const f of files) {
    const p = path.join(build, f);
    if (fs.existsSync(p)) continue;
    console.error(`bench/${name}: no ${p}; build it first: ${makeHint(files)}`);
    process.exit(2);
  }
}

// Points HOME, the XDG folders and TAVRIN_HOME of this process, and so of all it starts (the
// program, Chromium, tools), into a fresh folder removed when the process ends, and returns the
// folder: the program puts its workspace under ~/Documents and Chromium its stores under HOME,
// never in the owner's folders. TAVRIN_CACHE keeps naming the cache that scripts/llama-server and
// scripts/tiny-model read.
function benchHome(name) {
  const cache = process.env.XDG_CACHE_HOME || path.join(os.homedir(), '.cache');
  if (!process.env.TAVRIN_CACHE) process.env.TAVRIN_CACHE = path.join(cache, 'tavrin');
  const home = fs.mkdtempSync(path.join(os.tmpdir(), `tavrin-bench-${name}-`));
  process.on('exit', () => fs.rmSync(home, { recursive: true, force: true }));
  Object.assign(process.env, {
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local', 'share'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_STATE_HOME: path.join(home, '.local', 'state'),
    TAVRIN_HOME: home,
  });
  return home;
}

// Prints one figure as the line bench/all reads: RESULT {"figure", "goal", "anchor",
// "anchor_value", "ours", "unit", "ratio", "met"}; an unknown anchor value, ratio or verdict is null.
function result({ figure, goal, anchor, anchorValue = null, ours, unit = 'ms', ratio, met = null }) {
  const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? Number(v.toPrecision(6)) : null);
  if (ratio === undefined) ratio = num(anchorValue) && num(ours) !== null ? ours / anchorValue : null;
  console.log('RESULT ' + JSON.stringify({
    figure, goal, anchor, anchor_value: num(anchorValue), ours: num(ours), unit, ratio: num(ratio),
    met: typeof met === 'boolean' ? met : null,
  }));
}

module.exports = { root, build, needBuilt, benchHome, result };
