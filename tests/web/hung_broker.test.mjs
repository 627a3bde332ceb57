// The page's feed against a listener that accepts and never answers (a
// hung broker): it keeps saying it is reconnecting through every try. The
// page is served by a real websockify and shown in a real Chromium; no
// server takes part, and nothing here uses the fixed ports.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import net from 'node:net';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  Eventually, FreePort, LaunchBrowser, PageStatus, RemoveScratchDir, ScratchDir, Sleep, StartBridge,
  Stop,
} from './support.mjs';

const webDir = process.env.PADDLEBALL_WEB_DIR;
let dir, bridge, browser;

before(async () => {
  assert.ok(webDir, 'PADDLEBALL_WEB_DIR names the built page');
  dir = ScratchDir('hung-broker');
  // The bridge serves the page; the page never plays, so what it bridges
  // to (a free port) is never asked for.
  bridge = await StartBridge(webDir, { target: await FreePort(), log: path.join(dir, 'websockify.log') });
  browser = await LaunchBrowser();
});

after(async () => {
  await browser?.close();
  if (bridge) await Stop(bridge);
  RemoveScratchDir(dir);
});

// A listener that accepts connections and never answers, noting each one.
async function HungListener() {
  const sockets = [];
  const listener = net.createServer((socket) => {
    sockets.push(socket);
    socket.on('error', () => {});
  });
  listener.listen(0, '127.0.0.1');
  await once(listener, 'listening');
  return {
    port: listener.address().port,
    get accepted() { return sockets.length; },
    close() {
      for (const s of sockets) s.destroy();
      listener.close();
    },
  };
}

test('against a hung broker the status stays "reconnecting" through every try', async () => {
  const hung = await HungListener();
  try {
    const context = await browser.newContext({ viewport: { width: 700, height: 820 }, deviceScaleFactor: 1 });
    const page = await context.newPage();
    await page.goto(bridge.pageUrl({ mqtt: `ws://127.0.0.1:${hung.port}/mqtt`, play: bridge.url }));
    // The first try is given up after the connect timeout (2 s).
    assert.equal(await Eventually(async () => (await PageStatus(page)).state === 'reconnecting', 20000), true,
                 `reconnecting after the first try: ${JSON.stringify(await PageStatus(page))}`);
    const triesBefore = hung.accepted;
    // Watched over two more tries (each a second's pause and 2 s of
    // waiting for an answer), every 100 ms.
    const seen = new Set();
    const deadline = Date.now() + 30000;
    while (Date.now() < deadline && hung.accepted < triesBefore + 2) {
      seen.add((await PageStatus(page)).state);
      await Sleep(100);
    }
    for (let i = 0; i < 10; ++i) {
      seen.add((await PageStatus(page)).state);
      await Sleep(100);
    }
    assert.ok(hung.accepted >= triesBefore + 2, `the page tried again: ${hung.accepted} connections`);
    assert.deepEqual([...seen], ['reconnecting']);
    await context.close();
  } finally {
    hung.close();
  }
});
