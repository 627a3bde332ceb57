// `make spectate` as its user runs it: scripts/spectate with the built
// server, in a process group of its own as a terminal's foreground job,
// on the loopback address it is given (127.0.0.1 by default, ::1,
// 127.0.0.2), once with a certificate from a CA the test makes. A real
// Chromium that trusts that CA (and only through it) watches and plays over
// what the script printed; then a Ctrl+C (SIGINT to the whole group), or
// SIGTERM to the script alone, must end everything it started, in order
// (server, bridge, broker), so that a subscriber and the page both learn
// from the server itself that it has ended, and leave nothing behind. And a
// broker or a bridge that never listens: the script names it, ends with a
// status other than 0 and leaves nothing running.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

import { Eventually, ListensOn, ScratchDir, kPlayerPort, kViewerPort } from './support.mjs';

const kScript = fileURLToPath(new URL('../../scripts/spectate', import.meta.url));
// The script's fixed ports.
const kPorts = Object.freeze({ mqtt: 1883, ws: 12383, page: 12380 });

// ---------------------------------------------------------------------------
// Processes, from /proc

function ProcessInfo(pid) {
  let stat;
  try {
    stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  } catch {
    return null;
  }
  const close = stat.lastIndexOf(')');
  const fields = stat.slice(close + 2).split(' ');
  // The start time tells a process from a later one with the same id.
  return { pid, comm: stat.slice(stat.indexOf('(') + 1, close), state: fields[0],
           ppid: Number(fields[1]), start: fields[19] };
}

// Every process below `root`, whatever session it made for itself.
function Descendants(root) {
  const all = fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))
    .map((n) => ProcessInfo(Number(n))).filter((p) => p !== null);
  const found = [];
  let parents = new Set([root]);
  while (parents.size > 0) {
    const children = all.filter((p) => parents.has(p.ppid));
    found.push(...children);
    parents = new Set(children.map((p) => p.pid));
  }
  return found;
}

function CommandLine(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter((a) => a).join(' ');
  } catch {
    return null;
  }
}

function Alive(p) {
  const now = ProcessInfo(p.pid);
  return now !== null && now.start === p.start && now.state !== 'Z';
}

// The TCP listeners on `port`, from `ss`: where each is bound (as a URL
// writes the address) and which processes hold it.
function Listeners(port) {
  const r = spawnSync('ss', ['-H', '-ltnp', `sport = :${port}`], { encoding: 'utf8' });
  assert.equal(r.status, 0, `ss: ${r.stderr}`);
  return r.stdout.split('\n').filter((line) => line.trim()).map((line) => {
    const local = line.trim().split(/\s+/)[3];
    return { host: local.slice(0, local.lastIndexOf(':')),
             pids: [...line.matchAll(/pid=(\d+)/g)].map((m) => Number(m[1])) };
  });
}

// ---------------------------------------------------------------------------
// The script

class Spectate {
  // The script started, not waited for.
  static Launch(dir, env) {
    const s = new Spectate();
    s.tmp = path.join(dir, 'tmp');
    fs.mkdirSync(s.tmp);
    s.output = '';
    s.child = spawn('bash', [kScript, process.env.PADDLEBALL_BINARY, process.env.PADDLEBALL_WEB_DIR], {
      detached: true,  // the leader of a group of its own, as a job in a terminal
      stdio: ['ignore', 'pipe', 'pipe'],
      env: { ...process.env, QT_QPA_PLATFORM: 'offscreen', TMPDIR: s.tmp, ...env },
    });
    s.seen = [];
    for (const stream of [s.child.stdout, s.child.stderr]) {
      stream.setEncoding('utf8');
      stream.on('data', (text) => { s.output += text; });
    }
    s.exited = new Promise((resolve) => {
      s.child.once('exit', (code, signal) => resolve({ code, signal }));
    });
    return s;
  }

  static async Start(dir, env) {
    const s = Spectate.Launch(dir, env);
    const ready = await Eventually(() => {
      if (s.child.exitCode !== null) return true;
      const server = s.Find('paddleball');
      return s.output.includes('spectate: Ctrl+C') && server !== undefined &&
             ListensOn(server.pid, kPlayerPort) && ListensOn(server.pid, kViewerPort);
    }, 60000, 100);
    if (!ready || s.child.exitCode !== null) {
      s.Kill();
      throw new Error(`spectate did not start:\n${s.output}`);
    }
    return s;
  }

  // The processes it runs now, and every one it has run while watched.
  Processes() {
    const now = Descendants(this.child.pid);
    for (const p of now) {
      if (!this.seen.some((q) => q.pid === p.pid && q.start === p.start)) this.seen.push(p);
    }
    return now;
  }

  Find(comm) { return this.Processes().find((p) => p.comm === comm); }

  // Ctrl+C in its terminal.
  Interrupt() { process.kill(-this.child.pid, 'SIGINT'); }

  // SIGTERM to the script alone, as a service manager or `kill` sends it.
  Terminate() { process.kill(this.child.pid, 'SIGTERM'); }

  // How it ended, or 'still running' after `ms`; the processes it runs
  // are noted meanwhile.
  async Exit(ms) {
    const watch = setInterval(() => this.Processes(), 50);
    let timer;
    const exit = await Promise.race([
      this.exited, new Promise((resolve) => { timer = setTimeout(resolve, ms, 'still running'); })]);
    clearTimeout(timer);
    clearInterval(watch);
    return exit;
  }

  Kill() {
    this.Processes();
    for (const p of this.seen) {
      if (Alive(p)) process.kill(p.pid, 'SIGKILL');
    }
    if (this.child.exitCode === null) this.child.kill('SIGKILL');
  }

  TempFolders() { return fs.readdirSync(this.tmp).filter((n) => n.startsWith('paddleball-spectate-')); }

  // What nats-server has written to its log so far ('' once it is gone).
  BrokerLog() {
    try {
      return fs.readFileSync(path.join(this.tmp, this.TempFolders()[0], 'nats-server.log'), 'utf8');
    } catch {
      return '';
    }
  }
}

// A subscriber of the feed: mosquitto_sub on the broker's MQTT port.
class Subscriber {
  constructor(host) {
    this.online = [];
    this.onOnline = () => {};
    this.states = [];
    this.child = spawn('mosquitto_sub', ['-h', host, '-p', String(kPorts.mqtt), '-v',
                                         '-t', 'paddleball/online', '-t', 'paddleball/state'],
                       { stdio: ['ignore', 'pipe', 'ignore'] });
    let input = '';
    this.child.stdout.setEncoding('utf8');
    this.child.stdout.on('data', (chunk) => {
      input += chunk;
      let end;
      while ((end = input.indexOf('\n')) >= 0) {
        const line = input.slice(0, end);
        input = input.slice(end + 1);
        const space = line.indexOf(' ');
        const [topic, payload] = [line.slice(0, space), line.slice(space + 1)];
        if (topic === 'paddleball/online') {
          this.online.push(payload);
          this.onOnline(payload);
        }
        else if (topic === 'paddleball/state') this.states.push(JSON.parse(payload));
      }
    });
  }

  get newest() { return this.states[this.states.length - 1]; }

  Stop() { this.child.kill('SIGKILL'); }
}

// ---------------------------------------------------------------------------
// The browser, and a CA of the test's own

function Run(argv, options = {}) {
  const r = spawnSync(argv[0], argv.slice(1), { encoding: 'utf8', ...options });
  assert.equal(r.status, 0, `${argv.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

// A CA, a certificate it signs for `ip` with its key, and a home folder
// whose NSS database (where Chromium on Linux looks for the roots a user
// added) trusts that CA for web sites.
function MakeCertificates(dir, ip) {
  const file = (name) => path.join(dir, name);
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  Run(['openssl', 'req', '-x509', ...ec, '-keyout', file('ca.key'), '-out', file('ca.pem'),
       '-days', '2', '-subj', '/CN=paddleball test CA',
       '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  Run(['openssl', 'req', ...ec, '-keyout', file('key.pem'), '-out', file('server.csr'),
       '-subj', `/CN=${ip}`]);
  fs.writeFileSync(file('server.ext'), [
    `subjectAltName=IP:${ip}`, 'basicConstraints=CA:FALSE',
    'keyUsage=critical,digitalSignature', 'extendedKeyUsage=serverAuth', ''].join('\n'));
  Run(['openssl', 'x509', '-req', '-in', file('server.csr'), '-CA', file('ca.pem'),
       '-CAkey', file('ca.key'), '-CAcreateserial', '-days', '2', '-extfile', file('server.ext'),
       '-out', file('cert.pem')]);
  const home = file('home');
  const db = path.join(home, '.pki', 'nssdb');
  fs.mkdirSync(db, { recursive: true });
  Run(['certutil', '-d', `sql:${db}`, '-N', '--empty-password']);
  Run(['certutil', '-d', `sql:${db}`, '-A', '-t', 'C,,', '-n', 'paddleball test CA', '-i', file('ca.pem')]);
  return { cert: file('cert.pem'), key: file('key.pem'), home };
}

function LaunchBrowser(home) {
  return chromium.launch({
    executablePath: process.env.PADDLEBALL_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--font-render-hinting=none'],
    env: { ...process.env, HOME: home },
  });
}

// The page at `url`, with every status it shows kept in order.
async function OpenPage(browser, url) {
  const context = await browser.newContext({ viewport: { width: 700, height: 820 } });
  await context.addInitScript(() => {
    window.statusesSeen = [];
    document.addEventListener('DOMContentLoaded', () => {
      const status = document.getElementById('status');
      const note = () => {
        const state = status.dataset.state;
        if (state && window.statusesSeen[window.statusesSeen.length - 1] !== state) {
          window.statusesSeen.push(state);
        }
      };
      new MutationObserver(note).observe(status, { attributes: true, attributeFilter: ['data-state'] });
      note();
    });
  });
  const page = await context.newPage();
  await page.goto(url);
  return page;
}

const Statuses = (page) => page.evaluate(() => window.statusesSeen);
const Playing = (page) => page.evaluate(() => ({ ...document.getElementById('playing').dataset }));

// ---------------------------------------------------------------------------

const cases = [
  { name: 'by default on 127.0.0.1, over http and ws', address: null, bound: '127.0.0.1',
    page: 'http://127.0.0.1:12380/', websocket: 'ws://127.0.0.1:12383/mqtt' },
  { name: 'by default on 127.0.0.1', stop: 'SIGTERM', address: null, bound: '127.0.0.1',
    page: 'http://127.0.0.1:12380/', websocket: 'ws://127.0.0.1:12383/mqtt' },
  { name: 'on ::1', address: '::1', bound: '[::1]',
    page: 'http://[::1]:12380/', websocket: 'ws://[::1]:12383/mqtt' },
  { name: 'on 127.0.0.2 with a certificate, over https and wss', address: '127.0.0.2', tls: true,
    bound: '127.0.0.2', page: 'https://127.0.0.2:12380/', websocket: 'wss://127.0.0.2:12383/mqtt' },
];

// What the script may print: its URLs and the line that it is ready, and
// what the server says; nothing of websockify's or of nats-server's.
const kOwnLine = /^(?:(?:mqtt|websocket|watch|page): |spectate: Ctrl\+C |paddleball(?:\.\w+)?: )/;

for (const c of cases) {
  const stop = c.stop === 'SIGTERM' ? 'SIGTERM to the script alone' : 'a Ctrl+C';
  test(`spectate ${c.name}: watched and played, and ${stop} ends it cleanly`, async () => {
    assert.ok(process.env.PADDLEBALL_BINARY, 'PADDLEBALL_BINARY names the server program');
    assert.ok(process.env.PADDLEBALL_WEB_DIR, 'PADDLEBALL_WEB_DIR names the built page');
    const dir = ScratchDir('spectate-test');
    const env = {};
    let home = path.join(dir, 'home');
    if (c.address) env.PADDLEBALL_SPECTATE_ADDRESS = c.address;
    if (c.tls) {
      const made = MakeCertificates(dir, c.address);
      Object.assign(env, { PADDLEBALL_SPECTATE_CERT: made.cert, PADDLEBALL_SPECTATE_KEY: made.key });
      home = made.home;
    }
    fs.mkdirSync(home, { recursive: true });

    const spectate = await Spectate.Start(dir, env);
    let subscriber, browser;
    try {
      const lines = spectate.output.split('\n');
      assert.ok(lines.includes(`page: ${c.page}`), spectate.output);
      assert.ok(lines.includes(`websocket: ${c.websocket}`), spectate.output);
      const host = c.address || '127.0.0.1';
      assert.ok(lines.includes(`watch: mosquitto_sub -h ${host} -p ${kPorts.mqtt} -t 'paddleball/#' -v`),
                spectate.output);
      assert.equal(spectate.TempFolders().length, 1, 'the script works in a temporary folder');

      // Bound to the address asked for, and to no other, by what it started.
      const nats = spectate.Find('nats-server');
      const bridge = spectate.Find('websockify');
      assert.ok(nats && bridge, JSON.stringify(spectate.Processes()));
      for (const [port, owner] of [[kPorts.mqtt, nats], [kPorts.ws, nats], [kPorts.page, bridge]]) {
        const listeners = Listeners(port);
        assert.ok(listeners.length > 0, `something listens on ${port}`);
        for (const l of listeners) {
          assert.equal(l.host, c.bound, `port ${port}: ${JSON.stringify(listeners)}`);
          assert.ok(l.pids.includes(owner.pid), `port ${port} is ${owner.comm}'s: ${JSON.stringify(l)}`);
        }
      }

      subscriber = new Subscriber(c.address || '127.0.0.1');
      assert.ok(await Eventually(() => subscriber.online.includes('true') && subscriber.newest, 10000),
                `the subscriber sees the server online: ${JSON.stringify(subscriber.online)}`);

      if (c.tls) {
        // A browser without the test's CA refuses the certificate: the
        // browser below trusts it only through that CA.
        const stranger = await LaunchBrowser(path.join(dir, 'stranger'));
        try {
          const page = await stranger.newPage();
          await assert.rejects(page.goto(c.page), /ERR_CERT_AUTHORITY_INVALID/);
        } finally {
          await stranger.close();
        }
        // Nor does the bridge answer plain http.
        await assert.rejects(fetch(c.page.replace('https:', 'http:')));
      }
      browser = await LaunchBrowser(home);
      const page = await OpenPage(browser, c.page);
      assert.ok(await Eventually(async () => (await Statuses(page)).includes('live'), 15000),
                `the page is live: ${JSON.stringify(await Statuses(page))}`);

      // Play: the red paddle by one arrow key, through the bridge to the
      // server, as the feed tells it.
      await page.click('#play-red');
      assert.ok(await Eventually(async () => {
        const p = await Playing(page);
        return p.paddle === 'red' && p.bridge === 'open';
      }, 10000), `the page plays red over an open bridge: ${JSON.stringify(await Playing(page))}`);
      const before = subscriber.newest.red;
      await page.keyboard.press('ArrowRight');
      assert.ok(await Eventually(() => subscriber.states.find(
        (s) => s.red.x === before.x + 10 && s.red.y === before.y), 5000),
                `the server moved the red paddle from ${JSON.stringify(before)}: ` +
                JSON.stringify(subscriber.newest));

      // The stop, with the page still playing over the bridge.
      const started = spectate.Processes();
      for (const comm of ['paddleball', 'nats-server', 'websockify']) {
        assert.ok(started.some((p) => p.comm === comm), `${comm} runs: ${JSON.stringify(started)}`);
      }
      // The broker's log as the subscriber gets `online false`: with the
      // server ended first, it comes (its goodbye) while the broker runs on
      // untouched; the will that nats-server hands out as it shuts down
      // comes after the broker has noted its signal.
      let logAtOffline;
      subscriber.onOnline = (payload) => {
        if (payload === 'false' && logAtOffline === undefined) logAtOffline = spectate.BrokerLog();
      };
      // When each of the three is first seen gone.
      const watched = { server: spectate.Find('paddleball'), bridge, broker: nats };
      const gone = {};
      const noteGone = () => {
        for (const [name, p] of Object.entries(watched)) {
          if (!(name in gone) && !Alive(p)) gone[name] = performance.now();
        }
      };
      const goneWatch = setInterval(noteGone, 10);
      const offlineBefore = subscriber.online.lastIndexOf('false');
      const outputBefore = spectate.output.length;
      if (c.stop === 'SIGTERM') spectate.Terminate();
      else spectate.Interrupt();
      const exit = await spectate.Exit(60000);
      clearInterval(goneWatch);
      noteGone();
      assert.deepEqual(exit, { code: 0, signal: null }, spectate.output);
      assert.ok(gone.server <= gone.bridge && gone.bridge <= gone.broker,
                `server, bridge, broker end in that order: ${JSON.stringify(gone)}`);

      assert.ok(await Eventually(() => spectate.seen.every((p) => !Alive(p)), 10000),
                `nothing it started is left: ${JSON.stringify(spectate.seen.filter(Alive))}`);
      assert.deepEqual(spectate.TempFolders(), [], 'its temporary folder is gone');
      // No traceback, no line of websockify's (not for the browser that
      // refused the certificate, nor for the http visit), and from the
      // stop nothing but what the server itself may say on its way out.
      assert.doesNotMatch(spectate.output, /Traceback/);
      assert.deepEqual(spectate.output.split('\n').filter((l) => l !== '' && !kOwnLine.test(l)), [],
                       'the script prints nothing but its own lines and the server\'s');
      const stopLines = spectate.output.slice(outputBefore).split('\n').filter((l) => l !== '');
      assert.deepEqual(stopLines.filter((l) => !/^paddleball\.\w+: /.test(l)), [],
                       'the stop prints nothing of its own');

      assert.ok(subscriber.online.lastIndexOf('false') > offlineBefore,
                `the subscriber saw the server end: ${JSON.stringify(subscriber.online)}`);
      assert.match(logAtOffline, /Server is ready/, 'the broker ran as the server said goodbye');
      assert.doesNotMatch(logAtOffline, /Trapped "\w+" signal/,
                          '`online false` came before the broker was stopped');
      const statuses = await Eventually(async () => {
        const seen = await Statuses(page);
        return seen.lastIndexOf('ended') > seen.lastIndexOf('live') ? seen : null;
      }, 5000);
      assert.ok(statuses, `the page said the server has ended: ${JSON.stringify(await Statuses(page))}`);
    } finally {
      subscriber?.Stop();
      await browser?.close();
      spectate.Kill();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
}

// A broker or a bridge that starts and never listens (a program of the
// same name, earlier on PATH, that only sleeps): the script waits its 10 s
// for the port, names the one that did not listen, ends with status 1,
// prints no URL, and leaves nothing running.
const silent = [
  { part: 'broker', program: 'nats-server', line: /^spectate: nats-server does not listen on 127\.0\.0\.1 /m },
  { part: 'bridge', program: 'websockify', line: /^spectate-web: websockify does not listen on 127\.0\.0\.1:12380 /m },
];

for (const c of silent) {
  test(`spectate with a ${c.part} that never listens ends with a line naming it`, async () => {
    assert.ok(process.env.PADDLEBALL_BINARY, 'PADDLEBALL_BINARY names the server program');
    assert.ok(process.env.PADDLEBALL_WEB_DIR, 'PADDLEBALL_WEB_DIR names the built page');
    const dir = ScratchDir('spectate-test');
    const bin = path.join(dir, 'bin');
    fs.mkdirSync(bin);
    fs.writeFileSync(path.join(bin, c.program), '#!/bin/sh\nexec sleep 60\n', { mode: 0o755 });
    const spectate = Spectate.Launch(dir, { PATH: `${bin}:${process.env.PATH}` });
    try {
      assert.ok(await Eventually(() => spectate.Processes().some((p) => CommandLine(p.pid) === 'sleep 60'), 20000, 20),
                `the silent ${c.program} runs: ${spectate.output}`);
      const exit = await spectate.Exit(40000);
      assert.deepEqual(exit, { code: 1, signal: null }, spectate.output);
      assert.match(spectate.output, c.line);
      assert.doesNotMatch(spectate.output, /^(?:mqtt|websocket|watch|page): |spectate: Ctrl\+C /m);
      assert.ok(!spectate.seen.some((p) => p.comm === 'paddleball'), 'no server was started');
      assert.ok(await Eventually(() => spectate.seen.every((p) => !Alive(p)), 10000),
                `nothing it started is left: ${JSON.stringify(spectate.seen.filter(Alive))}`);
      assert.deepEqual(spectate.TempFolders(), [], 'its temporary folder is gone');
    } finally {
      spectate.Kill();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
}
