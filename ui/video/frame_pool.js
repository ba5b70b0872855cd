// The frame sources of the encoder (encode.js): a source gives frame i of a video as a VideoFrame,
// for i = 0, 1, 2, … in order, each asked once.
//   canvasFrames draws each frame on the page's canvas when it is asked for.
//   framePool draws ahead in module workers (frame_worker.js), each with its own drawer and
//   canvas, so that the frames are rastered on several cores while the encoder works; the same
//   spec and images give the same pixels as the page's canvas.
// A source: {width, height, frame(i) → VideoFrame | Promise<VideoFrame>, close()}.

const frameTime = (i, fps) => ({ timestamp: Math.round((i * 1000000) / fps), duration: Math.round(1000000 / fps) });

// Frames painted by draw(t) on `canvas`, one at a time.
export function canvasFrames(canvas, draw, fps) {
  return {
    width: canvas.width,
    height: canvas.height,
    frame(i) {
      draw(i / fps);
      return new globalThis.VideoFrame(canvas, frameTime(i, fps));
    },
    close() {},
  };
}

// How many frame workers to start on this machine: half its cores (the encoder and the model
// server need the others), at least two and at most four.
function poolSize() {
  const cores = Number(globalThis.navigator && globalThis.navigator.hardwareConcurrency) || 4;
  return Math.max(2, Math.min(4, Math.floor(cores / 2)));
}

// `size` frame workers drawing the `count` frames of the video of `spec` (its images: an object of
// loaded images) at width × height, `ahead` frames per worker asked for before they are needed.
// Resolves to null when this browser cannot draw in workers or a worker does not start (the caller
// draws on its page then); a frame that fails later rejects its promise.
export async function framePool(spec, images, { width, height, fps, count, size = poolSize(), ahead = 2 }) {
  if (typeof globalThis.Worker !== 'function' || typeof globalThis.OffscreenCanvas !== 'function') return null;
  // Images go to the workers as bitmaps, decoded once here.
  const bitmaps = {};
  try {
    for (const [key, img] of Object.entries(images || {})) bitmaps[key] = await globalThis.createImageBitmap(img);
  } catch (e) {
    return null;
  }

  const workers = [];
  const waiting = new Map(); // frame index → {resolve, reject}
  let broken = null;
  const breakAll = (why) => {
    if (!broken) broken = new Error('drawing a frame: ' + why);
    for (const w of waiting.values()) w.reject(broken);
    waiting.clear();
  };
  const started = [];
  for (let n = 0; n < size; n++) {
    let w;
    try {
      w = new globalThis.Worker(new URL('./frame_worker.js', import.meta.url), { type: 'module' });
    } catch (e) {
      break;
    }
    workers.push(w);
    started.push(new Promise((resolve) => {
      w.onmessage = (e) => {
        const m = e.data || {};
        if (m.type === 'ready') {
          resolve(true);
        } else if (m.type === 'frame') {
          const got = waiting.get(m.i);
          waiting.delete(m.i);
          if (got) got.resolve(m.frame);
          else m.frame.close();
        } else if (m.type === 'error') {
          if (m.i < 0) resolve(false);
          else breakAll(m.error);
        }
      };
      w.onerror = (e) => {
        resolve(false);
        breakAll((e && e.message) || 'the frame worker stopped');
      };
    }));
  }
  const close = () => {
    for (const w of workers) w.terminate();
    for (const w of waiting.values()) w.reject(new Error('the frame workers were closed'));
    waiting.clear();
  };
  if (!workers.length) return null;
  for (const w of workers) w.postMessage({ type: 'start', spec, images: bitmaps, width, height });
  const ok = await Promise.all(started);
  if (!ok.every(Boolean)) {
    close();
    return null;
  }

  const asked = new Map(); // frame index → its promise, until it is taken
  let next = 0;
  const ask = (i) => {
    const p = new Promise((resolve, reject) => {
      if (broken) return reject(broken);
      waiting.set(i, { resolve, reject });
      workers[i % workers.length].postMessage({ type: 'frame', i, t: i / fps, ...frameTime(i, fps) });
    });
    p.catch(() => {}); // a frame drawn ahead may fail unseen: the one taken reports it
    asked.set(i, p);
  };
  return {
    width,
    height,
    frame(i) {
      while (next < count && next <= i + ahead * workers.length) ask(next++);
      const p = asked.get(i);
      asked.delete(i);
      return p || Promise.reject(new Error('frame ' + i + ' was asked for twice'));
    },
    close() {
      close();
      // Frames drawn ahead and never taken.
      for (const p of asked.values()) p.then((f) => f.close(), () => {});
      asked.clear();
    },
  };
}
