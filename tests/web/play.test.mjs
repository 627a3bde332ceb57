// Playing in a real browser: the page takes a paddle and moves it with the
// mouse, a finger or the arrow keys, through a real websockify in front of
// the real server's paddle-control port; what the server made of it is read
// from the feed (a real nats-server). The pace of the command lines is
// checked against a listener of the test's own behind another websockify.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  Broker, Eventually, FeedWatcher, FieldPlace, LaunchBrowser, ScratchDir, Sleep, StartBridge,
  StartServer, Stop,
} from './support.mjs';

const webDir = process.env.PADDLEBALL_WEB_DIR;
// Where the first test leaves a picture of the page in play, when asked
// (the README's).
const shotFile = process.env.PADDLEBALL_WEB_SCREENSHOT;
let dir, broker, server, bridge, browser, feed;

before(async () => {
  assert.ok(webDir, 'PADDLEBALL_WEB_DIR names the built page');
  dir = ScratchDir('play');
  broker = await Broker.Start(dir);
  feed = await FeedWatcher.Start(broker);
  server = await StartServer(broker.publisherUrl, { log: path.join(dir, 'server.log') });
  bridge = await StartBridge(webDir, { log: path.join(dir, 'websockify.log') });
  browser = await LaunchBrowser();
});

after(async () => {
  feed?.Stop();
  await browser?.close();
  if (bridge) await Stop(bridge);
  if (server) await Stop(server);
  if (broker) await broker.Stop();
});

async function OpenPage({ play = bridge.url, ...options } = {}) {
  const context = await browser.newContext({
    viewport: { width: 700, height: 820 }, deviceScaleFactor: 1, ...options,
  });
  const page = await context.newPage();
  page.problems = [];
  page.on('pageerror', (e) => page.problems.push(e.message));
  await page.goto(bridge.pageUrl({ mqtt: broker.wsUrl, play }));
  await page.waitForFunction(() => document.getElementById('status').dataset.state === 'live');
  return page;
}

function Playing(page) {
  return page.evaluate(() => {
    const p = document.getElementById('playing');
    return { paddle: p.dataset.paddle, bridge: p.dataset.bridge, text: p.textContent };
  });
}

async function WaitBridgeOpen(page, paddle) {
  const open = await Eventually(async () => {
    const p = await Playing(page);
    return p.paddle === paddle && p.bridge === 'open';
  }, 10000);
  assert.equal(open, true, `the page plays ${paddle} over an open bridge`);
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
  const playing = await Playing(page);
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
  assert.equal((await Playing(page)).paddle, '');
  await page.click('#play-green');
  await WaitBridgeOpen(page, 'green');
  assert.match((await Playing(page)).text, /green paddle/);
  await page.click('#play-red');
  await WaitBridgeOpen(page, 'red');
  assert.match((await Playing(page)).text, /red paddle/);
  assert.equal(await page.getAttribute('#play-green', 'aria-pressed'), 'false');

  await page.click('#play-red');
  assert.equal(await Eventually(async () => (await Playing(page)).paddle === '', 3000), true);
  assert.doesNotMatch((await Playing(page)).text, /You play/);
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

// A stand-in for the paddle-control port that notes when each line came and
// answers it (or not).
async function LineListener({ answer }) {
  const lines = [];
  const sockets = [];
  const listener = net.createServer((socket) => {
    sockets.push(socket);
    let input = '';
    socket.setEncoding('latin1');
    socket.on('data', (chunk) => {
      input += chunk;
      let end;
      while ((end = input.indexOf('\n')) >= 0) {
        lines.push({ at: Date.now(), text: input.slice(0, end) });
        input = input.slice(end + 1);
        if (answer) socket.write('176;200\r\n');
      }
    });
    socket.on('error', () => {});
  });
  listener.listen(0, '127.0.0.1');
  await once(listener, 'listening');
  return {
    port: listener.address().port,
    lines,
    close() {
      for (const s of sockets) s.destroy();
      listener.close();
    },
  };
}

// Sweeps the mouse over the field for about `ms`, one move every 5 ms;
// the last point's paddle corner. The field is fitted to the room the page
// leaves it, which changes as the status texts do (the first round trip
// shown, say), so the last point is moved to once more where the field is
// when the sweep ends.
async function Sweep(page, ms) {
  let place = await FieldPlace(page);
  const end = Date.now() + ms;
  let x = 20, y = 100;
  while (Date.now() < end) {
    x = 20 + ((x + 7) % 300);
    y = 100 + ((y + 3) % 350);
    await page.mouse.move(place.left + x * place.scale, place.top + y * place.scale);
    await Sleep(5);
  }
  place = await FieldPlace(page);
  await page.mouse.move(place.left + x * place.scale, place.top + y * place.scale);
  return { x: x - 15, y: y - 15 };
}

for (const { name, answer, check } of [
  {
    name: 'at most 30 command lines a second, the newest position last, every reply read',
    answer: true,
    check(lines, last) {
      assert.ok(lines.length > 20, `many lines came: ${lines.length}`);
      for (let i = 0; i + 30 < lines.length; ++i) {
        assert.ok(lines[i + 30].at - lines[i].at >= 1000 - 15,
                  `31 lines within ${lines[i + 30].at - lines[i].at} ms`);
      }
      assert.equal(lines[lines.length - 1].text.replace(/\r$/, ''), `1${last.x};${last.y}`);
    },
  },
  {
    name: 'a server that does not answer gets no more than a few lines',
    answer: false,
    check(lines) {
      assert.ok(lines.length >= 1 && lines.length <= 3, `${lines.length} lines`);
    },
  },
]) {
  test(name, async () => {
    const target = await LineListener({ answer });
    const side = await StartBridge(webDir, { target: target.port, log: path.join(dir, 'side.log') });
    try {
      const page = await OpenPage({ play: side.url });
      await page.click('#play-red');
      await WaitBridgeOpen(page, 'red');
      const last = await Sweep(page, 2500);
      // The newest position goes out after the pause, once the reply to the
      // line before it is in: on a busy machine that may take a while, so
      // an answering server is given up to 5 s for it. A server that does
      // not answer is watched a little longer than the pause.
      const newest = `1${last.x};${last.y}`;
      if (answer) {
        await Eventually(
            () => target.lines.length > 0 &&
                target.lines[target.lines.length - 1].text.replace(/\r$/, '') === newest,
            5000);
      } else {
        await Sleep(300);
      }
      check(target.lines, last);
      await page.context().close();
    } finally {
      target.close();
      await Stop(side);
    }
  });
}
