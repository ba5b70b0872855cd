// The generated websites in headless Chromium: a rich site description per theme rendered by the
// program's renderer (build/tests/render_site), shown at desktop and phone widths, with the motion
// script and the style sheet checked where they meet the visitor. No host but 127.0.0.1 resolves.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { buildDir, useBrowser, screenshot, waitUntil } = require('./harness');

const browser = useBrowser({ args: ['--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'] });
const themes = ['aurora', 'neon', 'street', 'luxe', 'editorial', 'pop', 'ocean'];
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-sites-'));
test.after(() => fs.rmSync(home, { recursive: true, force: true }));

const items = (list) => list.map(([title, text, extra = {}]) => ({ title, text, ...extra }));

function richSpec(theme) {
  return {
    project: 'site-' + theme,
    theme,
    brand: { name: 'Moon Bakery', tagline: 'Bread worth waking for' },
    hero: {
      eyebrow: 'Since 1998 · Harbour Street',
      headline: 'Warm bread at dawn',
      subheadline: 'Sourdough, rye and buns baked every morning from flour milled down the road.',
      cta_text: 'Order a loaf', cta_link: '#shop', secondary_text: 'Our story', secondary_link: '#story',
    },
    sections: [
      { type: 'marquee', words: ['Sourdough', 'Rye', 'Cinnamon buns'] },
      { type: 'features', id: 'why', eyebrow: 'Why us', title: 'Baked the slow way', items: items([
        ['48-hour dough', 'Long fermentation for a deep, tangy crumb.', { icon: '🌾' }],
        ['Local flour', 'Milled two miles away, every week.'],
        ['Wood oven', 'A crackling crust you can hear.', { icon: '🔥' }],
        ['Zero waste', 'Day-old loaves go to the shelter.'],
      ]) },
      { type: 'products', id: 'shop', title: 'This week', items: items([
        ['Country sourdough', 'Our daily loaf.', { price: '$8', badge: 'Best seller', link: 'https://shop.moon.test/sourdough' }],
        ['Dark rye', 'Seeded and dense.', { price: '$9' }],
        ['Cinnamon bun', 'Sticky, soft, gone by ten.', { price: '$4', link: 'mailto:orders@moon.test' }],
      ]) },
      { type: 'stats', title: 'By the numbers', items: [
        { value: '12,000+', title: 'loaves a year' }, { value: '4.9', title: 'average rating' },
        { value: 'Always', title: 'fresh at 7 am' },
      ] },
      { type: 'steps', title: 'How ordering works', items: items([
        ['Pick', 'Choose your loaves by Thursday.'], ['Bake', 'We bake them Saturday at 4 am.'],
        ['Collect', 'Pick up warm from 7 am.'],
      ]) },
      { type: 'pricing', title: 'Bread club', items: [
        { title: 'Weekly', price: '$15', text: 'One loaf a week.', points: ['Any loaf', 'Skip any week'] },
        { title: 'Family', price: '$35', text: 'Three loaves and buns.', points: ['3 loaves', '4 buns'], highlight: true, badge: 'Join', link: 'https://shop.moon.test/family' },
        { title: 'Office', price: '$60', points: ['Delivered Fridays'], link: 'tel:+15550100' },
      ] },
      { type: 'faq', title: 'Questions', items: items([
        ['Do you bake gluten-free?', 'Not yet: our kitchen is full of flour.'],
        ['Can I freeze the bread?', 'Yes, sliced, for up to a month.'],
      ]) },
      { type: 'testimonials', title: 'Neighbours say', items: [
        { text: 'The rye is the best on the coast.', author: 'Ana P.', role: 'Regular since 2019' },
        { text: 'My kids fight over the buns.', author: 'Tom R.', role: 'Dad of three' },
      ] },
      { type: 'about', id: 'story', title: 'Our story', text: 'Three generations, one starter.', items: [{ text: 'Grandma Ilse brought the starter from Hamburg in 1961.' }], cta_text: 'Visit us', cta_link: '#contact' },
      { type: 'cta', title: 'Saturday loaves sell out', subtitle: 'Order by Thursday to be sure of yours.', cta_text: 'Order now', cta_link: '#shop' },
      { type: 'contact', id: 'contact', title: 'Say hello', items: [
        { title: 'Email us', link: 'mailto:hi@moon.test', icon: '✉️', highlight: true },
        { title: 'Call', link: 'tel:+15550100', icon: '📞' },
      ] },
    ],
    footer: { text: 'Harbour Street 4 · open Tue–Sun 7–14', links: [{ title: 'Instagram', link: 'https://instagram.test/moon' }, { title: 'Top', link: '#top' }] },
  };
}

// Renders `spec` with the program's renderer; gives the file: address of its index.html.
function render(spec) {
  const file = path.join(home, spec.project + '.json');
  fs.writeFileSync(file, JSON.stringify(spec));
  const r = spawnSync(path.join(buildDir, 'tests', 'render_site'), [file], {
    env: { ...process.env, TAVRIN_HOME: path.join(home, 'data'), HOME: home },
    encoding: 'utf8',
  });
  assert.equal(r.status, 0, r.stderr);
  return pathToFileURL(r.stdout.split('\n')[0]).href;
}

// A page at `width` × `height` on `url`; records the hosts it asks for.
async function open(t, url, { width = 1280, height = 900, reducedMotion = 'no-preference' } = {}) {
  const page = await browser.context.newPage();
  const hosts = new Set();
  const errors = [];
  page.on('request', (req) => {
    const u = new URL(req.url());
    if (u.protocol !== 'file:' && u.protocol !== 'data:') hosts.add(u.host);
  });
  page.on('pageerror', (e) => errors.push(String(e)));
  t.after(async () => {
    await page.close();
    if (errors.length) throw new Error('page errors: ' + errors.join('; '));
  });
  await page.setViewportSize({ width, height });
  await page.emulateMedia({ reducedMotion });
  await page.goto(url, { waitUntil: 'domcontentloaded' });
  return { page, hosts };
}

for (const theme of themes) {
  test(`the ${theme} theme at desktop and phone widths`, async (t) => {
    const url = render(richSpec(theme));
    for (const [width, height] of [[1280, 900], [390, 844]]) {
      const { page, hosts } = await open(t, url, { width, height });
      await page.waitForTimeout(1500);
      // Everything shown at rest for the whole-page picture.
      await page.evaluate(() => document.querySelectorAll('.rv').forEach((el) => el.classList.add('in')));
      await page.waitForTimeout(1000);
      // Still frames: endless background motion keeps the page repainting while it is captured.
      await screenshot(page, `site-${theme}-${width}`, { fullPage: true, animations: 'disabled' });
      for (const h of hosts) assert.ok(['fonts.googleapis.com', 'fonts.gstatic.com'].includes(h), h);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `no sideways scrolling (${overflow}px)`);
    }
  });
}

test('the headline splits into delayed letters', async (t) => {
  const { page } = await open(t, render(richSpec('aurora')));
  const { letters, first, text } = await page.evaluate(() => {
    const chs = document.querySelectorAll('h1.split .ch');
    return { letters: chs.length, first: chs[0].style.animationDelay, text: document.querySelector('h1').textContent };
  });
  assert.equal(letters, Array.from('Warm bread at dawn'.replace(/\s/g, '')).length);
  assert.equal(text, 'Warm bread at dawn');
  assert.equal(first, '0.15s');
});

test('reduced motion: no letters, every reveal shown, nothing animates', async (t) => {
  const { page } = await open(t, render(richSpec('neon')), { reducedMotion: 'reduce' });
  await page.waitForTimeout(300);
  const r = await page.evaluate(() => ({
    letters: document.querySelectorAll('.ch').length,
    hidden: Array.from(document.querySelectorAll('.rv')).filter((el) => getComputedStyle(el).opacity !== '1').length,
    animations: document.getAnimations().length,
    always: Array.from(document.querySelectorAll('[data-to]')).map((el) => el.textContent),
  }));
  assert.equal(r.letters, 0);
  assert.equal(r.hidden, 0);
  assert.equal(r.animations, 0);
  assert.deepEqual(r.always, ['12,000+', '4.9', 'Always']);
});

test('stats count up to their written value', async (t) => {
  const { page } = await open(t, render(richSpec('ocean')));
  await page.locator('.stats').scrollIntoViewIfNeeded();
  const values = () => page.evaluate(() => Array.from(document.querySelectorAll('[data-to]')).map((el) => el.textContent));
  await waitUntil(async () => (await values())[0] === '12,000+' && (await values())[1] === '4.9', 5000);
  assert.deepEqual(await values(), ['12,000+', '4.9', 'Always']);
});

test('layout: marquee, feature grid, menu, grain and pricing', async (t) => {
  const street = render(richSpec('street'));
  const { page } = await open(t, street);
  assert.equal(await page.locator('.marquee .track span').count(), 12);
  const spans = () => page.evaluate(() => {
    const cards = document.querySelectorAll('.grid3 .card');
    return [cards[0].getBoundingClientRect().width, cards[1].getBoundingClientRect().width];
  });
  let [big, small] = await spans();
  assert.ok(big > small * 1.8, `first card spans two columns at 1280 (${big} vs ${small})`);
  assert.equal(await page.locator('.menu').isVisible(), false);
  assert.equal(await page.evaluate(() => getComputedStyle(document.body, '::after').opacity), '0.09');
  const tier = page.locator('.tier').nth(0).locator('a.btn');
  assert.equal(await tier.getAttribute('href'), '#');
  assert.equal(await tier.textContent(), 'Choose');

  await page.setViewportSize({ width: 900, height: 900 });
  [big, small] = await spans();
  assert.ok(Math.abs(big - small) < 1, `one column each at 900 (${big} vs ${small})`);
  assert.equal(await page.locator('.menu').isVisible(), true);
  await page.locator('.menu').click();
  assert.equal(await page.locator('.nav .links').isVisible(), true);

  const pop = await open(t, render(richSpec('pop')));
  assert.equal(await pop.page.evaluate(() => getComputedStyle(document.body, '::after').opacity), '0');
});
