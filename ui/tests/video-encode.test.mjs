// The render page's encoder and music in headless Chromium against a stand-in job server: what
// this browser can encode, a whole job (two espeak-ng clips, music, 12.4 s) made into an MP4 that
// ffprobe reads back, and music that repeats sample for sample.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';
import * as H from './harness.js';
import * as S from './video-server.mjs';

const browser = H.useBrowser();

// The report of Debian's Chromium without a GPU: software H.264 and no AAC encoder.
const LINUX_REPORT = { ok: true, video: { codec: 'avc1.64002A', hw: 'no-preference' }, audio: { codec: 'opus', mux: 'opus' } };

// The muxer and the sound (with the bus feed) and encoder modules, published as TavrinAudio and
// TavrinEncode, and the
// drawing modules with the frame sources as TavrinVideo.
const probePage = {
  type: 'text/html',
  body: `<!doctype html><script src="/vendor/mp4-muxer.js"></script><script type="module">
import * as audio from '/video/audio.js';
import * as feed from '/video/bus_feed.js';
import * as encode from '/video/encode.js';
import * as engine from '/video/engine.js';
import * as frames from '/video/frame_pool.js';
import * as spec from '/video/spec.js';
import * as text from '/video/text.js';
window.TavrinAudio = { ...audio, ...feed };
window.TavrinEncode = encode;
window.TavrinVideo = { ...engine, ...spec, ...text, ...frames };
</script>`,
};

// The probe page on a server of its own, in a new tab; both go when the test ends.
async function openProbe(t) {
  const server = await S.startVideoServer({ files: { '/probe.html': probePage } });
  const page = await browser.context.newPage();
  t.after(async () => {
    await page.close();
    await server.close();
  });
  await page.goto(server.url + '/probe.html');
  await page.waitForFunction(() => window.TavrinEncode);
  return { server, page };
}

function ffprobe(file, args) {
  return execFileSync('ffprobe', ['-v', 'error', ...args, file], { encoding: 'utf8', maxBuffer: 64 << 20 });
}

// Top-level box types of an MP4, in order.
function boxes(buf) {
  const out = [];
  for (let off = 0; off + 8 <= buf.length;) {
    let size = buf.readUInt32BE(off);
    if (size === 1) size = Number(buf.readBigUInt64BE(off + 8));
    out.push(buf.toString('ascii', off + 4, off + 8));
    if (size < 8) break;
    off += size;
  }
  return out;
}

test('capabilities: software H.264 High and Opus, as reported to the server', async (t) => {
  const { server, page } = await openProbe(t);
  assert.deepEqual(await page.evaluate(() => TavrinEncode.capabilities(1080, 1920, 30)), LINUX_REPORT);
  // The render page posts the same report before it asks for work.
  const reported = server.next('report');
  const page2 = await browser.context.newPage();
  t.after(() => page2.close());
  await page2.goto(server.url + '/video/render.html');
  assert.deepEqual(await reported, LINUX_REPORT);
  await server.next('poll');
});

test('a 12.4 s job with music and two spoken clips becomes an H.264 and Opus MP4', async (t) => {
  const job = {
    id: 'a1b2c3d4e5f60718',
    title: 'Hours back',
    seed: 11,
    brand: { name: 'Lumen', handle: '@lumen' },
    script: {
      look: 'mono',
      lines: [{ say: 'Most shops lose hours every week.', scene: 'punch' }, { say: 'Get them back.' }],
      end: { chip: 'Link in bio' },
    },
    // Clips of known length: 0.5 + 3.8 + 0.32 + 3.83 + 0.4 + 0.15 + 3.4 = 12.4 s.
    voices: ['/clips/0.wav', '/clips/1.wav', ''],
    images: {},
  };
  const server = await S.startVideoServer({
    jobs: [job],
    files: {
      '/clips/0.wav': { type: 'audio/wav', body: S.speechWav('Most shops lose hours every week.', 3.8) },
      '/clips/1.wav': { type: 'audio/wav', body: S.speechWav('Get them back.', 3.83) },
    },
  });
  const page = await browser.context.newPage();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-mp4-'));
  t.after(async () => {
    await page.close();
    await server.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  const uploaded = server.next('upload', () => true, 300000);
  await page.goto(server.url + '/video/render.html');
  const up = await uploaded;
  assert.equal(up.id, job.id);
  assert.equal(up.query.video, 'avc1.64002A');
  assert.equal(up.query.audio, 'opus');
  assert.equal(up.query.secs, '12.4');
  assert.match(up.query.took, /^\d+\.\d$/);
  await H.waitUntil(async () => /^Done: “Hours back” in \d+ s$/.test(await page.textContent('#status')));
  const stages = server.progress.filter((p) => p.id === job.id).map((p) => p.body.stage);
  assert.deepEqual([...new Set(stages)], ['voice', 'music', 'render']);
  const fracs = server.progress.filter((p) => p.body.stage === 'render').map((p) => p.body.frac);
  for (let i = 1; i < fracs.length; i++) assert.ok(fracs[i] - fracs[i - 1] > 0.04, 'render progress grows by more than 0.04');

  const file = path.join(dir, 'v.mp4');
  fs.writeFileSync(file, up.bytes);
  const top = boxes(up.bytes);
  assert.ok(top.indexOf('moov') >= 0 && top.indexOf('moov') < top.indexOf('mdat'), 'moov before mdat: ' + top.join(' '));
  const info = JSON.parse(ffprobe(file, ['-count_frames', '-show_streams', '-of', 'json']));
  const v = info.streams.find((s) => s.codec_type === 'video');
  const a = info.streams.find((s) => s.codec_type === 'audio');
  assert.equal(info.streams.length, 2);
  assert.deepEqual([v.codec_name, v.profile, v.width, v.height, v.r_frame_rate, v.nb_read_frames], ['h264', 'High', 1080, 1920, '30/1', '372']);
  assert.deepEqual([a.codec_name, a.sample_rate, a.channels], ['opus', '48000', 2]);
  // Key frames every 2 s.
  const packets = ffprobe(file, ['-select_streams', 'v', '-show_entries', 'packet=pts_time,flags', '-of', 'csv=p=0'])
    .trim().split('\n').map((l) => l.split(','));
  const keys = packets.filter(([, flags]) => flags.startsWith('K')).map(([pts]) => Math.round(Number(pts) * 30));
  assert.deepEqual(keys, [0, 60, 120, 180, 240, 300, 360]);
  // The soundtrack is loud enough to hear.
  const vol = spawnSync('ffmpeg', ['-hide_banner', '-i', file, '-af', 'volumedetect', '-vn', '-f', 'null', '-'], { encoding: 'utf8' });
  const max = /max_volume: (-?[\d.]+) dB/.exec(vol.stderr);
  assert.ok(max && Number(max[1]) > -20, 'max volume: ' + (max && max[1]));
});

test('two renders of one music request are sample-identical', async (t) => {
  const { page } = await openProbe(t);
  const r = await page.evaluate(async () => {
    const opts = { duration: 8, seed: 42, main: 3.1, end: 5.2, hits: [3.1, 4.4, 5.2], style: 'lift' };
    const a = await TavrinAudio.renderMusic(opts);
    const b = await TavrinAudio.renderMusic({ ...opts });
    let same = a.length === b.length;
    let peak = 0;
    for (let c = 0; c < 2; c++) {
      const x = a.getChannelData(c);
      const y = b.getChannelData(c);
      for (let i = 0; i < x.length; i++) {
        if (x[i] !== y[i]) same = false;
        peak = Math.max(peak, Math.abs(x[i]));
      }
    }
    const calm = await TavrinAudio.renderMusic({ ...opts, style: 'calm' });
    let differs = false;
    const z = calm.getChannelData(0);
    const x = a.getChannelData(0);
    for (let i = 0; i < z.length && !differs; i++) differs = z[i] !== x[i];
    return { same, peak, length: a.length, channels: a.numberOfChannels, differs };
  });
  assert.equal(r.same, true);
  assert.equal(r.length, 8 * 48000);
  assert.equal(r.channels, 2);
  assert.ok(Math.abs(r.peak - 0.89) < 1e-6, 'normalised to 0.89: ' + r.peak);
  assert.equal(r.differs, true, 'calm music is another piece');
});

test('music rendered bus by bus, each note made during the render, equals the whole graph made at once', async (t) => {
  const { page } = await openProbe(t);
  // A long lift piece with a hit in the middle (notes start just after many pauses of the render),
  // a calm one, and a short one whose star bus has no notes at all.
  const cases = [
    { duration: 45, seed: 1234, main: 14, end: 41, hits: [14, 30, 41], style: 'lift' },
    { duration: 30, seed: 3, main: 12.2, end: 26.1, hits: [12.2, 18.4, 26.1], style: 'calm' },
    { duration: 4, seed: 9, main: 0.2, end: 3.5, hits: [], style: 'calm' },
  ];
  for (const opts of cases) {
    const r = await page.evaluate(async (opts) => {
      const a = await TavrinAudio.renderMusic(opts);
      const b = await TavrinAudio.renderMusic({ ...opts, allAtOnceForTest: true });
      let first = -1;
      for (let c = 0; c < 2 && first < 0; c++) {
        const x = a.getChannelData(c);
        const y = b.getChannelData(c);
        for (let i = 0; i < x.length; i++) {
          if (!Object.is(x[i], y[i])) {
            first = i;
            break;
          }
        }
      }
      return { first, length: a.length, other: b.length };
    }, opts);
    assert.equal(r.length, r.other);
    assert.equal(r.first, -1, `${JSON.stringify(opts)}: first different sample at ${r.first}`);
  }
});

test('the bus feed: the mix hears every bus frame as rendered, tapped or copied when done; a stopped feed lets the mix end', async (t) => {
  const { page } = await openProbe(t);
  const r = await page.evaluate(async () => {
    const SR = 48000;
    const frames = 2 * TavrinAudio.BLOCK + 1234;
    const sound = (k, length) => {
      const b = new AudioBuffer({ numberOfChannels: 2, length, sampleRate: SR });
      for (let c = 0; c < 2; c++) b.getChannelData(c).forEach((_, i, d) => { d[i] = Math.sin(k * i + c) / (1 + c); });
      return b;
    };
    // A bus: a sound played into the tap. `plain` hides the script processor.
    const bus = (feed, name, k, plain) => {
      const ctx = new OfflineAudioContext(2, feed.tapFrames, SR);
      if (plain) ctx.createScriptProcessor = undefined;
      const src = new AudioBufferSourceNode(ctx, { buffer: sound(k, feed.tapFrames) });
      src.start(0);
      feed.tap(name, ctx, src);
      return ctx.startRendering().then((out) => feed.done(name, out));
    };
    // The sum of some buffers played from the start.
    const sum = (buffers, paced) => {
      const ctx = new OfflineAudioContext(2, frames, SR);
      for (const buffer of buffers) {
        const src = new AudioBufferSourceNode(ctx, { buffer });
        src.connect(ctx.destination);
        src.start(0);
      }
      return (paced ? paced.pace(ctx) : Promise.resolve()).then(() => ctx.startRendering());
    };
    // The mix of a tapped bus and one copied when done equals the same sounds summed directly.
    const feed = TavrinAudio.busFeed(['a', 'b'], frames, SR);
    const buses = Promise.all([bus(feed, 'a', 0.01, false), bus(feed, 'b', 0.003, true)]);
    const [out] = await Promise.all([sum([feed.buffer('a'), feed.buffer('b')], feed), buses]);
    const want = await sum([sound(0.01, frames), sound(0.003, frames)]);
    let wrong = -1;
    for (let c = 0; c < 2 && wrong < 0; c++) {
      const x = out.getChannelData(c);
      const y = want.getChannelData(c);
      for (let i = 0; i < frames; i++) {
        if (!Object.is(x[i], y[i])) {
          wrong = i;
          break;
        }
      }
    }
    // A bus that never delivers: stop() lets the paced mix run to its end.
    const stuck = TavrinAudio.busFeed(['a'], frames, SR);
    const ended = sum([stuck.buffer('a')], stuck).then((b) => b.length);
    stuck.stop();
    // A tapped bus whose render ended short is an error.
    const short = TavrinAudio.busFeed(['a'], frames, SR);
    const ctx = new OfflineAudioContext(2, TavrinAudio.BLOCK, SR);
    const src = ctx.createBufferSource();
    short.tap('a', ctx, src);
    let error = '';
    try {
      short.done('a', await ctx.startRendering());
    } catch (e) {
      error = e.message;
    }
    return { wrong, frames, ended: await ended, error };
  });
  assert.equal(r.wrong, -1, 'first wrong mixed frame');
  assert.equal(r.ended, r.frames);
  assert.match(r.error, new RegExp(`^the a render delivered \\d+ of ${r.frames} frames$`));
});

test('a soundtrack shorter than the video ends early, a longer one is cut, a mono one fills both channels', async (t) => {
  const { page } = await openProbe(t);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-mp4-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  for (const [secs, channels] of [[0.5, 1], [3, 2]]) {
    const bytes = await page.evaluate(async ([secs, channels]) => {
      const canvas = document.createElement('canvas');
      canvas.width = 320;
      canvas.height = 568;
      const ctx = canvas.getContext('2d');
      const audio = new AudioBuffer({ numberOfChannels: channels, length: secs * 48000, sampleRate: 48000 });
      for (let c = 0; c < channels; c++) audio.getChannelData(c).forEach((_, i, d) => { d[i] = 0.5 * Math.sin(i / 10); });
      const seen = [];
      const draw = (tm) => { ctx.fillStyle = `hsl(${tm * 300}, 80%, 50%)`; ctx.fillRect(0, 0, 320, 568); };
      const out = await TavrinEncode.encode(TavrinVideo.canvasFrames(canvas, draw, 30), 1, 30, audio, (f) => seen.push(f));
      if (seen[seen.length - 1] !== 1 || out.audio !== 'opus') throw new Error('progress ' + seen + ', audio ' + out.audio);
      return Array.from(new Uint8Array(await out.blob.arrayBuffer()));
    }, [secs, channels]);
    const file = path.join(dir, `a${secs}.mp4`);
    fs.writeFileSync(file, Buffer.from(bytes));
    const streams = JSON.parse(ffprobe(file, ['-count_frames', '-show_streams', '-of', 'json'])).streams;
    const v = streams.find((s) => s.codec_type === 'video');
    const a = streams.find((s) => s.codec_type === 'audio');
    assert.equal(v.nb_read_frames, '30');
    assert.equal(a.channels, 2);
    const want = Math.min(secs, 1);
    assert.ok(Math.abs(Number(a.duration) - want) < 0.05, `audio of ${secs} s lasts ${a.duration} s in a 1 s video`);
  }
});

test('capabilities asks the candidates in order; a question that throws counts as unsupported', async (t) => {
  const { page } = await openProbe(t);
  const results = await page.evaluate(async () => {
    const realVideo = VideoEncoder.isConfigSupported;
    const realAudio = AudioEncoder.isConfigSupported;
    const asked = [];
    // `yes` (config) → true, false or throws.
    const answer = (yes) => async (c) => {
      asked.push(c.codec + (c.hardwareAcceleration ? ' ' + c.hardwareAcceleration : ''));
      return { supported: yes(c), config: c };
    };
    const run = async (video, audio) => {
      asked.length = 0;
      VideoEncoder.isConfigSupported = answer(video);
      AudioEncoder.isConfigSupported = answer(audio);
      const report = await TavrinEncode.capabilities(720, 1280, 25);
      return { report, asked: asked.slice() };
    };
    const out = {
      throwing: await run(() => { throw new Error('boom'); }, () => true),
      baseline: await run((c) => c.codec === 'avc1.42002A' && c.hardwareAcceleration === 'prefer-hardware', (c) => { if (c.codec !== 'opus') throw new Error('no'); return true; }),
      aac: await run(() => true, () => true),
      noAudio: await run(() => true, () => false),
    };
    VideoEncoder.isConfigSupported = realVideo;
    AudioEncoder.isConfigSupported = realAudio;
    return out;
  });
  assert.deepEqual(results.throwing.report, { ok: false, why: "this PC's browser can't encode H.264 video" });
  assert.deepEqual(results.throwing.asked, [
    'avc1.64002A prefer-hardware', 'avc1.64002A no-preference',
    'avc1.4D002A prefer-hardware', 'avc1.4D002A no-preference',
    'avc1.42002A prefer-hardware', 'avc1.42002A no-preference',
  ]);
  assert.deepEqual(results.baseline.report, { ok: true, video: { codec: 'avc1.42002A', hw: 'prefer-hardware' }, audio: { codec: 'opus', mux: 'opus' } });
  assert.deepEqual(results.baseline.asked.slice(-2), ['mp4a.40.2', 'opus']);
  assert.deepEqual(results.aac.report, { ok: true, video: { codec: 'avc1.64002A', hw: 'prefer-hardware' }, audio: { codec: 'mp4a.40.2', mux: 'aac' } });
  assert.deepEqual(results.noAudio.report.audio, null);
});

test('the worker pool draws every frame as the page canvas does, in order; a failed frame rejects', async (t) => {
  const { page } = await openProbe(t);
  const got = await page.evaluate(async () => {
    const V = window.TavrinVideo;
    await V.loadFonts();
    // A picture for the product scene and the logo.
    const pic = document.createElement('canvas');
    pic.width = 96;
    pic.height = 64;
    const pc = pic.getContext('2d');
    pc.fillStyle = '#3a7';
    pc.fillRect(0, 0, 96, 64);
    pc.fillStyle = '#fd4';
    pc.beginPath();
    pc.arc(40, 30, 22, 0, 7);
    pc.fill();
    const img = new Image();
    img.src = pic.toDataURL();
    await img.decode();
    const images = { p1: img };
    const spec = V.buildSpec({
      look: 'aurora',
      lines: [
        { say: 'Most shops lose hours.', show: 'Most shops lose *hours*.' },
        { say: 'Invoices, reminders.', scene: 'words', items: ['Invoices', 'Reminders'] },
        { say: 'Plan it, send it.', scene: 'checklist', items: ['Plan it', 'Send it'] },
        { say: 'Paid.', scene: 'notify', notify: 'Paid: invoice 1042' },
        { say: 'Meet the mug', scene: 'product', name: 'Mug', image: 'p1', price: '$12' },
      ],
      end: { chip: 'Link in bio' },
    }, [1.2, 1, 1.4, 0.8, 1.1], { seed: 5, brand: { name: 'Lumen', handle: '@lumen', logo: 'p1' } });
    // Four frames a second over the whole video: every scene, its fades and the end card.
    const fps = 4;
    const count = Math.round(spec.duration * fps);
    const canvas = document.createElement('canvas');
    canvas.width = 1080;
    canvas.height = 1920;
    const video = V.Video(canvas, spec, { images });
    const own = V.canvasFrames(canvas, (tm) => video.render(tm), fps);
    const pool = await V.framePool(spec, images, { width: 1080, height: 1920, fps, count, size: 3 });
    if (!pool) return { pool: false };
    const differ = [];
    const bytes = async (f) => {
      const b = new Uint8Array(f.allocationSize());
      await f.copyTo(b);
      return b;
    };
    for (let i = 0; i < count; i++) {
      const a = own.frame(i);
      const b = await pool.frame(i);
      const [x, y] = [await bytes(a), await bytes(b)];
      let same = a.timestamp === b.timestamp && a.duration === b.duration && a.format === b.format && x.length === y.length;
      for (let k = 0; same && k < x.length; k++) same = x[k] === y[k];
      if (!same) differ.push(i);
      a.close();
      b.close();
    }
    pool.close();
    // A canvas without pixels cannot become a frame: the frame's promise rejects.
    const empty = await V.framePool(spec, images, { width: 0, height: 0, fps, count: 2, size: 2 });
    const failure = await empty.frame(0).then(() => 'drawn', (e) => e.message);
    empty.close();
    // Pictures that are not images leave the pool unmade: the page draws the frames itself.
    const none = await V.framePool(spec, { p1: {} }, { width: 1080, height: 1920, fps, count, size: 2 });
    return { pool: true, count, differ, failure, none };
  });
  assert.equal(got.pool, true, 'this browser draws frames in workers');
  assert.ok(got.count > 40, 'frames compared: ' + got.count);
  assert.deepEqual(got.differ, [], 'frames that differ from the page canvas');
  assert.match(got.failure, /^drawing a frame: /);
  assert.equal(got.none, null);
});
