// The pace of the page's command lines: a paddle played in a real browser,
// through a real websockify, to a listener of the test's own in place of
// the paddle-control port that notes when each line came and answers it
// (or not). The page's feed is a real nats-server on free ports that no
// server publishes to, so the page stays connected and waiting for the
// game. Nothing here uses the fixed ports.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import net from 'node:net';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  Broker, Eventually, FieldPlace, LaunchBrowser, RemoveScratchDir, ScratchDir, Sleep, StartBridge,
  Stop, WaitBridgeOpen, WaitStatus,
} from './support.mjs';

const webDir = process.env.PADDLEBALL_WEB_DIR;
let dir, broker, browser;

before(async () => {
  assert.ok(webDir, 'PADDLEBALL_WEB_DIR names the built page');
  dir = ScratchDir('pace');
  broker = await Broker.Start(dir);
  browser = await LaunchBrowser();
});

after(async () => {
  await browser?.close();
  if (broker) await broker.Stop();
  RemoveScratchDir(dir);
});

// The page from `bridge`, playing over it, once it is connected to the
// feed and waiting for the game.
async function OpenPage(bridge) {
  const context = await browser.newContext({ viewport: { width: 700, height: 820 }, deviceScaleFactor: 1 });
  const page = await context.newPage();
  await page.goto(bridge.pageUrl({ mqtt: broker.wsUrl, play: bridge.url }));
  await WaitStatus(page, 'waiting', 30000);
  return page;
}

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
    const bridge = await StartBridge(webDir, { target: target.port, log: path.join(dir, 'websockify.log') });
    try {
      const page = await OpenPage(bridge);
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
      await Stop(bridge);
    }
  });
}
