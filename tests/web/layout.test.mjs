// The page as a person sees it, in a real Chromium at a desktop's window
// (1280x800), a phone held upright (390x844) and turned (844x390), against
// the real server, nats-server and websockify: the field as large as the
// viewport allows, each counter's value readable, the captions there, a
// paddle given up without a console error, and the end of the game shown
// over the field once the server has ended, and still when the broker goes.
//
// PADDLEBALL_WEB_LAYOUT_SHOTS=DIR leaves a screenshot of each viewport in
// DIR, playing and ended, for a look.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  Eventually, FieldPlace, Sleep, StartGame, Stop, StopGame, WaitBridgeOpen, WaitStatus,
} from './support.mjs';

const shotDir = process.env.PADDLEBALL_WEB_LAYOUT_SHOTS;
let game, broker, server, bridge, browser, player;

const kViewports = [
  { name: 'desktop', viewport: { width: 1280, height: 800 }, deviceScaleFactor: 1 },
  { name: 'phone upright', viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, isMobile: true, hasTouch: true },
  { name: 'phone turned', viewport: { width: 844, height: 390 }, deviceScaleFactor: 3, isMobile: true, hasTouch: true },
];

before(async () => {
  game = await StartGame('layout', { player: true });
  ({ broker, server, bridge, browser, player } = game);
});

after(async () => {
  if (game) await StopGame(game);
});

async function OpenPage({ name, ...options }) {
  const context = await browser.newContext(options);
  const page = await context.newPage();
  page.viewportName = name;
  page.problems = [];
  page.on('pageerror', (e) => page.problems.push(e.message));
  page.on('console', (m) => {
    if (m.type() === 'error') page.problems.push(m.text());
  });
  await page.goto(bridge.pageUrl({ mqtt: broker.wsUrl, play: bridge.url }));
  await WaitStatus(page, 'live', 30000);
  return page;
}

async function Shot(page, what) {
  if (!shotDir) return;
  fs.mkdirSync(shotDir, { recursive: true });
  fs.writeFileSync(path.join(shotDir, `${page.viewportName.replace(/ /g, '-')}-${what}.png`),
                   await page.screenshot());
}

// The height in CSS pixels of the text of each element `selector` matches
// that is on screen, with its text.
function TextHeights(page, selector) {
  return page.evaluate((selector) => [...document.querySelectorAll(selector)].map((e) => {
    const box = e.getBoundingClientRect();
    const style = getComputedStyle(e);
    const shown = box.width > 0 && box.height > 0 && style.visibility !== 'hidden' &&
                  box.bottom <= innerHeight && box.right <= innerWidth;
    // An SVG text's size is its font size times the field's scale.
    return { text: e.textContent.trim(), height: shown ? box.height : 0,
             font: parseFloat(style.fontSize), lang: e.closest('[lang]')?.getAttribute('lang') };
  }), selector);
}

for (const options of kViewports) {
  const { width, height } = options.viewport;
  test(`${options.name} (${width}x${height}): a large field, a readable score, captions`, async () => {
    await player.Send('1120;200');
    const page = await OpenPage(options);
    await Eventually(async () => (await page.textContent('#line')) === '1120;200', 5000);

    // The field fills at least 75 % of the viewport along the side that
    // limits it, and lies wholly inside it.
    const place = await FieldPlace(page);
    const limitedByWidth = width / 363 < height / 480;
    const share = limitedByWidth ? place.width / width : place.height / height;
    assert.ok(share >= 0.75, `the field spans ${(share * 100).toFixed(1)} % of the viewport's ${limitedByWidth ? 'width' : 'height'}: ${JSON.stringify(place)}`);
    assert.ok(place.left >= 0 && place.top >= 0 && place.left + place.width <= width + 0.5 &&
              place.top + place.height <= height + 0.5, `the field is on screen: ${JSON.stringify(place)}`);

    // Each counter's value is text at least 14 px high somewhere on screen
    // (in the field when the field is large enough, else beside it), the
    // same value in both places, the Russian words marked as such.
    for (const [paddle, field, score, word] of [['red', '#red-hits', '#score-red', 'красный'],
                                                 ['green', '#green-hits', '#score-green', 'зеленый']]) {
      const [inField] = await TextHeights(page, field);
      const [beside] = await TextHeights(page, score);
      assert.equal(beside.text, inField.text, `${paddle}: the scoreboard shows the field's value`);
      assert.ok(inField.text === word || /^\d+$/.test(inField.text), inField.text);
      assert.equal(inField.lang, 'ru');
      assert.equal(beside.lang, 'ru');
      assert.ok(Math.max(inField.height, beside.height) >= 14,
                `${paddle}'s value is readable: ${JSON.stringify({ inField, beside })}`);
      assert.ok(beside.height >= 14, `${paddle}'s value beside the field: ${JSON.stringify(beside)}`);
    }
    assert.equal(await page.textContent('#score-line'), '1120;200');

    // The captions, outside the field and on screen.
    const captions = await TextHeights(page, '#scoreboard .caption');
    assert.deepEqual(captions.map((c) => c.text),
                     ['Red hits', 'Last command line', 'Green hits']);
    for (const c of captions) assert.ok(c.height > 0, `caption on screen: ${JSON.stringify(c)}`);
    assert.equal(await page.locator('#field .caption').count(), 0);

    // The controls on screen, large enough for a finger, and the round trip
    // readable once a move has been answered.
    const press = (id) => (options.hasTouch ? page.tap(id) : page.click(id));
    await press('#play-red');
    await Eventually(async () => (await page.getAttribute('#playing', 'data-bridge')) === 'open', 10000);
    const at = await FieldPlace(page);
    const [x, y] = [at.left + 150 * at.scale, at.top + 300 * at.scale];
    if (options.hasTouch) await page.touchscreen.tap(x, y);
    else await page.mouse.move(x, y);
    const answered = await Eventually(
        async () => /^Round trip: \d+ ms$/.test(await page.textContent('#round-trip')), 10000);
    assert.equal(answered, true, `the round trip: ${await page.textContent('#round-trip')}`);
    for (const id of ['#play-red', '#play-green', '#round-trip']) {
      const box = await page.locator(id).boundingBox();
      assert.ok(box.y + box.height <= height && box.x + box.width <= width, `${id} on screen: ${JSON.stringify(box)}`);
    }
    const [trip] = await TextHeights(page, '#round-trip');
    assert.ok(trip.font >= 14, `the round trip readable: ${JSON.stringify(trip)}`);
    await Shot(page, 'playing');

    // Giving the paddle up closes the bridge cleanly: no console error.
    await press('#play-red');
    await Eventually(async () => (await page.getAttribute('#playing', 'data-bridge')) === 'closed', 5000);
    await Sleep(500);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
}

// The field keeps its place and size while a person plays: the texts that
// come with playing (what the page plays, the round trip, the command line
// in the scoreboard) take no room from it. A window taller than wide too,
// where the field is as tall as the room above and below it allows.
const kSteadyViewports = [
  kViewports[0],
  { name: 'tall window', viewport: { width: 900, height: 1100 }, deviceScaleFactor: 1 },
  kViewports[1],
];

for (const options of kSteadyViewports) {
  const { width, height } = options.viewport;
  test(`${options.name} (${width}x${height}): the field stays where it is from the first move on`, async () => {
    // An empty line, as a fresh server has: the scoreboard's line is empty
    // until the page's own first move.
    await player.Send('');
    const page = await OpenPage(options);
    assert.equal(await Eventually(async () => (await page.textContent('#score-line')) === '', 5000), true,
                 `the line is empty: ${JSON.stringify(await page.textContent('#score-line'))}`);
    const box = async () => {
      const { left, top, width, height } = await FieldPlace(page);
      return { left, top, width, height };
    };
    const start = await box();
    const same = async (when) => {
      const now = await box();
      for (const side of ['left', 'top', 'width', 'height']) {
        assert.ok(Math.abs(now[side] - start[side]) <= 1,
                  `${when}: the field's ${side} is ${now[side]}, not ${start[side]} as before the first move: ${JSON.stringify({ before: start, now })}`);
      }
    };

    const press = (id) => (options.hasTouch ? page.tap(id) : page.click(id));
    await press('#play-red');
    await WaitBridgeOpen(page, 'red');
    await same('playing red');
    // Ten moves of the paddle's centre, by the mouse or a finger: after the
    // first, its round trip and its line in the scoreboard are waited for.
    const scale = start.width / 363;
    const centres = [...Array(10).keys()].map((i) => ({ x: 100 + 20 * i, y: 300 - 15 * i }));
    for (const [i, { x, y }] of centres.entries()) {
      const at = [start.left + x * scale, start.top + y * scale];
      if (options.hasTouch) await page.touchscreen.tap(...at);
      else await page.mouse.move(...at);
      if (i > 0) continue;
      const shown = await Eventually(
          async () => /^Round trip: \d+ ms$/.test(await page.textContent('#round-trip')) &&
                      (await page.textContent('#score-line')) !== '', 10000);
      assert.equal(shown, true, `the round trip and the line show: ${JSON.stringify(
          [await page.textContent('#round-trip'), await page.textContent('#score-line')])}`);
      await same('the round trip shown');
    }
    const last = centres[centres.length - 1];
    const line = `1${last.x - 15};${last.y - 15}`;
    assert.equal(await Eventually(async () => (await page.textContent('#score-line')) === line, 10000), true,
                 `the last move's line ${line} shows: ${await page.textContent('#score-line')}`);
    await same('ten moves');
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
}

test('the end shows over the field at every viewport, and stays when the broker goes', async () => {
  // The three pages are opened, and later looked at, side by side.
  const pages = await Promise.all(kViewports.map((options) => OpenPage(options)));
  for (const page of pages) assert.equal(await page.isHidden('#ended'), true, 'no end while live');

  assert.equal((await Stop(server)).code, 0);
  const ended = async (page) => {
    const status = await page.evaluate(() => document.getElementById('status').dataset.state);
    if (status !== 'ended' || !(await page.isVisible('#ended'))) return false;
    // The overlay lies over the field.
    const field = await page.locator('#field').boundingBox();
    const card = await page.locator('#ended .ended-card').boundingBox();
    return card.x >= field.x && card.y >= field.y && card.x + card.width <= field.x + field.width &&
           card.y + card.height <= field.y + field.height;
  };
  for (const page of pages) {
    assert.equal(await Eventually(() => ended(page), 10000), true,
                 `${page.viewportName}: the end shows: ${await page.textContent('#status')}, overlay ${JSON.stringify(await page.locator('#ended .ended-card').boundingBox())} over ${JSON.stringify(await page.locator('#field').boundingBox())}`);
    assert.match(await page.textContent('#ended'), /The server has ended\./);
    assert.match(await page.textContent('#ended-score'), /^Final score: red \d+, green \d+$/);
    await Shot(page, 'ended');
  }

  await broker.Stop();
  await Eventually(async () => /feed is gone/.test(await pages[0].textContent('#status')), 10000);
  for (let i = 0; i < 10; ++i) {
    const still = await Promise.all(pages.map((page) => ended(page)));
    pages.forEach((page, k) => assert.equal(still[k], true, `${page.viewportName}: still ended`));
    await Sleep(300);
  }
  for (const page of pages) await page.context().close();
});
