// Watching in a real browser: the page on the feed of a real server through
// a real nats-server, served by a real websockify, all on loopback. The
// shapes are checked on screenshots by where their colours lie.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { Crop, DecodePng, PatchBox, PixelBox } from './images.mjs';
import {
  Colour, Eventually, FieldPlace, PageStatus, Sleep, StartGame, Stop, StopGame, WaitStatus,
} from './support.mjs';

let game, broker, server, bridge, browser, feed, player, viewer;

before(async () => {
  game = await StartGame('watch', { feed: true, player: true, viewer: true });
  ({ broker, server, bridge, browser, feed, player, viewer } = game);
});

after(async () => {
  if (game) await StopGame(game);
});

async function OpenPage(viewport = { width: 700, height: 820 }) {
  const page = await NewPage(viewport);
  await page.goto(bridge.pageUrl({ mqtt: broker.wsUrl, play: bridge.url }));
  return page;
}

// A new tab, not yet on the page: what takes a busy machine seconds.
async function NewPage(viewport = { width: 700, height: 820 }) {
  const context = await browser.newContext({ viewport, deviceScaleFactor: 1 });
  // Counts the animation frames the page asks for, and notes when the
  // field shows each state and the status changes (by Date.now(), which is
  // this process's clock too): `drawn` holds the state's seq and the
  // shapes' corners as drawn, `statuses` each status as it came.
  await context.addInitScript(() => {
    window.framesAsked = 0;
    const ask = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (callback) => {
      window.framesAsked += 1;
      return ask(callback);
    };
    window.drawn = [];
    window.statuses = [];
    document.addEventListener('DOMContentLoaded', () => {
      // The page's modules have run by now: its feed is connecting.
      window.loadedAt = Date.now();
      const $ = (id) => document.getElementById(id);
      const corner = (id) => {
        const box = $(id).querySelector('.outline');
        const n = (name) => Number(box.getAttribute(name));
        return box.tagName === 'ellipse' ? { x: n('cx') - n('rx'), y: n('cy') - n('ry') }
                                         : { x: n('x'), y: n('y') };
      };
      const field = $('field');
      new MutationObserver(() => window.drawn.push({
        seq: Number(field.dataset.seq), at: Date.now(),
        red: corner('red'), green: corner('green'), ball: corner('ball'),
      })).observe(field, { attributes: true, attributeFilter: ['data-seq'] });
      const status = $('status');
      new MutationObserver(() => {
        const state = status.dataset.state;
        if (window.statuses[window.statuses.length - 1]?.state !== state) {
          window.statuses.push({ state, at: Date.now() });
        }
      }).observe(status, { attributes: true, attributeFilter: ['data-state'] });
    });
  });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  page.problems = problems;
  return page;
}

function Status(page) {
  return page.evaluate(() => document.getElementById('status').dataset.state);
}

// Where the shapes' fill colours lie on a screenshot of the page, in
// logical units of the field: { red, green, ball } as the boxes' centres
// and sizes. Only the playfield under the counter panel is looked at, where
// nothing else has those colours.
async function ShapesOnScreen(page) {
  const place = await FieldPlace(page);
  const shot = DecodePng(await page.screenshot());
  const s = place.scale;
  const field = Crop(shot, {
    left: Math.round(place.left), top: Math.round(place.top),
    right: Math.round(place.left + place.width), bottom: Math.round(place.top + place.height),
  });
  const below = { left: 0, top: Math.ceil(89 * s) + 1, right: field.width, bottom: field.height };
  // The ball's fill by its patch: an outline's antialiased edge can give
  // a stray pixel of its colour.
  const shape = (colour) => {
    const box = (colour === Colour.ball ? PatchBox : PixelBox)(field, colour, below);
    if (!box) return null;
    return {
      cx: (box.left + box.right) / 2 / s, cy: (box.top + box.bottom) / 2 / s,
      width: (box.right - box.left) / s, height: (box.bottom - box.top) / s,
    };
  };
  return { scale: s, red: shape(Colour.crimson), green: shape(Colour.green), ball: shape(Colour.ball) };
}

// Whether `seen` is a shape of `size` logical units whose box's top-left
// corner is `at`: its fill (all but the outline's unit) is centred where the
// box is, to a pixel, and as large as it, to two (antialiased edges).
function ShowsAt(seen, at, size, scale) {
  if (!seen) return false;
  const pixel = 1 / scale;
  const fill = size - 2;
  return Math.abs(seen.cx - (at.x + size / 2)) <= pixel &&
         Math.abs(seen.cy - (at.y + size / 2)) <= pixel &&
         Math.abs(seen.width - fill) <= 2 * pixel && Math.abs(seen.height - fill) <= 2 * pixel;
}

// When the page first showed both paddles at `red` and `green` from
// `since` on, by its own clock in the frame that drew them (so that the
// time the test takes to look is not counted), waiting up to `ms`; then,
// with the server stopped so that nothing changes meanwhile, a screenshot
// of the newest state: `shows` when it has the paddles there and the ball
// where the page drew it, where the server's state of that seq has it.
// `drawnAfter` is null when no such state came.
async function ShownWithin(page, { red, green }, since, ms) {
  const there = (d) => d.at >= since && d.red.x === red.x && d.red.y === red.y &&
                       d.green.x === green.x && d.green.y === green.y;
  const first = await Eventually(
      async () => (await page.evaluate(() => window.drawn)).find(there), ms);
  const drawnAfter = first ? first.at - since : null;
  process.kill(server.pid, 'SIGSTOP');
  try {
    // What was on its way when the server stopped is drawn as it comes;
    // then nothing changes.
    let newest;
    for (let quiet = 0, tries = 0; quiet < 3 && tries < 100; ++tries) {
      await Sleep(200);
      const drawn = await page.evaluate(() => window.drawn);
      const now = drawn[drawn.length - 1];
      quiet = now && newest && now.seq === newest.seq && now.at === newest.at ? quiet + 1 : 0;
      newest = now;
    }
    const seen = await ShapesOnScreen(page);
    const drawn = await page.evaluate(() => window.drawn);
    const drawnSince = drawn.filter((d) => d.at > newest.at);
    // The ball as the server published it in the state the page shows.
    const published = await feed.Await((s) => s.seq === newest.seq, 5000);
    // The positions the stream said from a second before `since` on: the
    // one it was saying then (which may have come long before, across a
    // stop of the server or a late tick) and those after it.
    const from = viewer.path.findLastIndex((p) => p.at <= since - 1000);
    const path = viewer.path.slice(Math.max(from, 0));
    // The ball-position stream, written at the lowest priority, can fall a
    // tick or more behind the feed on a busy machine (and says nothing
    // while the server is stopped): the balls the page drew meanwhile and
    // the positions the stream said then have one in common at least.
    const balls = drawn.filter((d) => d.at >= since - 1000).map((d) => d.ball);
    const streamed = path.some((p) => balls.some((b) => p.x === b.x && p.y === b.y));
    return {
      drawnAfter,
      shows: drawnSince.length === 0 && there(newest) && streamed && published !== undefined &&
             published.ball.x === newest.ball.x && published.ball.y === newest.ball.y &&
             ShowsAt(seen.red, red, 30, seen.scale) && ShowsAt(seen.green, green, 30, seen.scale) &&
             ShowsAt(seen.ball, newest.ball, 20, seen.scale),
      last: { seen, newest, published, drawnSince, balls, path },
    };
  } finally {
    process.kill(server.pid, 'SIGCONT');
  }
}

test('command lines on the paddle-control port show on the page within 1.5 s', async () => {
  const page = await OpenPage();
  await WaitStatus(page, 'live');
  const place = await FieldPlace(page);
  assert.ok(place.scale > 1.2, `the field fills the window (scale ${place.scale})`);

  // Two rounds, so that the second shows a change from a picture that
  // already had the paddles placed.
  for (const [red, green] of [[{ x: 40, y: 120 }, { x: 250, y: 380 }],
                              [{ x: 300, y: 400 }, { x: 20, y: 430 }]]) {
    const since = Date.now();
    await player.Send(`1${red.x};${red.y}`);
    const last = `2${green.x};${green.y}`;
    await player.Send(last);
    const shown = await ShownWithin(page, { red, green }, since, 10000);
    const what = `red ${JSON.stringify(red)}, green ${JSON.stringify(green)}: ${JSON.stringify(shown.last)}`;
    assert.ok(shown.drawnAfter !== null && shown.drawnAfter <= 1500,
              `not shown within 1.5 s but after ${shown.drawnAfter} ms: ${what}`);
    assert.ok(shown.shows, `the screenshot shows the state drawn: ${what}`);
    assert.equal(await page.textContent('#line'), last);
  }
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('the line is shown as text, whatever it holds', async () => {
  const page = await OpenPage();
  const line = '<img src=x onerror="document.title=1">&amp; "x" \\ 1e9;';
  await player.Send(line);
  assert.equal(await Eventually(async () => (await page.textContent('#line')) === line, 3000), true);
  assert.equal(await page.locator('#field img').count(), 0);
  // Screen readers find it, and the counters, in the playfield.
  const field = page.getByRole('group', { name: 'The playfield' });
  const text = async (name) => (await field.getByRole('group', { name }).textContent()).trim();
  assert.equal(await text('Last command line'), line);
  assert.match(await text("Red paddle's hits"), /^(красный|\d+)$/);
  assert.match(await text("Green paddle's hits"), /^(зеленый|\d+)$/);
  await page.context().close();
});

test('a late visitor sees the current state at once', async () => {
  const red = { x: 120, y: 200 }, green = { x: 200, y: 150 };
  await player.Send(`1${red.x};${red.y}`);
  await player.Send(`2${green.x};${green.y}`);
  assert.ok(await feed.Await((s) => s.red.x === red.x && s.green.y === green.y, 10000),
            `the feed shows the moves: ${JSON.stringify(feed.newest)}`);
  // The server stands still meanwhile (SIGSTOP): nothing is published while
  // the page comes, so what it draws is what the broker kept. The stop must
  // stay well short of the 7.5 s after which the broker takes the silent
  // server for dead and publishes its will, and a busy machine takes
  // seconds to open a tab and load a page: the visitor's tab is made
  // before, and has been on the page once, with a feed that cannot
  // connect, so that its files come from the browser's cache.
  const page = await NewPage();
  await page.goto(bridge.pageUrl({ mqtt: 'ws://127.0.0.1:1/mqtt', play: bridge.url }));
  process.kill(server.pid, 'SIGSTOP');
  const stopped = Date.now();
  try {
    // What was on its way as the server stopped reaches the subscriber
    // while the page comes.
    const settled = (async () => {
      for (let count = -1; count !== feed.states.length;) {
        count = feed.states.length;
        await Sleep(300);
      }
      return feed.newest;
    })();
    await page.goto(bridge.pageUrl({ mqtt: broker.wsUrl, play: bridge.url }));
    const kept = await settled;
    // From the page's start, not the browser's (a new tab on a busy
    // machine takes seconds).
    const drawn = await Eventually(() => page.evaluate(() => window.drawn[0] ?? null), 20000, 10);
    assert.ok(drawn, `the page draws a state; its status: ${JSON.stringify(await page.evaluate(() => window.statuses))}`);
    assert.equal(drawn.seq, kept.seq, 'the page draws the newest state, kept by the broker');
    const after = drawn.at - (await page.evaluate(() => window.loadedAt));
    assert.ok(after < 5000, `drawn ${after} ms after the page's scripts ran`);
    // While nothing arrives, nothing is drawn: no frame is asked for.
    await Sleep(300);
    const frames = await page.evaluate(() => window.framesAsked);
    await Sleep(1000);
    assert.equal(await page.evaluate(() => window.framesAsked), frames,
                 `no frame while the feed is quiet, ${Date.now() - stopped} ms into the stop; the statuses: ${JSON.stringify(await page.evaluate(() => window.statuses))}`);
  } finally {
    process.kill(server.pid, 'SIGCONT');
  }
  const seen = await ShapesOnScreen(page);
  assert.ok(ShowsAt(seen.red, red, 30, seen.scale), JSON.stringify(seen));
  assert.ok(ShowsAt(seen.green, green, 30, seen.scale), JSON.stringify(seen));
  assert.equal(await page.textContent('#line'), `2${green.x};${green.y}`);
  await page.context().close();
});

test('the page recovers from a broker restart, says when the server has ended, and keeps saying it when the broker goes', async () => {
  const page = await OpenPage();
  await WaitStatus(page, 'live');

  await broker.Stop();
  // The status tells the broker is out of reach.
  await WaitStatus(page, 'reconnecting');
  // And keeps telling it through the page's tries to reconnect.
  for (let i = 0; i < 10; ++i) {
    await Sleep(250);
    assert.equal(await Status(page), 'reconnecting');
  }
  await broker.Run();
  // The server publishes again once it is back, and the page follows it.
  const red = { x: 60, y: 300 };
  const live = await Eventually(async () => {
    await player.Send(`1${red.x};${red.y}`);
    const seen = await ShapesOnScreen(page);
    return (await Status(page)) === 'live' && ShowsAt(seen.red, red, 30, seen.scale);
  }, 20000, 200);
  assert.equal(live, true, `the page shows the game again after the broker came back: ${JSON.stringify(await PageStatus(page))}`);

  assert.equal((await Stop(server)).code, 0);
  // The status tells the server has ended.
  await WaitStatus(page, 'ended');
  assert.match(await page.textContent('#status'), /ended/);

  // Retained: a visitor who comes now still sees the last state, and that
  // the server has ended.
  const late = await OpenPage();
  await WaitStatus(late, 'ended');
  // The end's overlay put aside, the last picture shows.
  await late.click('#ended-dismiss');
  assert.equal(await late.isHidden('#ended'), true);
  const seen = await ShapesOnScreen(late);
  assert.ok(ShowsAt(seen.red, red, 30, seen.scale), JSON.stringify(seen));

  // The broker goes after the server: the end still stands on both pages,
  // through the tries to reach the broker again (a second apart).
  await broker.Stop();
  await Eventually(async () => /feed is gone/.test(await page.textContent('#status')), 10000);
  for (let i = 0; i < 20; ++i) {
    for (const p of [page, late]) {
      assert.equal(await Status(p), 'ended');
      assert.match(await p.textContent('#status'), /^The server has ended\./);
    }
    await Sleep(200);
  }
  await late.context().close();
  await page.context().close();
});
