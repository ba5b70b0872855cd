// The render worker: reports what this browser can encode, then asks the program for ready video
// jobs one at a time, makes each MP4 (voice clips, music and mix, frames and encoding) and uploads
// it. Closes itself after 21 empty polls in a row.
import { SR, mix, renderMusic } from './audio.js';
import { capabilities, encode } from './encode.js';
import { Video } from './engine.js';
import { canvasFrames, framePool } from './frame_pool.js';
import { buildSpec } from './spec.js';
import { loadFonts } from './text.js';

const canvas = document.getElementById('frame');
const statusLine = document.getElementById('status');
const FPS = 30;
const POLL_MS = 1500;
const IDLE_POLLS = 21;

const show = (text) => { statusLine.textContent = text; };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const mark = (name) => performance.mark(name);

// A request whose answer must be OK; the error names the path and the status.
async function call(path, init, query) {
  const res = await fetch(query ? path + '?' + query : path, init);
  if (!res.ok) throw new Error(path + ' → HTTP ' + res.status);
  return res;
}

function postJSON(path, body) {
  return call(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
}

// Progress reports never stop the work.
function progress(id, body) {
  return postJSON('/api/video/job/' + encodeURIComponent(id) + '/progress', body).catch(() => {});
}

function loadImage(src) {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error('image did not load'));
    img.src = src;
  });
}

// The clip at `addr` decoded at 48 kHz, or null when there is none.
async function clip(decoder, addr, n) {
  if (typeof addr !== 'string' || addr === '') return null;
  const res = await fetch(addr);
  if (!res.ok) return null;
  const bytes = await res.arrayBuffer();
  try {
    return await decoder.decodeAudioData(bytes);
  } catch (e) {
    throw new Error('voice clip ' + (n + 1) + ' could not be decoded: ' + ((e && e.message) || e));
  }
}

async function make(job) {
  const started = performance.now();
  const id = String(job.id);
  const title = job.title || id;
  show('Making “' + title + '”…');
  mark('voice');
  await progress(id, { stage: 'voice', frac: 0 });

  const decoder = new OfflineAudioContext(2, SR, SR);
  const voices = Array.isArray(job.voices) ? job.voices : [];
  const clips = await Promise.all(voices.map((addr, n) => clip(decoder, addr, n)));
  const spec = buildSpec(job.script, clips.map((c) => (c ? c.duration : 0)), {
    brand: job.brand,
    seed: job.seed,
    palette: job.palette,
  });

  const images = {};
  const wanted = job.images && typeof job.images === 'object' ? job.images : {};
  for (const [key, addr] of Object.entries(wanted)) {
    try {
      images[key] = await loadImage(String(addr));
    } catch (e) {
      // left out: the scene draws its placeholder
    }
  }

  mark('music');
  await progress(id, { stage: 'music', frac: 0 });
  const end = spec.endAt;
  const hit = spec.hits.find((h) => h < end - 0.5);
  let music = null;
  if (job.music !== false) {
    music = await renderMusic({
      duration: spec.duration,
      seed: spec.seed,
      main: hit !== undefined ? hit : Math.min(end - 1, 0.45 * spec.duration),
      end,
      hits: spec.hits,
      style: typeof job.style === 'string' && job.style ? job.style : hit !== undefined ? 'lift' : 'calm',
    });
  }
  mark('mix');
  const placed = spec.voice.filter((v) => clips[v.i]).map((v) => ({ buffer: clips[v.i], t: v.t }));
  const track = await mix(music, placed, spec.duration);

  mark('render');
  await progress(id, { stage: 'render', frac: 0 });
  // Frames drawn on several cores when the browser can, else by a drawer on this page's canvas.
  let frames = await framePool(spec, images, { width: canvas.width, height: canvas.height, fps: FPS, count: Math.round(spec.duration * FPS) });
  if (!frames) {
    const video = Video(canvas, spec, { images });
    frames = canvasFrames(canvas, (t) => video.render(t), FPS);
  }
  let shown = 0;
  const out = await encode(frames, spec.duration, FPS, track, (frac) => {
    if (frac - shown > 0.04) {
      shown = frac;
      progress(id, { stage: 'render', frac });
      show('Making “' + title + '” · ' + Math.round(frac * 100) + '%');
    }
  });

  mark('upload');
  const took = (performance.now() - started) / 1000;
  const query = 'video=' + encodeURIComponent(out.video) + '&audio=' + encodeURIComponent(out.audio) +
    '&secs=' + spec.duration + '&took=' + took.toFixed(1);
  await call('/api/video/job/' + encodeURIComponent(id) + '/file',
    { method: 'POST', headers: { 'Content-Type': 'video/mp4' }, body: out.blob }, query);
  mark('done');
  show('Done: “' + title + '” in ' + Math.round((performance.now() - started) / 1000) + ' s');
}

async function run() {
  await loadFonts().catch(() => {});
  const report = await capabilities(1080, 1920, FPS);
  await postJSON('/api/video/worker', report).catch(() => {});
  if (!report.ok) {
    show('Can’t make videos here: ' + report.why);
    return;
  }
  let idle = 0;
  for (;;) {
    let job = null;
    try {
      const res = await call('/api/video/next', { method: 'POST' });
      if (res.status === 200) job = await res.json();
    } catch (e) {
      show((e && e.message) || String(e));
    }
    if (!job || typeof job !== 'object') {
      idle++;
      if (idle >= IDLE_POLLS) {
        show('All done.');
        window.close();
        return;
      }
      await sleep(POLL_MS);
      continue;
    }
    idle = 0;
    try {
      await make(job);
    } catch (e) {
      const message = (e && e.message) || String(e);
      await progress(job.id, { stage: 'failed', error: message });
      show('Failed: ' + message);
    }
  }
}

run().catch((e) => show('Failed: ' + ((e && e.message) || e)));
