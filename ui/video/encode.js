// The video encoder of the render page: canvas frames and the mastered soundtrack into one MP4
// with the browser's WebCodecs encoders and mp4-muxer (the global Mp4Muxer) for the container.
// H.264 video; AAC-LC audio, else Opus, else no audio track.
const VIDEO = ['avc1.64002A', 'avc1.4D002A', 'avc1.42002A'];
const ACCEL = ['prefer-hardware', 'no-preference'];
const AUDIO = [
  { codec: 'mp4a.40.2', mux: 'aac' },
  { codec: 'opus', mux: 'opus' },
];
const RATE = 48000;
const AUDIO_BITRATE = 192000;
const CHUNK = 4800;

async function supported(Encoder, config) {
  try {
    const r = await Encoder.isConfigSupported(config);
    return !!(r && r.supported);
  } catch (e) {
    return false;
  }
}

// What this browser can encode at the given size and frame rate.
export async function capabilities(width, height, fps) {
  if (typeof globalThis.VideoEncoder !== 'function') return { ok: false, why: 'this browser has no video encoder (WebCodecs)' };
  let video = null;
  search: for (const codec of VIDEO) {
    for (const hw of ACCEL) {
      const config = { codec, width, height, bitrate: 6000000, framerate: fps, hardwareAcceleration: hw };
      if (await supported(globalThis.VideoEncoder, config)) {
        video = { codec, hw };
        break search;
      }
    }
  }
  if (!video) return { ok: false, why: "this PC's browser can't encode H.264 video" };
  let audio = null;
  if (typeof globalThis.AudioEncoder === 'function') {
    for (const a of AUDIO) {
      const config = { codec: a.codec, sampleRate: RATE, numberOfChannels: 2, bitrate: AUDIO_BITRATE };
      if (await supported(globalThis.AudioEncoder, config)) {
        audio = { codec: a.codec, mux: a.mux };
        break;
      }
    }
  }
  return { ok: true, video, audio };
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// Marks a step of the work for whoever measures the page (no effect otherwise).
function mark(name) {
  if (globalThis.performance && typeof globalThis.performance.mark === 'function') globalThis.performance.mark(name);
}

// Encodes round(duration × fps) frames of `frames` (a frame source of frame_pool.js, closed here
// at the end) and the stereo 48 kHz `audio` buffer (or none) into an MP4:
// {blob, video: codec, audio: "aac" | "opus" | "none"}.
export async function encode(frames, duration, fps = 30, audio, progress, bitrate = 6000000) {
  try {
    return await encodeFrames(frames, duration, fps, audio, progress, bitrate);
  } finally {
    frames.close();
  }
}

async function encodeFrames(frames, duration, fps, audio, progress, bitrate) {
  const width = frames.width;
  const height = frames.height;
  const caps = await capabilities(width, height, fps);
  if (!caps.ok) throw new Error(caps.why);
  const report = typeof progress === 'function' ? progress : () => {};
  const samples = audio && caps.audio ? Math.min(audio.length, Math.round(duration * RATE)) : 0;
  const withAudio = samples > 0;

  const M = globalThis.Mp4Muxer;
  const target = new M.ArrayBufferTarget();
  const muxer = new M.Muxer({
    target,
    video: { codec: 'avc', width, height, frameRate: fps },
    audio: withAudio ? { codec: caps.audio.mux, numberOfChannels: 2, sampleRate: RATE } : undefined,
    fastStart: 'in-memory',
    firstTimestampBehavior: 'offset',
  });

  let failure = null;
  const fail = (e) => {
    if (!failure) failure = e instanceof Error ? e : new Error(String(e));
  };
  const check = () => {
    if (failure) throw failure;
  };

  const venc = new globalThis.VideoEncoder({ output: (chunk, meta) => muxer.addVideoChunk(chunk, meta), error: fail });
  try {
    venc.configure({
      codec: caps.video.codec,
      hardwareAcceleration: caps.video.hw,
      width,
      height,
      bitrate,
      framerate: fps,
      latencyMode: 'quality',
      avc: { format: 'avc' },
    });
    const count = Math.round(duration * fps);
    for (let i = 0; i < count; i++) {
      check();
      const frame = await frames.frame(i);
      try {
        venc.encode(frame, { keyFrame: i % (2 * fps) === 0 });
      } finally {
        frame.close();
      }
      while (venc.encodeQueueSize > 4) await pause(1);
      if (i % 10 === 0) {
        report(i / count);
        await pause(0);
      }
    }
    mark('flush');
    await venc.flush();
  } catch (e) {
    fail(e);
  } finally {
    if (venc.state !== 'closed') venc.close();
  }
  check();

  if (withAudio) {
    mark('audio');
    const aenc = new globalThis.AudioEncoder({ output: (chunk, meta) => muxer.addAudioChunk(chunk, meta), error: fail });
    try {
      aenc.configure({ codec: caps.audio.codec, sampleRate: RATE, numberOfChannels: 2, bitrate: AUDIO_BITRATE });
      const left = audio.getChannelData(0);
      const right = audio.numberOfChannels > 1 ? audio.getChannelData(1) : left;
      for (let s = 0; s < samples; s += CHUNK) {
        const k = Math.min(CHUNK, samples - s);
        const data = new Float32Array(2 * k);
        data.set(left.subarray(s, s + k), 0);
        data.set(right.subarray(s, s + k), k);
        const chunk = new globalThis.AudioData({
          format: 'f32-planar',
          sampleRate: RATE,
          numberOfFrames: k,
          numberOfChannels: 2,
          timestamp: Math.round((s * 1000000) / RATE),
          data,
        });
        try {
          aenc.encode(chunk);
        } finally {
          chunk.close();
        }
        check();
      }
      await aenc.flush();
    } catch (e) {
      fail(e);
    } finally {
      if (aenc.state !== 'closed') aenc.close();
    }
    check();
  }

  muxer.finalize();
  report(1);
  return {
    blob: new globalThis.Blob([target.buffer], { type: 'video/mp4' }),
    video: caps.video.codec,
    audio: withAudio ? caps.audio.mux : 'none',
  };
}
