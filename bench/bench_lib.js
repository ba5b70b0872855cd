// Shared by the Node benchmarks: the build folder and the check that it holds what a benchmark
// runs, and the machine-readable figure line that bench/all collects. Nothing here builds.
// Require it before ui/tests/harness.js, which reads TAVRIN_BUILD_DIR.
'use strict';

const fs = require('node:fs');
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

module.exports = { root, build, needBuilt, result };
