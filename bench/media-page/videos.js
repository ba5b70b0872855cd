#!/usr/bin/env node
// The Videos view with 300 jobs (100 done with a playable MP4, 50 rendering, 100 ready, 50
// failed) in headless Chromium through the real program at its normal pace. Each run sends a burst
// of 20 `videos` events (progress reports) and times, in the page, from the arrival of the last
// event to the redrawn view inserted and painted (the start of the frame after it); the redraw's
// own cost is that less the view's 500 ms wait, split into the three list reads, building the view
// and its layout and paint. It counts the MP4 requests each redraw causes. The anchor, in the same
// page: the same grid's finished HTML set by innerHTML from a string and painted. Goal: the
// redraw's cost within 150 ms.
//
// Usage: node videos.js [runs]   (default 10; TAVRIN_BUILD_DIR: the Release build, default
//                                 build-release, holding tavrin)
'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');

// Nothing is built here: stops with a hint when the build folder lacks a file this runs.
const B = require('../bench_lib.js');
B.needBuilt('media-page/videos.js', ['tavrin']);
B.benchHome('media-videos');

const H = require(path.join(root, 'ui', 'tests', 'harness.js'));

const runs = Number(process.argv[2] || 10);
const WAIT_MS = 500;
const GOAL_MS = 150;
const BURST = 20;

function median(v) {
  const s = [...v].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

function writeJob(dir, job) {
  const file = path.join(dir, job.id + '.json');
  fs.writeFileSync(file, JSON.stringify(job, null, 2));
}

// 300 job files, newest first in this order of statuses, and one MP4 for every done job.
function seed(home) {
  const mp4 = path.join(home, 'clip.mp4');
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=270x480:rate=30:duration=6',
    '-pix_fmt', 'yuv420p', '-c:v', 'libx264', mp4]);
  const dir = path.join(home, 'videos', 'jobs');
  fs.mkdirSync(dir, { recursive: true });
  const now = Math.floor(Date.now() / 1000);
  const rendering = [];
  const plan = [['done', 100], ['rendering', 50], ['ready', 100], ['failed', 50]];
  let n = 0;
  for (const [status, count] of plan) {
    for (let i = 0; i < count; i++, n++) {
      const id = H.newId();
      const job = {
        id, title: 'Video *' + n + '* for the shop', status, created: now - n, updated: now,
        script: {
          title: 'Video ' + n, lines: [{ say: 'One' }, { say: 'Two' }, { say: 'Three' }], end: { say: 'Bye' },
          caption: 'Caption ' + n, hashtags: ['#shop', '#video' + n],
        },
        brand: { name: 'Tavrin' }, seed: n + 1, voice: 3,
      };
      if (status === 'done') Object.assign(job, { file: mp4, frac: 1, secs: 6, posts: { 1: 'https://www.instagram.com/reel/' + n + '/' } });
      if (status === 'rendering') Object.assign(job, { stage: 'render', frac: 0.25 });
      if (status === 'failed') Object.assign(job, { error: 'encoder stopped', tries: 3 });
      if (status === 'rendering') rendering.push(id);
      writeJob(dir, job);
    }
  }
  return rendering;
}

(async () => {
  const home = H.makeHome({ setup_done: true });
  const settingsFile = path.join(home, 'settings.json');
  fs.writeFileSync(settingsFile, JSON.stringify({ ...JSON.parse(fs.readFileSync(settingsFile, 'utf8')), workspace: path.join(home, 'ws') }));
  const rendering = seed(home);
  // The normal pace; ready jobs would start a render browser: a stand-in that exits at once.
  const server = await H.startTavrin(home, { env: { TAVRIN_TEST_PACE: '', TAVRIN_VIDEO_BROWSER: '/bin/true' } });
  const base = server.url.replace(/\/$/, '');
  const browser = await H.launchBrowser();
  const fig = { total: [], fetchWait: [], fetch: [], build: [], paint: [], anchor: [], mp4: [], anchorMp4: [] };
  let first = null;
  try {
    const page = await browser.context.newPage();
    let mp4 = 0;
    page.on('request', (r) => {
      if (/\/api\/video\/[^/]+\/mp4$/.test(new URL(r.url()).pathname)) mp4++;
    });
    await page.goto(server.url);
    await H.waitForScreen(page);
    // The arrival of each `videos` event, seen where the page's event handler gets it.
    await page.evaluate(() => {
      window.lastVideosEvent = 0;
      const handler = events.onmessage;
      events.onmessage = (m) => {
        if (/"kind":\s*"videos"/.test(m.data)) window.lastVideosEvent = performance.now();
        handler(m);
      };
    });
    const painted = 'new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res)))';

    // The first opening.
    mp4 = 0;
    first = await page.evaluate(async (paintedSrc) => {
      const t0 = performance.now();
      showVideos();
      while (document.querySelectorAll('#studio .vd-tile').length < 300) await new Promise((r) => setTimeout(r, 0));
      await eval(paintedSrc);
      return { ms: performance.now() - t0, tiles: document.querySelectorAll('.vd-tile').length, players: document.querySelectorAll('.vd-player').length };
    }, painted);
    await page.waitForFunction(() => [...document.querySelectorAll('.vd-player')].every((v) => v.readyState >= 1), null, { timeout: 120000 });
    first.mp4 = mp4;

    for (let r = 0; r < runs; r++) {
      // The next redraw: resolved when the view's body is replaced and the frame after is painted.
      await page.evaluate((paintedSrc) => {
        const panel = document.querySelector('#studio');
        const old = panel.querySelector('.vd-top');
        performance.clearResourceTimings();
        window.nextDraw = new Promise((resolve) => {
          const seen = new MutationObserver(async () => {
            if (panel.querySelector('.vd-top') === old) return;
            seen.disconnect();
            const inserted = performance.now();
            await eval(paintedSrc);
            resolve({ inserted, painted: performance.now() });
          });
          seen.observe(panel, { childList: true, subtree: true });
        });
      }, painted);
      mp4 = 0;
      await Promise.all(Array.from({ length: BURST }, (_, i) => fetch(base + '/api/video/job/' + rendering[i] + '/progress', {
        method: 'POST', body: JSON.stringify({ stage: 'render', frac: (r * BURST + i + 1) / (runs * BURST + 1), error: '' }),
      }).then((res) => res.text())));
      const t = await page.evaluate(async () => {
        const d = await window.nextDraw;
        const last = window.lastVideosEvent;
        const reads = performance.getEntriesByType('resource').filter((e) => /\/api\/(videos|social|projects)$/.test(new URL(e.name).pathname) && e.startTime >= last);
        const start = Math.min(...reads.map((e) => e.startTime));
        const end = Math.max(...reads.map((e) => e.responseEnd));
        return { total: d.painted - last, fetchWait: start - last, fetch: end - start, build: d.inserted - end, paint: d.painted - d.inserted, reads: reads.length };
      });
      if (t.reads !== 3) throw new Error('the redraw read ' + t.reads + ' lists');
      // Requests the redraw's players would make start at once; a moment is left for them.
      await new Promise((res) => setTimeout(res, 300));
      fig.mp4.push(mp4);
      for (const k of ['total', 'fetchWait', 'fetch', 'build', 'paint']) fig[k].push(t[k]);
    }

    // The anchor, after all of ours (its fresh players load anew): the same grid from its HTML.
    for (let r = 0; r < runs; r++) {
      mp4 = 0;
      fig.anchor.push(await page.evaluate(async (paintedSrc) => {
        const grid = document.querySelector('.vd-grid');
        const html = grid.outerHTML;
        await eval(paintedSrc);
        const t0 = performance.now();
        const box = document.createElement('div');
        box.innerHTML = html;
        grid.replaceWith(box.firstChild);
        await eval(paintedSrc);
        return performance.now() - t0;
      }, painted));
      await new Promise((res) => setTimeout(res, 300));
      fig.anchorMp4.push(mp4);
    }
  } finally {
    await browser.close();
    await server.stop();
    fs.rmSync(home, { recursive: true, force: true });
  }
  const ms = (v) => v.toFixed(1) + ' ms';
  const cost = fig.total.map((x) => x - WAIT_MS);
  const c = median(cost);
  const a = median(fig.anchor);
  console.log(`Videos view, 300 jobs (100 done, 50 rendering), ${runs} bursts of ${BURST} events (median); build ${H.buildDir}`);
  console.log(`  first opening: ${ms(first.ms)} to ${first.tiles} tiles painted, ${first.players} players, ${first.mp4} MP4 requests`);
  console.log(`  last event to redrawn view painted: ${ms(median(fig.total))}; less the ${WAIT_MS} ms wait: ${ms(c)} (min ${ms(Math.min(...cost))}, max ${ms(Math.max(...cost))})`);
  console.log(`    wait to the reads ${ms(median(fig.fetchWait))} · the three reads ${ms(median(fig.fetch))} · building ${ms(median(fig.build))} · layout and paint ${ms(median(fig.paint))}`);
  console.log(`  MP4 requests per redraw: ${median(fig.mp4)} (max ${Math.max(...fig.mp4)})`);
  console.log(`  anchor, the same grid by innerHTML: ${ms(a)} (its fresh players make ${median(fig.anchorMp4)} MP4 requests); ratio ${(c / a).toFixed(2)}`);
  console.log(`  goal: redraw within ${GOAL_MS} ms: ${c <= GOAL_MS ? 'met' : 'NOT met'}`);
  B.result({ figure: 'Videos view redraw, 300 jobs', goal: `<= ${GOAL_MS} ms`, anchor: 'the same grid by innerHTML', anchorValue: a, ours: c, met: c <= GOAL_MS });
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
