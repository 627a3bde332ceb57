// The page's feed when a broker goes wrong: given two nodes of a real
// 3-node nats-server cluster (the MQTT streams on all three), it moves to
// the other when the one it is on dies. A hung broker is in
// hung_broker.test.mjs.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  Cluster, Eventually, FeedWatcher, LaunchBrowser, PageStatus, PlayerClient, RemoveScratchDir,
  ScratchDir, StartBridge, StartServer, Stop,
} from './support.mjs';

const webDir = process.env.PADDLEBALL_WEB_DIR;
let dir, cluster, server, bridge, browser, feed, watcher, player;

before(async () => {
  assert.ok(webDir, 'PADDLEBALL_WEB_DIR names the built page');
  dir = ScratchDir('failover');
  // websockify and Chromium start beside the cluster and the server, as
  // neither waits for them.
  const parts = await Promise.allSettled([
    (async () => {
      cluster = await Cluster.Start(dir);
      // The server and a subscriber on the third node, which stays up; the
      // page is given the first two.
      feed = await FeedWatcher.Start(cluster.Broker(2));
      // A spectator on the second node too, as in any cluster in use: a
      // node sets up its MQTT streams' state when its first client comes,
      // and the page's move should not wait for that.
      watcher = await FeedWatcher.Start(cluster.Broker(1));
      server = await StartServer(cluster.publisherUrl(2), { log: path.join(dir, 'server.log') });
      player = await PlayerClient.Connect();
    })(),
    StartBridge(webDir, { log: path.join(dir, 'websockify.log') }).then((b) => { bridge = b; }),
    LaunchBrowser().then((b) => { browser = b; }),
  ]);
  const failed = parts.find((p) => p.status === 'rejected');
  if (failed) throw failed.reason;
});

after(async () => {
  player?.Close();
  await Promise.all([feed?.Stop(), watcher?.Stop()]);
  await browser?.close();
  if (bridge) await Stop(bridge);
  if (server) await Stop(server);
  if (cluster) await cluster.Stop();
  RemoveScratchDir(dir);
});

async function OpenPage(mqtt) {
  const context = await browser.newContext({ viewport: { width: 700, height: 820 }, deviceScaleFactor: 1 });
  const page = await context.newPage();
  page.problems = [];
  page.on('pageerror', (e) => page.problems.push(e.message));
  await page.goto(bridge.pageUrl({ mqtt, play: bridge.url }));
  return page;
}

// Where the page draws the red paddle's box, in logical units.
function RedOnPage(page) {
  return page.evaluate(() => {
    const box = document.querySelector('#red .outline');
    return { x: Number(box.getAttribute('x')), y: Number(box.getAttribute('y')) };
  });
}

test('the page moves to the other node when the one it is on dies, and is live there again', async () => {
  const first = cluster.wsUrl(0), second = cluster.wsUrl(1);
  assert.ok(await watcher.Await(() => true, 20000), 'the second node serves a spectator');
  const page = await OpenPage(`${first}, ${second}`);
  const live = await Eventually(async () => {
    const s = await PageStatus(page);
    return s.state === 'live' && s.broker === first;
  }, 20000);
  assert.equal(live, true, `live on the first node: ${JSON.stringify(await PageStatus(page))}`);
  await player.Send('1100;200');
  assert.equal(await Eventually(async () => (await RedOnPage(page)).x === 100, 5000), true);

  const killed = Date.now();
  await cluster.Kill(0);
  // What the status said on the way, and when.
  const seen = [];
  const back = await Eventually(async () => {
    const s = await PageStatus(page);
    const last = seen[seen.length - 1];
    if (!last || last.state !== s.state || last.broker !== s.broker) {
      seen.push({ after: Date.now() - killed, state: s.state, broker: s.broker });
    }
    return s.state === 'live' && s.broker === second;
  }, 15000, 20);
  const after = Date.now() - killed;
  assert.equal(back, true, `live again on the second node: ${JSON.stringify(seen)}`);
  // The page tries the other node within a second of the loss. That node
  // then holds every MQTT connect until JetStream has new leaders for the
  // streams the dead node led (MQTT's sessions among them): live again
  // after 1.0 to 1.1 s when the dead node led none, up to 9 s when it did
  // (nats-server 2.9, 8 cores). A page that stayed on the dead node would
  // never be live again.
  assert.ok(after <= 12000, `live again ${after} ms after the kill: ${JSON.stringify(seen)}`);

  // A move made after the kill reaches the page through the other node.
  // The broker delivers it once the cluster has a new leader for the
  // retained messages' stream, if the dead node led it: JetStream's own
  // election, so it is given time here (the bench measures that gap).
  const red = { x: 210, y: 330 };
  await player.Send(`1${red.x};${red.y}`);
  const drawn = await Eventually(async () => {
    const at = await RedOnPage(page);
    return at.x === red.x && at.y === red.y;
  }, 30000, 50);
  assert.equal(drawn, true, `the page draws the move: ${JSON.stringify(await RedOnPage(page))}`);
  console.log(`live again ${after} ms after the kill, the move drawn ${Date.now() - killed} ms after it`);
  assert.equal(await page.textContent('#line'), `1${red.x};${red.y}`);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
