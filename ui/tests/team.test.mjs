// The update and news box above the composer: its pure helpers, and the box in headless Chromium
// with GET /api/team answered from a fixture.
import test from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import * as T from '../pure/team.js';
import H from './harness.js';

test('file labels give the size in MB with one decimal', () => {
  for (const [name, size, want] of [
    ['guide.pdf', 100000, '⬇ guide.pdf (0.1 MB)'],
    ['big.zip', 1048576 * 12.34, '⬇ big.zip (12.3 MB)'],
    ['tiny', 1, '⬇ tiny (0.0 MB)'],
    ['none', undefined, '⬇ none (0.0 MB)'],
  ]) {
    assert.equal(T.fileLabel(name, size), want);
  }
  assert.equal(T.updateTitle('9.0.0'), 'Tavrin 9.0.0 is installed');
});

test('the seen list keeps the last 100 ids and survives bad storage', () => {
  let seen = [];
  for (let i = 0; i < 120; i++) seen = T.addSeen(seen, 'n' + i);
  assert.equal(seen.length, 100);
  assert.equal(seen[0], 'n20');
  assert.equal(seen[99], 'n119');
  seen = T.addSeen(seen, 'n50');
  assert.equal(seen.length, 100);
  assert.equal(seen[99], 'n50');
  assert.deepEqual(T.parseSeen('not json'), []);
  assert.deepEqual(T.parseSeen('{"a":1}'), []);
  assert.deepEqual(T.parseSeen(null), []);
  assert.deepEqual(T.parseSeen('["a",2]'), ['a', '2']);
});

test('at most two unseen news items are shown', () => {
  const news = [{ id: 'a' }, { id: 'b' }, { id: 'c' }, { id: 'd' }];
  assert.deepEqual(T.unseenNews(news, ['b']).map((n) => n.id), ['a', 'c']);
  assert.deepEqual(T.unseenNews(null, []), []);
  assert.deepEqual(T.unseenNews(news, ['a', 'b', 'c', 'd']), []);
});

const browser = H.useBrowser();

const TEAM = {
  news: [
    {
      id: 'n1',
      title: 'A guide for you',
      message: 'Line one\nLine two <img src=x onerror="window.__pwned=1">',
      files: [{ name: 'guide.pdf', fid: 'guidefile1', size: 100000, sha256: '', sig: '', url: '' }],
      at: 1,
    },
    { id: 'n2', title: 'Second', message: 'More news', files: [], at: 2 },
    { id: 'n3', title: 'Third', message: 'Waiting its turn', files: [], at: 3 },
  ],
  update_ready: { version: '9.0.0', notes: 'Faster replies.', name: 'tavrin', fid: 'rel-9_0_0', size: 5242880, sha256: '', sig: '', url: '' },
};

// The page with GET /api/team answered by `team()` and the team posts recorded (never passed on:
// the real restart would end the program under test).
async function openWithTeam(t, team) {
  const posts = [];
  const state = { team, fileAnswer: { status: 200, body: { saved: '/home/me/Downloads/Tavrin/guide.pdf' } } };
  const { page } = await H.openPage(t, browser, {
    settings: { setup_done: true },
    prepare: async (p) => {
      await p.route(/\/api\/team$/, (route) =>
        state.team
          ? route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(state.team) + '\n' })
          : route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"down"}\n' }));
      await p.route(/\/api\/team\/(restart|file)$/, (route) => {
        const req = route.request();
        posts.push({ path: new URL(req.url()).pathname, body: req.postData() });
        if (req.url().endsWith('/restart')) {
          return route.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":true}\n' });
        }
        const a = state.fileAnswer;
        return route.fulfill({ status: a.status, contentType: 'application/json', body: JSON.stringify(a.body) + '\n' });
      });
    },
  });
  await page.waitForSelector('#teambox .team-banner');
  return { page, posts, state };
}

const bannerTexts = (page) => page.$$eval('#teambox .team-banner', (els) => els.map((e) => e.innerText));

test('the box shows the installed update and the unseen news as text', async (t) => {
  const { page, posts } = await openWithTeam(t, TEAM);
  // The banners' lines are apart once the box is laid out.
  await page.waitForFunction(() => /\n/.test((document.querySelector('#teambox .team-banner') || {}).innerText || ''));
  const texts = await bannerTexts(page);
  assert.equal(texts.length, 3);
  assert.match(texts[0], /^Update\s+Tavrin 9\.0\.0 is installed\s+Faster replies\.\s+Restart to finish$/);
  assert.match(texts[1], /From Tavrin\s+A guide for you/);
  assert.match(texts[2], /Second/);
  assert.equal(await page.textContent('#teambox .team-news .tb-file'), '⬇ guide.pdf (0.1 MB)');
  // The unsigned message is text: its markup is shown, never run, and its line breaks kept.
  assert.equal(await page.textContent('#teambox .team-news .tb-text'), TEAM.news[0].message);
  assert.equal(await page.$$eval('#teambox img', (els) => els.length), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  const box = await page.$('#teambox');
  await box.screenshot({ path: path.join(H.buildDir, 'screenshots', 'team-box.png') });
  await H.screenshot(page, 'team-box-page');

  await page.click('#teambox .tb-restart');
  await page.waitForFunction(() => (document.querySelector('#toast') || {}).textContent === 'Restarting Tavrin…');
  await H.waitUntil(() => posts.some((p) => p.path === '/api/team/restart'));
});

test('closing a news banner hides it for good and shows the next one', async (t) => {
  const { page } = await openWithTeam(t, TEAM);
  await page.click('#teambox .team-news[data-id="n1"] .tb-close');
  let ids = await page.$$eval('#teambox .team-news', (els) => els.map((e) => e.dataset.id));
  assert.deepEqual(ids, ['n2', 'n3']);
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('tavrin.news'))), ['n1']);
  await page.reload();
  await page.waitForSelector('#teambox .team-banner');
  ids = await page.$$eval('#teambox .team-news', (els) => els.map((e) => e.dataset.id));
  assert.deepEqual(ids, ['n2', 'n3']);
});

test('a file button downloads, reports where it went, and recovers from a failure', async (t) => {
  const { page, posts, state } = await openWithTeam(t, TEAM);
  const btn = '#teambox .team-news[data-id="n1"] .tb-file';
  state.fileAnswer = { status: 400, body: { error: "download didn't match the signed file" } };
  await page.click(btn);
  await page.waitForFunction(() => (document.querySelector('#toast') || {}).textContent === "download didn't match the signed file");
  assert.equal(await page.textContent(btn), '⬇ guide.pdf (0.1 MB)');
  assert.equal(await page.$eval(btn, (b) => b.disabled), false);

  state.fileAnswer = { status: 200, body: { saved: '/home/me/Downloads/Tavrin/guide.pdf' } };
  await page.click(btn);
  await page.waitForFunction(() => (document.querySelector('#toast') || {}).textContent === 'Saved to /home/me/Downloads/Tavrin/guide.pdf');
  assert.equal(await page.textContent(btn), 'Saved ✓');
  const filePosts = posts.filter((p) => p.path === '/api/team/file').map((p) => JSON.parse(p.body));
  assert.deepEqual(filePosts, [{ News: 'n1', FID: 'guidefile1' }, { News: 'n1', FID: 'guidefile1' }]);
});

test('a failed read leaves the box as it was; an event redraws it', async (t) => {
  const { page, state } = await openWithTeam(t, TEAM);
  const before = await bannerTexts(page);
  state.team = null;
  await page.evaluate(() => renderTeam());
  assert.deepEqual(await bannerTexts(page), before);
  state.team = { news: null, update_ready: null };
  await page.evaluate(() => onEvent({ kind: 'news', data: [] }));
  await H.waitUntil(async () => (await bannerTexts(page)).length === 0);
});
