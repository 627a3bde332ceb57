// Playing in a real browser: the page takes a paddle and moves it with the
// mouse, a finger or the arrow keys, through a real websockify in front of
// the real server's paddle-control port; what the server made of it is read
// from the feed (a real nats-server). The pace of the command lines is
// checked in pace.test.mjs, against a listener of the test's own.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';

import {
  Eventually, FieldPlace, PagePlaying, Sleep, StartGame, StopGame, WaitBridgeOpen, WaitStatus,
} from './support.mjs';

// Where the first test leaves a picture of the page in play, when asked
// (the README's).
const shotFile = process.env.PADDLEBALL_WEB_SCREENSHOT;
let game, broker, bridge, browser, feed;

before(async () => {
  game = await StartGame('play', { feed: true });
  ({ broker, bridge, browser, feed } = game);
});

after(async () => {
  if (game) await StopGame(game);
});

async function OpenPage({ play = bridge.url, ...options } = {}) {
  const context = await browser.newContext({
    viewport: { width: 700, height: 820 }, deviceScaleFactor: 1, ...options,
  });
  const page = await context.newPage();
  page.problems = [];
  page.on('pageerror', (e) => page.problems.push(e.message));
  await page.goto(bridge.pageUrl({ mqtt: broker.wsUrl, play }));
  await WaitStatus(page, 'live', 30000);
  return page;
}

// The point (x, y) of the field in logical units, on the page.
async function PagePoint(page, x, y) {
  const place = await FieldPlace(page);
  return { x: place.left + x * place.scale, y: place.top + y * place.scale };
}

// The newest state in which `paddle`'s corner is at `at`, waiting up to `ms`.
function FeedShows(paddle, at, ms) {
  return feed.Await((s) => s[paddle].x === at.x && s[paddle].y === at.y, ms);
}

test('the red paddle follows the mouse, and the arrow keys move it by 10', async () => {
  const page = await OpenPage();
  await page.click('#play-red');
  await WaitBridgeOpen(page, 'red');
  const playing = await PagePlaying(page);
  assert.match(playing.text, /red paddle/);
  assert.equal(await page.getAttribute('#play-red', 'aria-pressed'), 'true');
  assert.equal(await page.getAttribute('#play-green', 'aria-pressed'), 'false');

  // The centre to (100, 300): the corner to (85, 285).
  const point = await PagePoint(page, 100, 300);
  feed.states.length = 0;
  const moved = Date.now();
  await page.mouse.move(point.x, point.y);
  const state = await FeedShows('red', { x: 85, y: 285 }, 1000);
  assert.ok(state, `the feed shows the red paddle at (85, 285) within 1 s: ${JSON.stringify(feed.newest)}`);
  assert.ok(Date.now() - moved <= 1500);
  // The line goes to the window's edit field by way of its main thread, so
  // it may come a state later than the move.
  assert.ok(await feed.Await((s) => s.line === '185;285', 1000),
            `the server read the page's command line: ${JSON.stringify(feed.newest)}`);
  // The server's replies came back and were read.
  // An empty text is an answer to Eventually, so the probe waits for the
  // figure itself.
  const roundTrip = async () => {
    const text = await page.textContent('#round-trip');
    return /Round trip: \d+ ms/.test(text) && text;
  };
  assert.match(await Eventually(roundTrip, 10000) || '', /Round trip: \d+ ms/);

  for (const [key, at] of [['ArrowRight', { x: 95, y: 285 }], ['ArrowDown', { x: 95, y: 295 }],
                           ['ArrowLeft', { x: 85, y: 295 }], ['ArrowUp', { x: 85, y: 285 }]]) {
    feed.states.length = 0;
    await page.keyboard.press(key);
    assert.ok(await FeedShows('red', at, 1000), `${key}: the red paddle at ${JSON.stringify(at)}`);
  }
  if (shotFile) {
    await page.waitForFunction(() => document.getElementById('red').querySelector('rect').getAttribute('x') === '85');
    fs.writeFileSync(shotFile, await page.screenshot());
  }
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('the page says which paddle it plays, and gives it up', async () => {
  const page = await OpenPage();
  assert.equal((await PagePlaying(page)).paddle, '');
  await page.click('#play-green');
  await WaitBridgeOpen(page, 'green');
  assert.match((await PagePlaying(page)).text, /green paddle/);
  await page.click('#play-red');
  await WaitBridgeOpen(page, 'red');
  assert.match((await PagePlaying(page)).text, /red paddle/);
  assert.equal(await page.getAttribute('#play-green', 'aria-pressed'), 'false');

  await page.click('#play-red');
  assert.equal(await Eventually(async () => (await PagePlaying(page)).paddle === '', 3000), true);
  assert.doesNotMatch((await PagePlaying(page)).text, /You play/);
  // Watching again: the mouse moves nothing.
  const before = feed.newest.red;
  const point = await PagePoint(page, 250, 400);
  await page.mouse.move(point.x, point.y);
  await Sleep(500);
  assert.deepEqual(feed.newest.red, before);
  await page.context().close();
});

test('on a phone a finger moves the paddle, and the field fits the screen', async () => {
  const page = await OpenPage({
    viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, isMobile: true, hasTouch: true,
  });
  const place = await FieldPlace(page);
  assert.ok(place.left >= 0 && place.left + place.width <= 390 + 0.5, JSON.stringify(place));
  assert.ok(place.top >= 0 && place.top + place.height <= 844, JSON.stringify(place));
  for (const id of ['#play-red', '#play-green']) {
    const box = await page.locator(id).boundingBox();
    assert.ok(box.y + box.height <= 844 && box.height >= 44, `${id} is within reach: ${JSON.stringify(box)}`);
  }
  await page.tap('#play-green');
  await WaitBridgeOpen(page, 'green');
  const point = await PagePoint(page, 200, 250);
  feed.states.length = 0;
  await page.touchscreen.tap(point.x, point.y);
  assert.ok(await FeedShows('green', { x: 185, y: 235 }, 1000),
            `the green paddle at (185, 235): ${JSON.stringify(feed.newest)}`);
  await page.context().close();
});

test('keyboard alone: Tab to a paddle, Enter takes it, the arrow keys move it', async () => {
  const page = await OpenPage();
  const start = feed.newest.green;
  // Tab until the green button has the focus.
  const focused = await Eventually(async () => {
    await page.keyboard.press('Tab');
    return page.evaluate(() => document.activeElement && document.activeElement.id === 'play-green');
  }, 5000, 0);
  assert.equal(focused, true, 'the green button takes the focus by Tab');
  await page.keyboard.press('Enter');
  await WaitBridgeOpen(page, 'green');
  feed.states.length = 0;
  await page.keyboard.press('ArrowLeft');
  assert.ok(await FeedShows('green', { x: start.x - 10, y: start.y }, 1000),
            `from ${JSON.stringify(start)} 10 to the left: ${JSON.stringify(feed.newest)}`);
  await page.context().close();
});
