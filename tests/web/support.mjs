// What the browser tests share: the real parts they start on loopback (the
// server program, a nats-server with MQTT and MQTT over WebSocket,
// websockify serving the page and bridging to the server, a display of
// their own), raw clients of the server's two ports and of the feed, and
// the system's Chromium. Images are read and written in images.mjs.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

import { DecodeXwd } from './images.mjs';

export const kPlayerPort = 12340;
export const kViewerPort = 12345;

const children = new Set();
const scratchDirs = new Set();

// Removes `dir` and all it holds, trying again for a while when a process
// that was just killed still writes into it (ENOTEMPTY).
function RemoveDir(dir) {
  try {
    fs.rmSync(dir, { recursive: true, force: true, maxRetries: 20, retryDelay: 50 });
  } catch (e) {
    console.error(`cannot remove the scratch folder ${dir}: ${e.message}`);
  }
}

// Whatever a test started ends with the test process, and its scratch
// folders go, pass or fail: the children are killed first, so that none
// writes into a folder being removed for long.
for (const signal of ['exit', 'SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    for (const child of children) child.kill('SIGKILL');
    for (const dir of scratchDirs) RemoveDir(dir);
    scratchDirs.clear();
    if (signal !== 'exit') process.exit(1);
  });
}

export function Sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Calls `probe` until it gives something other than undefined, null or
// false, at most until `ms` have passed; its last answer.
export async function Eventually(probe, ms, pause = 25) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value !== undefined && value !== null && value !== false) return value;
    if (Date.now() >= deadline) return value;
    await Sleep(pause);
  }
}

// A new folder in the temporary directory for what one test file's parts
// write (logs, a broker's store). RemoveScratchDir() removes it once they
// have ended; whatever is left at the process's exit is removed then.
export function ScratchDir(name) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `paddleball-${name}-`));
  scratchDirs.add(dir);
  return dir;
}

export function RemoveScratchDir(dir) {
  if (!dir) return;
  RemoveDir(dir);
  scratchDirs.delete(dir);
}

// A TCP port on 127.0.0.1 that nothing listens on now.
export async function FreePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

// Whether a connection to 127.0.0.1:`port` is accepted.
export function Accepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

// Whether process `pid` itself holds a listening TCP socket on `port`
// (from /proc), so that a test never takes another program's port for the
// one it started.
export function ListensOn(pid, port) {
  const inodes = new Set();
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text;
    try {
      text = fs.readFileSync(table, 'utf8');
    } catch {
      continue;
    }
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 10 || f[3] !== '0A') continue;  // LISTEN
      if (parseInt(f[1].split(':')[1], 16) === port) inodes.add(f[9]);
    }
  }
  let fds;
  try {
    fds = fs.readdirSync(`/proc/${pid}/fd`);
  } catch {
    return false;
  }
  return fds.some((fd) => {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
      return m !== null && inodes.has(m[1]);
    } catch {
      return false;
    }
  });
}

// A child process that ends with the test; its standard error (and output)
// go to `log` when given, else nowhere.
export function Start(argv, { env = {}, log = null, cwd } = {}) {
  const out = log ? fs.openSync(log, 'a') : 'ignore';
  const child = spawn(argv[0], argv.slice(1), {
    env: { ...process.env, ...env },
    stdio: ['ignore', out, out],
    cwd,
  });
  if (log) fs.closeSync(out);
  return Track(child);
}

// `child` as one that ends with the test, with `exited` (a promise of its
// exit) and `running()`, as Start() gives.
function Track(child) {
  children.add(child);
  child.exited = new Promise((resolve) => {
    child.once('exit', (code, signal) => {
      children.delete(child);
      resolve({ code, signal });
    });
  });
  child.running = () => child.exitCode === null && child.signalCode === null;
  return child;
}

// Ends `child` with `signal`, then SIGKILL when it has not ended after
// `ms`; its exit.
export async function Stop(child, signal = 'SIGTERM', ms = 10000) {
  if (!child.running()) return child.exited;
  child.kill(signal);
  const timer = setTimeout(() => child.kill('SIGKILL'), ms);
  const exit = await child.exited;
  clearTimeout(timer);
  return exit;
}

// ---------------------------------------------------------------------------
// The real parts

// The broker set-up the project ships: nats-server on loopback with MQTT
// and MQTT over WebSocket, where only the server's user may publish and
// everyone else connects without a name and may only subscribe.
const kShippedBrokerConfig = fileURLToPath(new URL('../../data/paddleball-nats.conf', import.meta.url));
const kShippedClusterConfig = fileURLToPath(
  new URL('../../data/paddleball-nats-cluster.conf', import.meta.url));

// That broker on free ports, with JetStream (which MQTT needs for retained
// messages) in a folder of its own and a publishing password made for the
// test. Restart() stops it and starts it again on the same ports and store,
// as a broker that went away and came back.
export class Broker {
  static async Start(dir) {
    const broker = new Broker(dir);
    broker.ports = { mqtt: await FreePort(), ws: await FreePort() };
    await broker.Run();
    return broker;
  }

  constructor(dir) {
    this.dir = dir;
    this.log = path.join(dir, 'nats.log');
    // nats-server reads a variable's value as it would read the file, so a
    // password that began with a digit would be taken for a number.
    this.password = `pw${crypto.randomBytes(12).toString('hex')}`;
  }

  // Where the server publishes, with its user and password.
  get publisherUrl() { return `mqtt://paddleball:${this.password}@127.0.0.1:${this.ports.mqtt}`; }
  // Where the page subscribes.
  get wsUrl() { return `ws://127.0.0.1:${this.ports.ws}/mqtt`; }

  async Run() {
    this.process = Start(['nats-server', '-c', kShippedBrokerConfig], {
      log: this.log,
      env: {
        PADDLEBALL_NATS_MQTT_PORT: String(this.ports.mqtt),
        PADDLEBALL_NATS_WS_PORT: String(this.ports.ws),
        PADDLEBALL_NATS_STORE: path.join(this.dir, 'jetstream'),
        PADDLEBALL_MQTT_PASSWORD: this.password,
      },
    });
    const up = await Eventually(
      async () => !this.process.running() ||
                  ((await Accepts(this.ports.mqtt)) && (await Accepts(this.ports.ws))),
      20000, 50);
    if (!up || !this.process.running()) {
      throw new Error(`nats-server did not start: ${fs.readFileSync(this.log, 'utf8').slice(-2000)}`);
    }
  }

  async Restart(downMs = 0) {
    await Stop(this.process);
    if (downMs) await Sleep(downMs);
    await this.Run();
  }

  Stop() { return Stop(this.process); }
}

// The shipped three-node nats-server cluster
// (data/paddleball-nats-cluster.conf) on free loopback ports, each node
// with MQTT and MQTT over WebSocket, JetStream in a folder of its own and
// the MQTT streams on all three, so that the retained state survives the
// loss of any one node. The users are the
// shipped configuration's: only the server's user may publish. Kill(i)
// ends node i with SIGKILL, as a machine that died.
export class Cluster {
  static async Start(dir) {
    const cluster = new Cluster(dir);
    for (let i = 0; i < 3; ++i) {
      cluster.nodes.push({
        name: `node${i + 1}`,
        mqtt: await FreePort(), ws: await FreePort(), route: await FreePort(), http: await FreePort(),
      });
    }
    for (const node of cluster.nodes) cluster.Run(node);
    await cluster.Ready();
    return cluster;
  }

  constructor(dir) {
    this.dir = dir;
    this.nodes = [];
    this.password = `pw${crypto.randomBytes(12).toString('hex')}`;
  }

  // The shipped cluster configuration, its variables in the node's
  // environment; the include only adds the monitoring port that Ready()
  // asks. nats-server reads an include's path from the including file's
  // folder.
  Config(node) {
    return `include "${path.relative(this.dir, kShippedClusterConfig)}"\nhttp: "127.0.0.1:${node.http}"\n`;
  }

  Environment(node) {
    const routes = this.nodes.filter((n) => n !== node).map((n) => `"nats-route://127.0.0.1:${n.route}"`);
    return {
      PADDLEBALL_NATS_NAME: node.name,
      PADDLEBALL_NATS_MQTT_PORT: String(node.mqtt),
      PADDLEBALL_NATS_WS_PORT: String(node.ws),
      PADDLEBALL_NATS_CLUSTER_PORT: String(node.route),
      PADDLEBALL_NATS_ROUTES: `[${routes.join(', ')}]`,
      PADDLEBALL_NATS_STORE: path.join(this.dir, node.name),
      PADDLEBALL_MQTT_PASSWORD: this.password,
    };
  }

  Run(node) {
    const config = path.join(this.dir, `${node.name}.conf`);
    fs.writeFileSync(config, this.Config(node));
    node.log = path.join(this.dir, `${node.name}.log`);
    node.process = Start(['nats-server', '-c', config], { log: node.log, env: this.Environment(node) });
  }

  // Every node up and its JetStream current (the monitoring page's
  // /healthz answers 200), so that MQTT clients are served at once.
  async Ready() {
    const healthy = async (node) => {
      try {
        const answer = await fetch(`http://127.0.0.1:${node.http}/healthz`);
        return answer.status === 200 && (await Accepts(node.mqtt)) && (await Accepts(node.ws));
      } catch {
        return false;
      }
    };
    const up = await Eventually(async () => {
      for (const node of this.nodes) {
        if (!node.process.running() || !(await healthy(node))) return false;
      }
      return true;
    }, 60000, 200);
    if (!up) {
      const logs = this.nodes.map((n) => `${n.name}: ${fs.readFileSync(n.log, 'utf8').slice(-1500)}`);
      throw new Error(`the nats-server cluster did not come up:\n${logs.join('\n')}`);
    }
  }

  publisherUrl(i) { return `mqtt://paddleball:${this.password}@127.0.0.1:${this.nodes[i].mqtt}`; }
  wsUrl(i) { return `ws://127.0.0.1:${this.nodes[i].ws}/mqtt`; }
  // The node as FeedWatcher takes a broker.
  Broker(i) { return { ports: { mqtt: this.nodes[i].mqtt } }; }

  async Kill(i) {
    await Stop(this.nodes[i].process, 'SIGKILL');
  }

  async Stop() {
    await Promise.all(this.nodes.map((n) => n.process && Stop(n.process)));
  }
}

// The server program on Qt's offscreen platform (or the display `env`
// names), publishing to `mqttUrl`, waited for until it listens on both
// ports itself.
export async function StartServer(mqttUrl, { env = {}, log } = {}) {
  const binary = process.env.PADDLEBALL_BINARY;
  if (!binary) throw new Error('PADDLEBALL_BINARY names no server program');
  for (const port of [kPlayerPort, kViewerPort]) {
    if (await Accepts(port)) throw new Error(`something else listens on port ${port}`);
  }
  const server = Start([binary], {
    env: { QT_QPA_PLATFORM: 'offscreen', PADDLEBALL_MQTT: mqttUrl, ...env },
    log,
  });
  const ready = await Eventually(
    () => !server.running() ||
          (ListensOn(server.pid, kPlayerPort) && ListensOn(server.pid, kViewerPort)),
    20000, 50);
  if (!ready || !server.running()) {
    throw new Error(`the server did not start${log ? `: ${fs.readFileSync(log, 'utf8').slice(-2000)}` : ''}`);
  }
  return server;
}

// websockify serving the page's folder and bridging WebSocket connections
// to 127.0.0.1:`target` (the server's paddle-control port by default).
export async function StartBridge(webDir, { target = kPlayerPort, log } = {}) {
  const port = await FreePort();
  const bridge = Start(['websockify', '--web', webDir, `127.0.0.1:${port}`, `127.0.0.1:${target}`],
                       { log });
  const up = await Eventually(async () => !bridge.running() || (await Accepts(port)), 20000, 50);
  if (!up || !bridge.running()) throw new Error('websockify did not start');
  bridge.port = port;
  bridge.url = `ws://127.0.0.1:${port}/`;
  bridge.pageUrl = (query) => `http://127.0.0.1:${port}/index.html?${new URLSearchParams(query)}`;
  return bridge;
}

// Lines from a TCP connection, each without its CR LF.
class LineClient {
  constructor(port) {
    this.socket = net.connect({ host: '127.0.0.1', port });
    this.socket.setNoDelay(true);
    this.lines = [];
    this.waiters = [];
    let input = '';
    this.socket.setEncoding('latin1');
    this.socket.on('data', (chunk) => {
      input += chunk;
      let end;
      while ((end = input.indexOf('\n')) >= 0) {
        this.lines.push(input.slice(0, end).replace(/\r$/, ''));
        input = input.slice(end + 1);
      }
      // Only the newest lines are kept: the viewer's stream never pauses.
      if (this.lines.length > 1000) this.lines.splice(0, this.lines.length - 100);
      this.Took?.();
      for (const wake of this.waiters.splice(0)) wake();
    });
    this.socket.on('error', () => {});
    this.connected = once(this.socket, 'connect');
  }

  Close() { this.socket.destroy(); }
}

// A player on the server's paddle-control port.
export class PlayerClient extends LineClient {
  static async Connect() {
    const c = new PlayerClient(kPlayerPort);
    await c.connected;
    return c;
  }

  // Sends `line` with CR LF and waits for its reply line.
  async Send(line) {
    const before = this.lines.length;
    this.socket.write(`${line}\r\n`, 'latin1');
    const got = await Eventually(() => this.lines.length > before, 5000, 5);
    if (!got) throw new Error(`no reply to ${line}`);
    return this.lines[before];
  }
}

// A viewer of the ball-position stream.
export class ViewerClient extends LineClient {
  static async Connect() {
    const c = new ViewerClient(kViewerPort);
    await c.connected;
    await Eventually(() => c.lines.length > 0, 5000, 5);
    return c;
  }

  constructor(port) {
    super(port);
    // Each position the stream has said, once, with when it first did (by
    // Date.now()): the ball's path, the newest last.
    this.path = [];
  }

  Took() {
    const line = this.lines[this.lines.length - 1];
    if (line === undefined || line === this.pathLine) return;
    this.pathLine = line;
    const [x, y] = line.split(';').map((t) => Number(t.replace(',', '.')));
    this.path.push({ x, y, at: Date.now() });
    if (this.path.length > 10000) this.path.splice(0, 5000);
  }

  // The ball's position as the stream says it now, read from a line that
  // arrives after this call (the server writes its decimal separator).
  async Ball() {
    this.lines.length = 0;
    await Eventually(() => this.lines.length > 0, 5000, 2);
    const [x, y] = this.lines[this.lines.length - 1].split(';').map((t) => Number(t.replace(',', '.')));
    return { x, y };
  }
}

// A subscriber of the feed (mosquitto_sub on the broker's MQTT port): the
// states in the order they came, and when each came.
export class FeedWatcher {
  static async Start(broker, topic = 'paddleball/state') {
    const w = new FeedWatcher();
    w.child = Track(spawn('mosquitto_sub', ['-h', '127.0.0.1', '-p', String(broker.ports.mqtt),
                                            '-t', topic, '-q', '0'],
                          { stdio: ['ignore', 'pipe', 'ignore'] }));
    w.states = [];
    w.arrivals = [];  // when each state came, by Date.now()
    let input = '';
    w.child.stdout.setEncoding('utf8');
    w.child.stdout.on('data', (chunk) => {
      input += chunk;
      let end;
      while ((end = input.indexOf('\n')) >= 0) {
        const text = input.slice(0, end);
        input = input.slice(end + 1);
        try {
          w.states.push(JSON.parse(text));
          w.arrivals.push(Date.now());
        } catch {
          // not a state
        }
      }
    });
    return w;
  }

  get newest() { return this.states[this.states.length - 1]; }

  // The first state from now on for which `test` holds, within `ms`.
  async Await(test, ms) {
    return Eventually(() => this.states.find(test), ms);
  }

  Stop() { return Stop(this.child, 'SIGKILL'); }
}

// ---------------------------------------------------------------------------
// The browser

export async function LaunchBrowser() {
  return chromium.launch({
    executablePath: process.env.PADDLEBALL_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--font-render-hinting=none'],
  });
}

// The page's field on screen: where its top-left corner lies in CSS pixels
// and how many CSS pixels one logical unit spans.
export async function FieldPlace(page) {
  return page.evaluate(() => {
    const field = document.getElementById('field');
    const box = field.getBoundingClientRect();
    const units = field.viewBox.baseVal;
    return { left: box.left, top: box.top, width: box.width, height: box.height,
             scale: box.width / units.width };
  });
}

// What the page's status says: its state, the broker it is on, its text.
export function PageStatus(page) {
  return page.evaluate(() => {
    const s = document.getElementById('status');
    return { state: s.dataset.state, broker: s.dataset.broker, text: s.textContent };
  });
}

// Within `ms` the page's status is `state`; the failure says the status it
// saw last.
export async function WaitStatus(page, state, ms = 20000) {
  let last;
  const reached = await Eventually(async () => {
    last = await PageStatus(page);
    return last.state === state;
  }, ms);
  assert.equal(reached, true, `the page's status is not "${state}" within ${ms} ms; last seen: ${JSON.stringify(last)}`);
}

// What the page's playing line says: the paddle, the bridge's state, its text.
export function PagePlaying(page) {
  return page.evaluate(() => {
    const p = document.getElementById('playing');
    return { paddle: p.dataset.paddle, bridge: p.dataset.bridge, text: p.textContent };
  });
}

// Within 10 s the page plays `paddle` over an open bridge.
export async function WaitBridgeOpen(page, paddle) {
  const open = await Eventually(async () => {
    const p = await PagePlaying(page);
    return p.paddle === paddle && p.bridge === 'open';
  }, 10000);
  assert.equal(open, true, `the page plays ${paddle} over an open bridge`);
}

// The window's colours, as 0xRRGGBB.
export const Colour = Object.freeze({
  crimson: 0xdc143c,   // red paddle
  green: 0x008000,     // green paddle and the green counter's text
  ball: 0xe0e0e0,
  black: 0x000000,     // outlines and the edit field's text
  editInside: 0xffffff,
  editFrame: 0x7a7a7a,
  panelOutline: 0xcccccc,
});

// ---------------------------------------------------------------------------
// A display of the test's own

// Xvfb on a free display number with openbox as the window manager. A
// start that fails is tried once more from scratch: on a busy machine the
// window manager can be slow to come up.
export class Desktop {
  static async Start(dir, screen = '1280x1024x24') {
    let failure;
    for (let attempt = 0; attempt < 2; ++attempt) {
      const d = new Desktop();
      try {
        await d.Run(dir, screen);
        return d;
      } catch (e) {
        failure = e;
        console.error(`test desktop: ${e.message}`);
        await d.Stop();
      }
    }
    throw failure;
  }

  async Run(dir, screen) {
    const displayFile = path.join(dir, 'display');
    const fd = fs.openSync(displayFile, 'w');
    this.xvfb = Track(spawn('Xvfb', ['-displayfd', '3', '-screen', '0', screen, '-nolisten', 'tcp'],
                            { stdio: ['ignore', 'ignore', 'ignore', fd] }));
    fs.closeSync(fd);
    const number = await Eventually(() => {
      const text = fs.readFileSync(displayFile, 'utf8');
      return text.endsWith('\n') ? text.trim() : null;
    }, 20000, 50);
    if (!number) throw new Error('Xvfb gave no display number');
    this.display = `:${number}`;
    this.openbox = Start(['openbox'], { env: this.Env() });
    const wm = await Eventually(() => {
      const r = this.Tool(['wmctrl', '-m']);
      return r.status === 0 && r.stdout.includes('Openbox');
    }, 30000, 100);
    if (!wm) throw new Error(`openbox on ${this.display} did not answer in 30 s`);
  }

  Env() { return { DISPLAY: this.display }; }

  Tool(argv) {
    const r = spawnSync(argv[0], argv.slice(1), {
      env: { ...process.env, ...this.Env() },
      timeout: 10000,
      maxBuffer: 64 * 1024 * 1024,
    });
    return { status: r.status, stdout: r.stdout ? r.stdout.toString('latin1') : '', raw: r.stdout };
  }

  // The first visible window whose name matches `name`.
  async FindWindow(name, ms = 20000) {
    return Eventually(() => {
      const r = this.Tool(['xdotool', 'search', '--onlyvisible', '--name', name]);
      return r.status === 0 && r.stdout.trim() ? r.stdout.trim().split('\n')[0] : null;
    }, ms, 100);
  }

  // The content of window `id` (its client area), as pixels.
  Grab(id) {
    const r = this.Tool(['xwd', '-silent', '-id', id]);
    if (r.status !== 0) throw new Error(`xwd failed on window ${id}`);
    return DecodeXwd(r.raw);
  }

  async Stop() {
    if (this.openbox) await Stop(this.openbox);
    // Waited for: Xvfb removes its socket and lock file in /tmp as it ends.
    if (this.xvfb) await Stop(this.xvfb);
  }
}

// ---------------------------------------------------------------------------
// A game to watch and play

// What most of the page's tests play against: the broker of the shipped
// set-up on free ports, a subscriber of its feed (`feed`, started before
// the server so that it sees every state), the server publishing to it
// (its standard error in server.log), websockify serving the page and
// bridging to the server's paddle-control port, Chromium, and a player and
// a viewer of the server's ports (`player`, `viewer`). With `desktop` the
// server runs on a display of the test's own, in the environment
// `serverEnv(desktop)` gives. The parts that wait for no other start side
// by side: the broker (and the display), then the server, beside the
// bridge and the browser. A part that cannot start ends what did, and its
// failure is thrown. The game's parts are its members, `dir` the scratch
// folder among them; StopGame() ends them.
export async function StartGame(name, {
  feed = false, player = false, viewer = false, desktop = false, serverEnv = () => ({}),
} = {}) {
  const webDir = process.env.PADDLEBALL_WEB_DIR;
  if (!webDir) throw new Error('PADDLEBALL_WEB_DIR names no built page');
  const game = { dir: ScratchDir(name) };
  const log = (file) => path.join(game.dir, file);
  // Each part is the game's as soon as it has started, so that a failure
  // elsewhere ends it too.
  const started = (key, promise) => promise.then((part) => {
    game[key] = part;
    return part;
  });
  const failure = (results) => results.find((r) => r.status === 'rejected')?.reason;
  const server = async () => {
    const first = await Promise.allSettled([
      started('broker', Broker.Start(game.dir)),
      desktop ? started('desktop', Desktop.Start(game.dir)) : null,
    ]);
    if (failure(first)) throw failure(first);
    if (feed) await started('feed', FeedWatcher.Start(game.broker));
    await started('server', StartServer(game.broker.publisherUrl, {
      env: desktop ? serverEnv(game.desktop) : serverEnv(null), log: log('server.log'),
    }));
    if (player) await started('player', PlayerClient.Connect());
    if (viewer) await started('viewer', ViewerClient.Connect());
  };
  const results = await Promise.allSettled([
    server(),
    started('bridge', StartBridge(webDir, { log: log('websockify.log') })),
    started('browser', LaunchBrowser()),
  ]);
  if (failure(results)) {
    await StopGame(game);
    throw failure(results);
  }
  return game;
}

// Ends what StartGame() started: the clients, the browser and the bridge,
// then the server, the broker and the display; last removes the scratch
// folder.
export async function StopGame(game) {
  game.player?.Close();
  game.viewer?.Close();
  await Promise.all([game.feed?.Stop(), game.browser?.close(), game.bridge && Stop(game.bridge)]);
  if (game.server) await Stop(game.server);
  if (game.broker) await game.broker.Stop();
  if (game.desktop) await game.desktop.Stop();
  RemoveScratchDir(game.dir);
}
