// The seeded generator behind every random choice of a video, its pictures and its music, so that
// one seed always makes the same video.

// mulberry32: draws in [0, 1) from a 32-bit state; the seed wraps to a signed 32-bit integer.
export function mulberry32(seed) {
  let a = seed | 0;
  return function () {
    a = (a + 0x6d2b79f5) | 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
