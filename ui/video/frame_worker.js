// A frame worker of the render page (frame_pool.js starts it): it draws the frames the pool asks
// for with a drawer of its own on a canvas of its own, and sends each back as a VideoFrame. The
// drawing is a pure function of the time, so its frames are those the page's canvas would give.
//   {type: 'start', spec, images, width, height} → {type: 'ready'} (the fonts loaded first)
//   {type: 'frame', i, t, timestamp, duration}   → {type: 'frame', i, frame}
// A failure answers {type: 'error', i, error} (i: the frame's, or -1 for the start).
import { Video } from './engine.js';
import { loadFonts } from './text.js';

let canvas = null;
let video = null;

function failed(i, e) {
  globalThis.postMessage({ type: 'error', i, error: String((e && e.message) || e) });
}

globalThis.onmessage = async (e) => {
  const m = e.data || {};
  if (m.type === 'start') {
    try {
      await loadFonts(globalThis);
      canvas = new OffscreenCanvas(m.width, m.height);
      video = Video(canvas, m.spec, { images: m.images || {} });
      globalThis.postMessage({ type: 'ready' });
    } catch (err) {
      failed(-1, err);
    }
    return;
  }
  if (m.type !== 'frame') return;
  try {
    video.render(m.t);
    const frame = new globalThis.VideoFrame(canvas, { timestamp: m.timestamp, duration: m.duration });
    globalThis.postMessage({ type: 'frame', i: m.i, frame }, [frame]);
  } catch (err) {
    failed(m.i, err);
  }
};
