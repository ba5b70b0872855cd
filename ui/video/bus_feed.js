// Hands the samples of offline renders (the buses of a piece, its reverb) to others (the reverb,
// the mix) while all of them run. A render taps a node's output block by block into the buffer
// of its lane; a render that plays lanes' buffers pauses at every block until each of those lanes
// is two blocks ahead of it, so it never plays a frame not written yet. A buffer played from its
// start copies its samples, and a tap copies its input, so the player hears exactly what was
// rendered.
//
// The tap is a script processor, run on this page's thread. Without one, the tapped node goes to
// its render's destination and is copied over when that render is done; players wait for it.

// Frames per tap block (the largest a script processor takes): 128 render quanta.
export const BLOCK = 16384;

// names: the lanes; frames: the length of every lane's buffer; rate: the sample rate.
export function busFeed(names, frames, rate) {
  const lanes = new Map(names.map((name) => [name, {
    buffer: new globalThis.AudioBuffer({ numberOfChannels: 2, length: frames, sampleRate: rate }),
    ready: 0,
    tapped: false,
  }]));
  let waiting = [];
  let stopped = false;

  const lane = (name) => {
    const l = lanes.get(name);
    if (!l) throw new Error('no lane ' + name + ' in the feed');
    return l;
  };
  const ready = (names) => Math.min(...names.map((name) => lane(name).ready));
  const wake = () => {
    waiting = waiting.filter((w) => !w());
  };
  // Resolves once every named lane has `frame` frames (all of them when fewer), or the feed stops.
  const until = (names, frame) => new Promise((resolve) => {
    const want = Math.min(frame, frames);
    const w = () => {
      if (!stopped && ready(names) < want) return false;
      resolve();
      return true;
    };
    if (!w()) waiting.push(w);
  });

  return {
    // The frames a tapped render must last: one block past the last whole block it delivers.
    tapFrames: (Math.ceil(frames / BLOCK) + 1) * BLOCK,
    // The channels of a tapped render's destination: one when the tap takes the samples (the
    // destination only pulls the graph), two when they go through it.
    tapChannels: typeof globalThis.OfflineAudioContext.prototype.createScriptProcessor === 'function' ? 1 : 2,

    // The buffer of a lane, for a render that plays it.
    buffer: (name) => lane(name).buffer,

    // Taps `node` of the render context `ctx` into the lane's buffer.
    tap(name, ctx, node) {
      const l = lane(name);
      if (typeof ctx.createScriptProcessor !== 'function') {
        if (ctx.destination.channelCount < 2) throw new Error('the ' + name + ' render has no tap and one channel');
        node.connect(ctx.destination);
        return;
      }
      l.tapped = true;
      const sp = ctx.createScriptProcessor(BLOCK, 2, 2);
      sp.onaudioprocess = (e) => {
        const n = Math.min(BLOCK, frames - l.ready);
        if (n <= 0) return;
        for (let c = 0; c < 2; c++) l.buffer.copyToChannel(e.inputBuffer.getChannelData(c).subarray(0, n), c, l.ready);
        l.ready += n;
        wake();
      };
      node.connect(sp).connect(ctx.destination);
    },

    // The render tapped into a lane is done: `rendered` is what reached its destination.
    done(name, rendered) {
      const l = lane(name);
      if (!l.tapped) {
        for (let c = 0; c < 2; c++) l.buffer.copyToChannel(rendered.getChannelData(c).subarray(0, frames), c);
        l.ready = frames;
        wake();
      } else if (l.ready < frames) {
        throw new Error('the ' + name + ' render delivered ' + l.ready + ' of ' + frames + ' frames');
      }
    },

    // Paces a context that plays the buffers of `names` (default: every lane): resolves when it
    // may start rendering.
    pace(ctx, names = [...lanes.keys()]) {
      for (let f = BLOCK; f < frames; f += BLOCK) {
        ctx.suspend(f / rate).then(() => until(names, f + 2 * BLOCK)).then(() => ctx.resume());
      }
      return until(names, 2 * BLOCK);
    },

    // Lets waiting players run to their end (a render failed; what they make is thrown away).
    stop() {
      stopped = true;
      wake();
    },
  };
}
