// Loudness and mastering of the soundtrack: loudness, master and the look-ahead limiter take any
// buffer-like object (numberOfChannels, length, sampleRate, getChannelData), so they run without a
// browser.

export const SR = 48000;
export const CEILING = 0.89;

// BS.1770 K-weighting at 48 kHz: a high shelf, then a high-pass.
const K1 = { b: [1.53512485958697, -2.69169618940638, 1.19839281085285], a: [-1.69065929318241, 0.73248077421585] };
const K2 = { b: [1, -2, 1], a: [-1.99004745483398, 0.99007225036621] };

// Integrated loudness in LUFS; -70 for a buffer shorter than one block or one no block passes.
export function loudness(buf) {
  const n = buf.length;
  const rate = buf.sampleRate || SR;
  const block = Math.round(0.4 * rate);
  const hop = Math.round(0.1 * rate);
  if (n < block) return -70;
  const z = new Float64Array(n);
  for (let c = 0; c < buf.numberOfChannels; c++) {
    const x = buf.getChannelData(c);
    let x1 = 0, x2 = 0, y1 = 0, y2 = 0, w1 = 0, w2 = 0;
    for (let i = 0; i < n; i++) {
      const y = K1.b[0] * x[i] + K1.b[1] * x1 + K1.b[2] * x2 - K1.a[0] * y1 - K1.a[1] * y2;
      const w = y - 2 * y1 + y2 - K2.a[0] * w1 - K2.a[1] * w2;
      x2 = x1; x1 = x[i]; y2 = y1; y1 = y; w2 = w1; w1 = w;
      z[i] += w * w;
    }
  }
  // Block mean squares from one running sum.
  const means = [];
  let acc = 0;
  for (let i = 0; i < block; i++) acc += z[i];
  for (let s = 0; ; s += hop) {
    means.push(acc / block);
    if (s + hop + block > n) break;
    for (let i = s; i < s + hop; i++) acc -= z[i];
    for (let i = s + block; i < s + block + hop; i++) acc += z[i];
  }
  const lufs = (m) => -0.691 + 10 * Math.log10(m);
  const loud = means.filter((m) => m > 0 && lufs(m) >= -70);
  if (!loud.length) return -70;
  const gate = lufs(loud.reduce((a, b) => a + b, 0) / loud.length) - 10;
  const kept = loud.filter((m) => lufs(m) > gate);
  return lufs(kept.reduce((a, b) => a + b, 0) / kept.length);
}

// Multiplies every sample by `gain`, reducing peaks that would pass `ceiling` with 5 ms of
// look-ahead and a 120 ms release.
export function limit(buf, gain, ceiling) {
  const n = buf.length;
  const rate = buf.sampleRate || SR;
  const chans = [];
  for (let c = 0; c < buf.numberOfChannels; c++) chans.push(buf.getChannelData(c));
  const need = new Float64Array(n);
  for (let i = 0; i < n; i++) {
    let peak = 0;
    for (const d of chans) peak = Math.max(peak, Math.abs(d[i]));
    const p = peak * gain;
    need[i] = p > ceiling ? ceiling / p : 1;
  }
  const la = Math.max(1, Math.round(0.005 * rate));
  // Sliding minimum over the next la samples: a deque of indices, walked from the end, whose
  // values rise from head to tail.
  const ahead = new Float64Array(n);
  const dq = new Int32Array(n);
  let head = 0, tail = 0;
  for (let i = n - 1; i >= 0; i--) {
    while (tail > head && need[dq[tail - 1]] >= need[i]) tail--;
    dq[tail++] = i;
    while (dq[head] > i + la - 1) head++;
    ahead[i] = need[dq[head]];
  }
  const release = 1 - Math.exp(-1 / (0.12 * rate));
  let win = ahead.length ? ahead[0] * la : 0;
  let g = 1;
  for (let i = 0; i < n; i++) {
    win += ahead[i] - (i - la >= 0 ? ahead[i - la] : ahead[0]);
    const avg = win / la;
    g = avg < g ? avg : g + (avg - g) * release;
    const k = gain * g;
    for (const d of chans) d[i] *= k;
  }
}

// Brings `buf` to `target` LUFS in at most three passes, ±12 dB in all; returns it.
export function master(buf, target = -14, ceiling = CEILING) {
  let total = 0;
  for (let pass = 0; pass < 3; pass++) {
    const now = loudness(buf);
    if (now <= -60) break;
    const change = Math.max(-12 - total, Math.min(12 - total, target - now));
    if (pass > 0 && Math.abs(change) < 0.3) break;
    limit(buf, Math.pow(10, change / 20), ceiling);
    total += change;
  }
  return buf;
}
