// The video engine's drawing in headless Chromium: frames as a pure function of the time, what
// the scenes draw (through a recording wrapper around the 2D context), the Sora weights served by
// the program, and screenshots of every look and scene kind in build/screenshots/video/.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import * as H from './harness.js';

const browser = H.useBrowser();
let server = null;
let home = null;

test.before(async () => {
  home = H.makeHome({ setup_done: true });
  server = await H.startTavrin(home);
});
test.after(async () => {
  if (server) await server.stop();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

// In the page: drawers on fresh canvases, frame hashes, and a recorder of 2D-context calls.
const helpers = `
window.T = {
  main: null,
  make(spec, assets, w, h) {
    const c = document.createElement('canvas');
    c.width = w || 1080;
    c.height = h || 1920;
    T.main = c;
    return TavrinVideo.Video(c, spec, assets || {});
  },
  async hash(canvas) {
    const d = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    const h = await crypto.subtle.digest('SHA-256', d);
    return Array.from(new Uint8Array(h), (b) => b.toString(16).padStart(2, '0')).join('');
  },
  calls: null,
  kinds: new WeakMap(),
  describe(style) {
    if (typeof style === 'string') return style;
    return T.kinds.get(style) || 'pattern';
  },
  install() {
    const P = CanvasRenderingContext2D.prototype;
    for (const [name, kind] of [['createLinearGradient', 'linear'], ['createRadialGradient', 'radial'], ['createConicGradient', 'conic']]) {
      const orig = P[name];
      if (!orig) continue;
      P[name] = function (...a) {
        const g = orig.apply(this, a);
        T.kinds.set(g, kind + (kind === 'linear' && a[0] !== a[2] && a[1] !== a[3] ? '-diagonal' : ''));
        return g;
      };
    }
    for (const name of ['fillText', 'fill', 'fillRect', 'stroke', 'arc', 'drawImage']) {
      const orig = P[name];
      P[name] = function (...a) {
        if (T.calls) {
          const rec = { op: name, main: this.canvas === T.main, fill: T.describe(this.fillStyle), font: this.font };
          if (name === 'fillText') {
            rec.text = a[0];
            // Where the text lands across the canvas, in its pixels.
            const w = this.measureText(a[0]).width;
            const x0 = this.textAlign === 'center' ? a[1] - w / 2 : this.textAlign === 'right' || this.textAlign === 'end' ? a[1] - w : a[1];
            const m = this.getTransform();
            rec.left = m.a * x0 + m.c * a[2] + m.e;
            rec.right = m.a * (x0 + w) + m.c * a[2] + m.e;
          }
          if (name === 'arc') rec.sweep = Math.abs(a[4] - a[3]);
          T.calls.push(rec);
        }
        return orig.apply(this, a);
      };
    }
  },
  record(spec, assets, t) {
    const v = T.make(spec, assets);
    v.render(t);
    T.calls = [];
    v.render(t);
    const out = T.calls;
    T.calls = null;
    return out;
  },
};
T.install();
`;

// The engine's modules in a page, published as TavrinVideo for the helpers and the tests.
const ENGINE_MODULES = `<script type="module">
import { Video } from '/video/engine.js';
import { LOOKS } from '/video/looks.js';
import { buildSpec } from '/video/spec.js';
import { loadFonts } from '/video/text.js';
window.TavrinVideo = { buildSpec, Video, LOOKS, loadFonts };
</script>`;

// One page for the file: the engine, the fonts and the recorder, loaded once.
let shared = null;
const pageErrors = [];
async function enginePage() {
  if (shared) return shared;
  const page = await browser.context.newPage();
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  const url = server.url + 'video/engine-test.html';
  await page.route(url, (route) =>
    route.fulfill({ contentType: 'text/html', body: '<!doctype html><meta charset="utf-8"><body>' + ENGINE_MODULES + '</body>' }));
  await page.goto(url);
  await page.waitForFunction(() => window.TavrinVideo);
  await page.evaluate(() => TavrinVideo.loadFonts());
  await page.addScriptTag({ content: helpers });
  shared = page;
  return page;
}

test.afterEach(() => {
  if (pageErrors.length) throw new Error('page errors: ' + pageErrors.splice(0).join('; '));
});

test('the four Sora weights load from the program', async (t) => {
  const page = await enginePage();
  const loaded = await page.evaluate(() => [300, 400, 600, 700].map((w) =>
    [...document.fonts].some((f) => f.family.replace(/"/g, '') === 'Sora' && f.weight === String(w) && f.status === 'loaded')));
  assert.deepEqual(loaded, [true, true, true, true]);
});

test('frames depend on the time alone', async (t) => {
  const page = await enginePage();
  const out = await page.evaluate(async () => {
    const s = TavrinVideo.buildSpec({
      lines: [
        { say: 'Stop wasting *hours* every week.', scene: 'punch', sub: 'Really' },
        { say: 'a b', scene: 'checklist', items: ['Plan', 'Build', 'Ship'] },
        { say: 'Old way|New way', scene: 'strike' },
      ],
      end: { say: 'Follow now', chip: 'Link in bio' },
    }, [1.5, 2, 2, 1.2], { seed: 999999, brand: { name: 'Acme' } });
    const a = T.make(s, {}, 540, 960);
    a.render(1.0);
    const first = await T.hash(T.main);
    a.render(1.0);
    const again = await T.hash(T.main);
    const b = T.make(s, {}, 540, 960);
    b.render(1.0);
    const other = await T.hash(T.main);
    const times = Array.from({ length: 30 }, (_, i) => (i * s.duration) / 30);
    const inOrder = [];
    for (const tm of times) {
      b.render(tm);
      inOrder.push(await T.hash(T.main));
    }
    const shuffled = times.map((tm, i) => [tm, i]).sort((x, y) => ((x[1] * 17) % 30) - ((y[1] * 17) % 30));
    const byTime = new Array(30);
    for (const [tm, i] of shuffled) {
      b.render(tm);
      byTime[i] = await T.hash(T.main);
    }
    return { first, again, other, inOrder, byTime, warp: s.warp.length };
  });
  assert.equal(out.again, out.first);
  assert.equal(out.other, out.first);
  assert.deepEqual(out.byTime, out.inOrder);
  assert.equal(new Set(out.inOrder).size, 30, 'every frame differs');
});

test('hostile specs draw without throwing', async (t) => {
  const page = await enginePage();
  const drawn = await page.evaluate(() => {
    const specs = [
      {},
      { look: 'constructor', seed: 'x', duration: NaN, hits: [NaN, 'a'], warp: null, shoots: 'no' },
      {
        look: 'sunset', seed: -5, duration: 6, palette: ['#12', 'red', '#abc', '#abcdef', '#123'], brand: { name: 7, logo: 'logo', handle: {} },
        scenes: [
          null, 5, { type: 'constructor', t0: 0, t1: 5, text: 42 }, { type: 'words', t0: 0, t1: 5, items: 'x' },
          { type: 'checklist', t0: 0, t1: 5, items: [null, { text: 'a', done: 'x' }] }, { type: 'strike', t0: 0, t1: 5, items: [{ text: 'b', strike: 1 }] },
          { type: 'notify', t0: 0, t1: 5, text: null, at: 'soon' }, { type: 'product', t0: 0, t1: 5, image: 'toString', name: ['x'] },
          { type: 'punch', t0: 'a', t1: {}, times: [NaN, 'x'] }, { type: 'cta', t0: 1, t1: 5, cta: 3 },
        ],
      },
    ];
    let n = 0;
    for (const spec of specs) {
      const v = T.make(spec, { images: { logo: {}, toString: null } }, 216, 384);
      for (const tm of [0, 0.5, 1.5, 3, 4.9, NaN]) v.render(tm);
      n++;
    }
    return n;
  });
  assert.equal(drawn, 3);
});

test('emphasised words take the moving gradient, the others the ink', async (t) => {
  const page = await enginePage();
  const calls = await page.evaluate(() => {
    const s = TavrinVideo.buildSpec({ look: 'night', lines: [{ say: 'Get your time back.', show: 'Get your *time* back.' }, { say: 'next' }] }, [4, 1], { seed: 7 });
    return T.record(s, {}, 4.0);
  });
  const words = calls.filter((c) => c.op === 'fillText' && c.main && /112px/.test(c.font));
  assert.deepEqual(words.map((c) => c.text), ['Get', 'your', 'time', 'back.']);
  assert.deepEqual(words.map((c) => c.fill), ['#eeeafe', '#eeeafe', 'linear', '#eeeafe']);
});

test('markup is stars alone: tags are drawn as characters, an unclosed star runs to the end', async (t) => {
  const page = await enginePage();
  const calls = await page.evaluate(() => {
    const s = TavrinVideo.buildSpec({ look: 'ocean', lines: [{ say: 'x', show: 'Say <b>hi</b> *right now' }, { say: 'next' }] }, [4, 1], { seed: 7 });
    return T.record(s, {}, 4.0);
  });
  const words = calls.filter((c) => c.op === 'fillText' && c.main && /112px/.test(c.font));
  assert.deepEqual(words.map((c) => [c.text, c.fill]), [['Say', '#eaf6ff'], ['<b>hi</b>', '#eaf6ff'], ['right', 'linear'], ['now', 'linear']]);
});

test('a word too wide makes the block smaller in steps of 6', async (t) => {
  const page = await enginePage();
  const out = await page.evaluate(() => {
    const draw = (text) => {
      const s = TavrinVideo.buildSpec({ look: 'night', lines: [{ say: text }, { say: 'next' }] }, [3, 1], { seed: 7 });
      const calls = T.record(s, {}, 3.2);
      return calls.filter((c) => c.op === 'fillText' && c.main).map((c) => Number(/ ([\d.]+)px/.exec(c.font)[1]));
    };
    const width = (word, px) => {
      const x = document.createElement('canvas').getContext('2d');
      x.font = `700 ${px}px "Sora", sans-serif`;
      x.letterSpacing = `${-0.015 * px}px`;
      return x.measureText(word).width;
    };
    const wide = draw('Unbelievabilities sell');
    const giant = draw('x'.repeat(60));
    const s = TavrinVideo.buildSpec({ look: 'night', lines: [{ say: 'x'.repeat(60) }, { say: 'next' }] }, [3, 1], { seed: 7 });
    const pieces = T.record(s, {}, 3.2).filter((c) => c.op === 'fillText' && c.main).map((c) => c.text);
    return {
      wide, giant, pieces, widths: pieces.map((p) => width(p, 40)),
      fit: width('Unbelievabilities', wide[0]), bigger: width('Unbelievabilities', wide[0] + 6),
    };
  });
  assert.equal(out.wide.length, 2);
  assert.equal(out.wide[0], out.wide[1], 'one size for the block');
  assert.ok(out.wide[0] < 112 && (112 - out.wide[0]) % 6 === 0, `size ${out.wide[0]}`);
  assert.ok(out.fit <= 940 && out.bigger > 940, `${out.fit} ${out.bigger}`);
  // A word that fits at no size breaks into pieces at the smallest size (40), each within the
  // frame's safe width.
  assert.ok(out.giant.length >= 2 && out.giant.every((px) => px === 40), out.giant.join(' '));
  assert.equal(out.pieces.join(''), 'x'.repeat(60));
  assert.ok(out.widths.every((w) => w <= 940), out.widths.join(' '));
});

test('text stays on the frame: unbreakable words break and what is left over ends in "…"', async (t) => {
  const page = await enginePage();
  const dir = path.join(H.buildDir, 'screenshots', 'video');
  fs.mkdirSync(dir, { recursive: true });
  const out = await page.evaluate(() => {
    const emoji = '🚀'.repeat(90);
    const chip = 'Link in bio '.repeat(25);
    const title = 'Plan'.repeat(100);
    const cases = {
      'emoji-line': [{ look: 'night', lines: [{ say: 'Go', show: emoji }, { say: 'next' }] }, [3, 1], (s) => s.scenes[0].t1 - 0.5],
      'long-chip': [{ look: 'night', lines: [{ say: 'x' }], end: { say: 'Follow', chip } }, [2, 3.4], (s) => s.scenes[1].t1 - 1.2],
      'long-checklist': [
        { look: 'night', lines: [{ say: 'a b c', scene: 'checklist', title, items: ['One', 'Two', 'z'.repeat(400)] }] }, [4],
        (s) => s.scenes[0].items[2].done + 0.3],
    };
    const res = {};
    for (const [name, [script, lengths, at]] of Object.entries(cases)) {
      const s = TavrinVideo.buildSpec(script, lengths, { seed: 7, brand: { name: 'Lumen' } });
      const texts = T.record(s, {}, at(s)).filter((c) => c.op === 'fillText' && c.main);
      res[name] = { texts, png: T.main.toDataURL('image/png').split(',')[1] };
    }
    return { res, emoji, chip: chip.trim(), title };
  });
  for (const [name, r] of Object.entries(out.res)) {
    fs.writeFileSync(path.join(dir, 'overflow-' + name + '.png'), Buffer.from(r.png, 'base64'));
    assert.ok(r.texts.length > 0, name);
    for (const c of r.texts) {
      assert.ok(c.left >= 70 - 1 && c.right <= 1010 + 1, `${name}: "${c.text}" from ${c.left} to ${c.right}`);
    }
  }
  // The emoji line: four lines of whole emoji at the smallest size, the last ending in "…".
  const emoji = out.res['emoji-line'].texts;
  assert.ok(emoji.every((c) => / 40px /.test(c.font)), emoji.map((c) => c.font).join(' | '));
  const shown = emoji.map((c) => c.text).join('');
  assert.ok(shown.endsWith('…') && out.emoji.startsWith(shown.slice(0, -1)), shown);
  assert.ok(shown.length < out.emoji.length);
  // The chip and the checklist's title and long item: cut at a character, ending in "…".
  const cut = (texts, whole) => texts.find((c) => c.text.endsWith('…') && whole.startsWith(c.text.slice(0, -1).trimEnd()));
  assert.ok(cut(out.res['long-chip'].texts, out.chip), 'the chip ends in an ellipsis');
  assert.ok(cut(out.res['long-checklist'].texts, out.title), 'the title ends in an ellipsis');
  assert.ok(cut(out.res['long-checklist'].texts, 'z'.repeat(400)), 'the long item ends in an ellipsis');
  assert.ok(out.res['long-checklist'].texts.some((c) => c.text === '3/3 done'));
});

test('a checklist counts its ticks', async (t) => {
  const page = await enginePage();
  const out = await page.evaluate(() => {
    const s = TavrinVideo.buildSpec({ look: 'night', lines: [{ say: 'a b', scene: 'checklist', title: 'Plan', items: ['One', 'Two', 'Six'] }] }, [4], { seed: 7 });
    const it = s.scenes[0].items;
    const counter = (tm) => T.record(s, {}, tm).filter((c) => c.op === 'fillText' && /done$/.test(c.text)).map((c) => c.text);
    return { before: counter(it[0].done - 0.05), mid: counter(it[1].done + 0.1), after: counter(it[2].done + 0.3) };
  });
  assert.deepEqual(out, { before: ['0/3 done'], mid: ['2/3 done'], after: ['3/3 done'] });
});

test('a product without its picture fills the gradient square and keeps name and price', async (t) => {
  const page = await enginePage();
  const calls = await page.evaluate(async () => {
    const broken = new Image();
    broken.src = '/no-such-picture.png';
    await new Promise((r) => { broken.onerror = r; broken.onload = r; });
    const s = TavrinVideo.buildSpec({ look: 'night', lines: [{ say: 'Meet the mug', scene: 'product', name: 'Moon mug', price: '$24', image: 'p1' }, { say: 'x' }] }, [3, 1], { seed: 7 });
    return T.record(s, { images: { p1: broken } }, 2.6);
  });
  assert.ok(calls.some((c) => c.main && c.op === 'fill' && c.fill === 'linear-diagonal'), 'gradient square');
  assert.ok(!calls.some((c) => c.op === 'drawImage' && c.main && c.fill === 'x'));
  const texts = calls.filter((c) => c.op === 'fillText').map((c) => c.text);
  assert.ok(texts.includes('Moon') && texts.includes('mug') && texts.includes('$24'), texts.join(','));
});

test('the brand mark: orb alone, the own arc, and a letter by code point', async (t) => {
  const page = await enginePage();
  const out = await page.evaluate(() => {
    const end = (brand) => {
      const s = TavrinVideo.buildSpec({ look: 'night', lines: [], end: { chip: 'Go' } }, [], { seed: 7, brand });
      const calls = T.record(s, {}, (s.scenes[0].t0 + s.scenes[0].t1) / 2);
      const big = calls.filter((c) => c.op === 'fillText' && /^(700|bold) 105\.6px/.test(c.font)).map((c) => c.text);
      return {
        partialArcs: calls.filter((c) => c.op === 'arc' && c.sweep < 6).length,
        letters: big,
        names: calls.filter((c) => c.op === 'fillText' && /^600 /.test(c.font)).map((c) => c.text),
        conic: calls.some((c) => c.op === 'fill' && c.fill === 'conic'),
      };
    };
    return {
      none: end({}),
      own: end({ name: 'tavrin' }),
      rocket: end({ name: ' 🚀 Rocket', handle: '@rocket' }),
      plain: end({ name: 'acme', logo: 'logo' }),
      mark: end({ name: 'Zed', mark: 'orb' }),
    };
  });
  assert.deepEqual(out.none.letters, []);
  assert.equal(out.none.partialArcs, 0);
  assert.ok(out.none.conic, 'the orb turns a conic gradient');
  assert.ok(out.none.names.includes('Tavrin'), out.none.names.join(','));
  assert.equal(out.own.partialArcs, 1);
  assert.deepEqual(out.own.letters, []);
  assert.deepEqual(out.rocket.letters, ['🚀']);
  assert.ok(out.rocket.names.includes('🚀 Rocket'));
  // A logo key missing from the pictures: the orb with the letter.
  assert.deepEqual(out.plain.letters, ['A']);
  assert.deepEqual([out.mark.letters, out.mark.partialArcs], [[], 1]);
});

test('the orb is plain accent 1 without conic gradients; a notification shows two lines', async (t) => {
  const page = await enginePage();
  const out = await page.evaluate(() => {
    const s = TavrinVideo.buildSpec({ look: 'night', lines: [{
      say: 'Your phone buzzes', scene: 'notify',
      notify: 'Your order of three moon mugs has shipped and will arrive on Tuesday between nine and noon, tracking is in your email, thanks for shopping with us again and again and again',
    }, { say: 'x' }] }, [3, 1], { seed: 5, brand: { name: 'Acme' } });
    const at = s.scenes[0].at;
    const calls = T.record(s, {}, at + 0.8);
    const lines = calls.filter((c) => c.op === 'fillText' && /^(400 )?44px/.test(c.font)).map((c) => c.text);
    const P = CanvasRenderingContext2D.prototype;
    const conic = P.createConicGradient;
    delete P.createConicGradient;
    const plain = T.record(s, {}, at + 0.8).filter((c) => c.op === 'fill' && c.fill === '#7aa8ff').length;
    P.createConicGradient = conic;
    return { lines, plain };
  });
  assert.equal(out.lines.length, 2, out.lines.join(' / '));
  assert.ok(out.lines[0].startsWith('Your order'));
  assert.ok(out.plain >= 1, 'orb filled with accent 1');
});

test('screenshots of every look and scene kind', async (t) => {
  const page = await enginePage();
  const dir = path.join(H.buildDir, 'screenshots', 'video');
  fs.mkdirSync(dir, { recursive: true });
  const shots = await page.evaluate(async () => {
    const script = {
      lines: [
        { say: 'Stop losing hours to busywork.', show: 'Stop losing *hours* to busywork.', sub: 'Your week, back in your hands' },
        { say: 'Get your time back.', show: 'Get your *time* back.', scene: 'punch', sub: 'Starting today' },
        { say: 'Calm and simple', show: 'Less noise. More *focus*. Every single day.', scene: 'sub' },
        { say: 'Plan it, build it, ship it', show: 'Plan it|Build it|*Ship* it', scene: 'words' },
        { say: 'No more spreadsheets or sticky notes', show: 'Spreadsheets|Sticky notes|Late nights', scene: 'strike' },
        { say: 'Here is your plan', scene: 'checklist', items: ['Write the brief', 'Draw the logo', 'Launch the shop'] },
        { say: 'And then your phone buzzes', show: 'Then your phone *buzzes*', scene: 'notify', notify: 'You made a sale! Moon mug × 2 — $48.00 from Lisbon, Portugal' },
        { say: 'Meet the moon mug', scene: 'product', name: 'Moon mug', price: '$24', image: 'mug' },
      ],
      end: { say: 'Follow for more', chip: 'Link in bio' },
    };
    const lengths = [2.6, 2.2, 2, 3, 3, 3.2, 3, 2.6, 1.4];
    const mug = document.createElement('canvas');
    mug.width = 600;
    mug.height = 600;
    const m = mug.getContext('2d');
    const g = m.createLinearGradient(0, 0, 600, 600);
    g.addColorStop(0, '#f6d7b0');
    g.addColorStop(1, '#9b5f3c');
    m.fillStyle = g;
    m.fillRect(0, 0, 600, 600);
    m.fillStyle = '#2a1c2e';
    m.beginPath();
    m.ellipse(300, 330, 150, 180, 0, 0, Math.PI * 2);
    m.fill();
    const assets = { images: { mug } };
    const png = (c) => c.toDataURL('image/png').split(',')[1];
    const out = {};
    for (const look of Object.keys(TavrinVideo.LOOKS)) {
      const s = TavrinVideo.buildSpec({ ...script, look }, lengths, { seed: 21, brand: { name: 'Lumen', tagline: 'Tools for calm makers', handle: '@lumen.studio' } });
      const v = T.make(s, assets);
      v.render(2);
      out['look-' + look] = png(v.canvas);
      if (look !== 'night') continue;
      const sc = s.scenes;
      const moments = {
        big: sc[0].t1 - 0.5,
        punch: sc[1].times[sc[1].times.length - 1] + 0.15,
        sub: sc[2].t1 - 0.5,
        words: sc[3].items[2].t + 0.4,
        strike: sc[4].items[2].strike + 0.1,
        checklist: sc[5].items[1].done + 0.15,
        notify: sc[6].at + 0.7,
        product: sc[7].t0 + 1.2,
        end: (sc[8].t0 + sc[8].t1) / 2,
      };
      for (const [name, tm] of Object.entries(moments)) {
        v.render(tm);
        out['scene-' + name] = png(v.canvas);
      }
      // The product with its picture missing, and a warp frame.
      const bare = T.make(s, {});
      bare.render(moments.product);
      out['scene-product-no-picture'] = png(bare.canvas);
      if (s.warp.length) {
        v.render(s.warp[0] + 0.2);
        out['warp'] = png(v.canvas);
      }
    }
    return out;
  });
  for (const [name, b64] of Object.entries(shots)) fs.writeFileSync(path.join(dir, name + '.png'), Buffer.from(b64, 'base64'));
  assert.ok(Object.keys(shots).length >= 15);
});
