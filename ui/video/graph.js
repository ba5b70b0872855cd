// Offline Web Audio graphs with a fixed summing order, and pieces of a graph made only shortly
// before they sound.
//
// Fan-in in a fixed order: the browser sums the connections into one input in an order of its
// own, and float sums depend on order; a sum of two is the same either way, so every node fed by
// several others gets them through a balanced tree of two-input gains, built by settle().
//
// The renderer visits every node of the graph once per 128-sample block, sounding or not; a piece
// holding every note from the start costs thousands of idle nodes per block. A part (later) is
// made while the render is suspended, within one step before it starts; a finished source
// leaves the graph with the nodes it alone fed. The samples stay those of the whole graph: a
// part is complete before its first sound, the trees keep their shape, and every target keeps
// at least one live input from the start until its last part ends, so no node downstream changes
// its channel count or drops out earlier.

const QUANTUM = 128;
// The render pauses every STEP_BLOCKS blocks (about 50 ms at 48 kHz).
const STEP_BLOCKS = 20;
// A part is made at least this many blocks before the block it starts in: a source made in the
// pause just before its first block sounds a little differently.
const LEAD_BLOCKS = 8;
// A part is silent this many seconds after its end, filter tails included; then it is taken out.
const SILENT_AFTER = 0.1;

export function graph(ctx) {
  // Target node -> its inputs in join order: nodes, or parts not made yet.
  const inputs = new Map();
  const parts = [];

  // A vertex of a settled tree: a node already there, or one made on demand (a part, or a
  // two-input gain). `up` is the vertex or node it feeds; `live` counts the inputs of a gain
  // that are connected.
  function realise(v) {
    if (isNode(v)) return v;
    if (!v.node) {
      v.node = v.make ? v.make() : ctx.createGain();
      v.node.connect(realise(v.up));
      if (!isNode(v.up)) v.up.live++;
    }
    return v.node;
  }

  // Takes a finished part out, and the gains left without inputs.
  function retire(v) {
    while (!isNode(v) && v.node && (v.make || v.live === 0)) {
      v.node.disconnect();
      v.node = null;
      if (isNode(v.up)) break;
      v = v.up;
      v.live--;
    }
  }

  function join(from, to) {
    if (!inputs.has(to)) inputs.set(to, []);
    inputs.get(to).push(from);
    return to;
  }

  return {
    join,

    // A part starting at `t` and ending at `end` (seconds) that feeds `to`: build() makes its
    // nodes (joining them among themselves with the join it is given) and returns the one that
    // feeds `to`. Anything random must be drawn before, in the caller's order.
    later(t, end, to, build) {
      const part = {
        t,
        end,
        to,
        node: null,
        up: null,
        make() {
          const local = graph(ctx);
          const out = build(local.join);
          local.settle();
          return out;
        },
      };
      parts.push(part);
      join(part, to);
    },

    // Builds the trees; what is already a node is connected now, parts when they are made.
    settle() {
      for (const [to, list] of inputs) {
        const leaves = list.map((v) => (isNode(v) ? { node: v, up: null, fixed: true } : v));
        // The target sums the last two itself: a sum of two is the same in either order.
        let level = leaves;
        while (level.length > 2) {
          const next = [];
          for (let i = 0; i + 1 < level.length; i += 2) {
            const pair = { node: null, up: null, live: 0 };
            level[i].up = pair;
            level[i + 1].up = pair;
            next.push(pair);
          }
          if (level.length % 2) next.push(level[level.length - 1]);
          level = next;
        }
        for (const v of level) v.up = to;
        for (const leaf of leaves) {
          if (!leaf.fixed) continue;
          leaf.node.connect(realise(leaf.up));
          if (!isNode(leaf.up)) leaf.up.live++;
        }
      }
      inputs.clear();
    },

    // Renders the settled graph, making each part in the pause before the step it starts in
    // (allAtOnceForTest: every part before the render starts, none taken out).
    render(allAtOnceForTest = false) {
      if (allAtOnceForTest || !parts.length) {
        for (const p of parts) realise(p);
        return ctx.startRendering();
      }
      const rate = ctx.sampleRate;
      // The part of each target that ends last is made at the start and stays.
      const last = new Map();
      for (const p of parts) if (!last.has(p.to) || p.end > last.get(p.to).end) last.set(p.to, p);
      const kept = new Set(last.values());
      const at = (p) => (kept.has(p) ? -Infinity : p.t);
      const queue = parts.map((p, i) => ({ p, i, at: at(p) })).sort((a, b) => a.at - b.at || a.i - b.i);
      let next = 0;
      const makeBefore = (time) => {
        while (next < queue.length && queue[next].at < time) realise(queue[next++].p);
      };
      const going = parts.filter((p) => !kept.has(p)).sort((a, b) => a.end - b.end);
      let gone = 0;
      const retireBefore = (time) => {
        while (gone < going.length && going[gone].end + SILENT_AFTER <= time) retire(going[gone++]);
      };
      const stepTime = (k) => (k * STEP_BLOCKS * QUANTUM) / rate;
      const lead = (LEAD_BLOCKS * QUANTUM) / rate;
      for (let k = 1; k * STEP_BLOCKS * QUANTUM < ctx.length; k++) {
        ctx.suspend(stepTime(k)).then(() => {
          retireBefore(stepTime(k));
          makeBefore(stepTime(k + 1) + lead);
          return ctx.resume();
        });
      }
      makeBefore(stepTime(1) + lead);
      return ctx.startRendering();
    },
  };
}

const isNode = (v) => typeof v.connect === 'function';
