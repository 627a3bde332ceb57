// The paddleball page: the game as the server's window draws it, live from
// the spectator feed, and a paddle to play from the browser.
//
// Three parts, wired at the bottom of this file:
//   Feed       - the game states and the server's presence, from the MQTT
//                feed over WebSocket (in);
//   Player     - the mouse, a finger or the arrow keys turned into command
//                lines for the server, over a WebSocket bridge to its
//                paddle-control port (out);
//   FieldView  - the drawing in between: it keeps only the newest of what
//                it was told and touches the DOM inside requestAnimationFrame,
//                so nothing is drawn while nothing arrives, and a hidden tab
//                draws nothing at all.
import mqtt from './mqtt.esm.js';

// ---------------------------------------------------------------------------
// Settings

// The broker's and the bridge's addresses: `?mqtt=ws://host:port/mqtt` and
// `?play=ws://host:port/`, each by default on the page's own host at the
// ports `make spectate` uses. `topic` is the feed's topic prefix; `scale`,
// when given, draws the field at that many CSS pixels per logical unit in
// place of fitting it to the window.
function PageSettings(location) {
  const query = new URLSearchParams(location.search);
  const host = location.hostname || '127.0.0.1';
  const secure = location.protocol === 'https:';
  const scheme = secure ? 'wss' : 'ws';
  const scale = Number(query.get('scale'));
  return {
    mqttUrl: query.get('mqtt') || `${scheme}://${host}:12383/mqtt`,
    playUrl: query.get('play') || `${scheme}://${host}:12380/`,
    topic: query.get('topic') || 'paddleball',
    scale: Number.isFinite(scale) && scale > 0 ? scale : null,
  };
}

// ---------------------------------------------------------------------------
// The game's picture

// The window's fixed sizes, in logical units.
const Layout = Object.freeze({
  editHeight: 49,       // Panel1 with Edit1, docked to the top
  panelHeight: 40,      // Panel2 with the counters, under it
  label1Width: 89,      // the red counter, at the panel's left
  label2Width: 91,      // the green counter, at its right
  editTextLeft: 4,      // the edit frame's unit and its inner margin of 3
  paddle: 30,
  ball: 20,
  defaultClient: Object.freeze({ width: 363, height: 480 }),
});

// How far beyond the visible area a clipped rectangle still reaches, so that
// its outline stays out of sight, and the largest circle drawn.
const kClipMargin = 4;
const kLargestCircle = 1e6;
// A client area larger than this is not believed.
const kLargestClient = 100000;

function Coordinate(value) {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

function Point(value) {
  if (!value || typeof value !== 'object') return { x: null, y: null };
  return { x: Coordinate(value.x), y: Coordinate(value.y) };
}

function Size(value, fallback) {
  const ok = (v) => typeof v === 'number' && Number.isFinite(v) && v > 0 && v <= kLargestClient;
  if (!value || typeof value !== 'object' || !ok(value.width) || !ok(value.height)) {
    return { ...fallback };
  }
  return { width: value.width, height: value.height };
}

function Count(value) {
  return typeof value === 'number' && Number.isInteger(value) && value >= 0 ? value : 0;
}

// One message of `<prefix>/state` as the page uses it, or null when it is no
// JSON object. Members that are missing or of the wrong kind take harmless
// values: a coordinate that is no finite number hides its shape.
function ParseState(text) {
  let raw;
  try {
    raw = JSON.parse(text);
  } catch {
    return null;
  }
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return null;
  const hits = raw.hits && typeof raw.hits === 'object' ? raw.hits : {};
  return {
    seq: typeof raw.seq === 'number' ? raw.seq : null,
    ball: Point(raw.ball),
    red: Point(raw.red),
    green: Point(raw.green),
    hits: { red: Count(hits.red), green: Count(hits.green) },
    line: typeof raw.line === 'string' ? raw.line : '',
    client: Size(raw.client, Layout.defaultClient),
  };
}

// A counter's text: its word while it is 0, then its digits.
function CounterText(count, word) {
  return count === 0 ? word : String(count);
}

// The part of a shape's box worth drawing in an area of `area` logical
// units: nothing when the box is not finite or lies wholly outside; a
// rectangle far outside is cut down to the area and a margin around it (its
// outline then stays out of sight), a circle is drawn whole unless it is
// absurdly large.
function VisibleBox(x, y, size, kind, area) {
  if (x === null || y === null) return null;
  const right = x + size, bottom = y + size;
  if (![x, y, right, bottom].every(Number.isFinite)) return null;
  if (!(right > x) || !(bottom > y)) return null;
  if (right <= 0 || bottom <= 0 || x >= area.width || y >= area.height) return null;
  const minX = -kClipMargin, minY = -kClipMargin;
  const maxX = area.width + kClipMargin, maxY = area.height + kClipMargin;
  if (x >= minX && y >= minY && right <= maxX && bottom <= maxY) {
    return { x, y, width: right - x, height: bottom - y };
  }
  if (kind === 'circle') {
    if (Math.max(right - x, bottom - y) > kLargestCircle) return null;
    return { x, y, width: right - x, height: bottom - y };
  }
  const l = Math.max(x, minX), t = Math.max(y, minY);
  const r = Math.min(right, maxX), b = Math.min(bottom, maxY);
  return { x: l, y: t, width: r - l, height: b - t };
}

// ---------------------------------------------------------------------------
// Feed: the game from the broker

// Connects to the broker at `url`, follows `<topic>/state` and
// `<topic>/online`, and reconnects by itself whenever the broker goes. Tells
// `on.state(state)`, `on.online(bool)` and `on.connection(kind)` with kind
// one of 'connecting', 'connected', 'lost'.
class Feed {
  constructor(url, topic, on, connect = mqtt.connect) {
    this.topics = { state: `${topic}/state`, online: `${topic}/online` };
    this.on = on;
    const decoder = new TextDecoder();
    on.connection('connecting');
    this.client = connect(url, {
      protocolVersion: 4,
      clean: true,
      keepalive: 30,
      reconnectPeriod: 1000,
      connectTimeout: 5000,
      resubscribe: true,
      // mqtt.js drops an IPv6 address's brackets when it builds the
      // WebSocket's URL; they go back in.
      transformWsUrl: (built, opts) => (opts.hostname.includes(':')
        ? built.replace(`://${opts.hostname}:`, `://[${opts.hostname}]:`) : built),
    });
    // Once lost, the feed stays lost through every try until one connects.
    let lost = false;
    this.client.on('connect', () => {
      lost = false;
      on.connection('connected');
      this.client.subscribe([this.topics.state, this.topics.online], { qos: 0 });
    });
    this.client.on('reconnect', () => {
      if (!lost) on.connection('connecting');
    });
    const lose = () => {
      lost = true;
      on.connection('lost');
    };
    this.client.on('close', lose);
    this.client.on('offline', lose);
    // A failed connection is followed by 'close' and a new try.
    this.client.on('error', () => {});
    this.client.on('message', (topic, payload) => {
      const text = decoder.decode(payload);
      if (topic === this.topics.state) {
        const state = ParseState(text);
        if (state) on.state(state);
      } else if (topic === this.topics.online) {
        const value = text.trim();
        if (value === 'true' || value === 'false') on.online(value === 'true');
      }
    });
  }
}

// What the status line says, from the feed's connection, the server's
// `online` flag (null until known) and whether a state came.
function StatusOf(connection, online, hasState) {
  if (connection === 'lost') {
    return { state: 'reconnecting', text: 'The broker is out of reach; reconnecting…' };
  }
  if (connection === 'connecting') return { state: 'connecting', text: 'Connecting…' };
  if (online === false) return { state: 'ended', text: 'The server has ended.' };
  if (online === true || hasState) return { state: 'live', text: 'Live' };
  return { state: 'waiting', text: 'Connected; waiting for the game…' };
}

// ---------------------------------------------------------------------------
// Player: moves out

// The fewest milliseconds between two command lines: at most 30 a second.
const kMoveInterval = 34;
// Command lines sent and not yet answered, at most.
const kMovesInFlight = 3;
// A reply line longer than this is no position line: the bridge is dropped.
const kLongestReply = 1024;
// How long after its own last move the page keeps to its own position for
// the arrow keys, before it takes the feed's again (another player of the
// same paddle may have moved it since).
const kOwnPositionMs = 1000;
const kArrowStep = 10;

// A command line: the player's digit, then the paddle's top-left corner in
// whole logical units, "1100;250" for the red paddle at (100, 250).
function CommandLine(paddle, x, y) {
  const whole = (v) => String(Math.round(v) + 0);  // no "-0"
  return `${paddle === 'red' ? '1' : '2'}${whole(x)};${whole(y)}\r\n`;
}

// The WebSocket to the bridge in front of the server's paddle-control port:
// sends command lines as binary frames and reads every reply line, matching
// each with the line it answers for the round trip. Reopens by itself after
// a loss while it is wanted.
class PaddleLink {
  constructor(url, on) {
    this.url = url;
    this.on = on;  // open(), closed(), reply(milliseconds)
    this.socket = null;
    this.wanted = false;
    this.sentAt = [];
    this.input = '';
    this.retry = null;
    this.pause = 500;
    this.decoder = new TextDecoder();  // position lines are plain ASCII
  }

  get open() {
    return this.socket !== null && this.socket.readyState === WebSocket.OPEN;
  }

  get unanswered() {
    return this.sentAt.length;
  }

  start() {
    this.wanted = true;
    if (this.socket || this.retry) return;
    this.connect();
  }

  stop() {
    this.wanted = false;
    clearTimeout(this.retry);
    this.retry = null;
    if (this.socket) this.socket.close();
  }

  connect() {
    this.retry = null;
    const socket = new WebSocket(this.url);
    socket.binaryType = 'arraybuffer';
    this.socket = socket;
    this.input = '';
    this.sentAt = [];
    socket.onopen = () => {
      this.pause = 500;
      this.on.open();
    };
    socket.onmessage = (event) => this.read(event.data);
    socket.onclose = () => {
      if (this.socket !== socket) return;
      this.socket = null;
      this.sentAt = [];
      this.on.closed();
      if (this.wanted) {
        this.retry = setTimeout(() => this.connect(), this.pause);
        this.pause = Math.min(this.pause * 2, 5000);
      }
    };
  }

  send(line) {
    const bytes = new Uint8Array(line.length);
    for (let i = 0; i < line.length; ++i) bytes[i] = line.charCodeAt(i);
    this.socket.send(bytes);
    this.sentAt.push(performance.now());
  }

  read(data) {
    const text = typeof data === 'string' ? data : this.decoder.decode(data);
    this.input += text;
    let end;
    while ((end = this.input.indexOf('\n')) >= 0) {
      this.input = this.input.slice(end + 1);
      const sent = this.sentAt.shift();
      if (sent !== undefined) this.on.reply(performance.now() - sent);
    }
    if (this.input.length > kLongestReply) this.socket.close();
  }
}

// The paddle this page plays, if any, and where it goes: pointer and keys in,
// at most 30 command lines a second out, always the newest position.
class Player {
  constructor(playUrl, on, now = () => performance.now()) {
    this.on = on;  // paddle(name or null), bridge(kind), roundTrip(ms)
    this.now = now;
    this.paddle = null;
    this.next = null;      // the newest position not sent yet
    this.own = null;       // the last position sent or wanted
    this.ownAt = -Infinity;
    this.feedPosition = { red: null, green: null };
    this.lastSentAt = -Infinity;
    this.timer = null;
    this.link = new PaddleLink(playUrl, {
      open: () => {
        on.bridge('open');
        this.pump();
      },
      closed: () => on.bridge(this.paddle ? 'lost' : 'closed'),
      reply: (ms) => {
        on.roundTrip(ms);
        this.pump();
      },
    });
  }

  // Takes `paddle` ('red' or 'green'), or gives the paddle up with null.
  Play(paddle) {
    this.paddle = paddle;
    this.next = null;
    this.own = null;
    this.ownAt = -Infinity;
    if (paddle) {
      this.on.bridge(this.link.open ? 'open' : 'connecting');
      this.link.start();
    } else {
      this.link.stop();
    }
    this.on.paddle(paddle);
  }

  // The feed's newest state: where the paddles are now.
  SeeState(state) {
    this.feedPosition.red = state.red;
    this.feedPosition.green = state.green;
  }

  // The paddle's centre to (x, y) in logical units.
  MoveCentreTo(x, y) {
    if (!this.paddle) return;
    this.MoveTo(Math.round(x) - Layout.paddle / 2, Math.round(y) - Layout.paddle / 2);
  }

  // The paddle's top-left corner moved by (dx, dy) from where it is.
  MoveBy(dx, dy) {
    if (!this.paddle) return;
    let base = this.now() - this.ownAt < kOwnPositionMs ? this.own : null;
    const seen = this.feedPosition[this.paddle];
    if (!base && seen && seen.x !== null && seen.y !== null) base = seen;
    if (!base) base = this.own;
    if (!base) return;
    this.MoveTo(Math.round(base.x) + dx, Math.round(base.y) + dy);
  }

  MoveTo(x, y) {
    this.next = { x, y };
    this.own = this.next;
    this.ownAt = this.now();
    this.pump();
  }

  // Sends the newest position once the pause since the last line has passed
  // and the bridge has room; otherwise it comes back when it has.
  pump() {
    if (!this.next || !this.paddle || !this.link.open) return;
    if (this.link.unanswered >= kMovesInFlight) return;  // a reply pumps again
    const wait = this.lastSentAt + kMoveInterval - this.now();
    if (wait > 0) {
      if (this.timer === null) {
        this.timer = setTimeout(() => {
          this.timer = null;
          this.pump();
        }, wait);
      }
      return;
    }
    this.link.send(CommandLine(this.paddle, this.next.x, this.next.y));
    this.lastSentAt = this.now();
    this.next = null;
  }
}

// The pointer and the keys on the page, handed to the player.
function BindInput(field, player, client) {
  const move = (event) => {
    if (!player.paddle) return;
    const box = field.getBoundingClientRect();
    if (box.width <= 0 || box.height <= 0) return;
    const area = client();
    const x = ((event.clientX - box.left) * area.width) / box.width;
    const y = ((event.clientY - box.top) * area.height) / box.height;
    if (event.pointerType !== 'mouse') event.preventDefault();
    player.MoveCentreTo(x, y);
  };
  field.addEventListener('pointermove', move);
  field.addEventListener('pointerdown', move);

  const arrows = {
    ArrowLeft: [-kArrowStep, 0],
    ArrowRight: [kArrowStep, 0],
    ArrowUp: [0, -kArrowStep],
    ArrowDown: [0, kArrowStep],
  };
  document.addEventListener('keydown', (event) => {
    const step = arrows[event.key];
    if (!step || !player.paddle || event.altKey || event.ctrlKey || event.metaKey) return;
    event.preventDefault();
    player.MoveBy(step[0], step[1]);
  });
}

// ---------------------------------------------------------------------------
// FieldView: the drawing

function SetAttributes(element, values) {
  for (const [name, value] of Object.entries(values)) {
    const text = String(value);
    if (element.getAttribute(name) !== text) element.setAttribute(name, text);
  }
}

function SetText(element, text) {
  if (element.textContent !== text) element.textContent = text;
}

class FieldView {
  constructor(document, fixedScale) {
    const $ = (id) => document.getElementById(id);
    this.field = $('field');
    this.stage = $('stage');
    this.status = $('status');
    this.playing = $('playing');
    this.roundTrip = $('round-trip');
    this.buttons = { red: $('play-red'), green: $('play-green') };
    this.parts = {
      background: $('window-background'),
      editFrame: $('edit-frame'),
      editInside: $('edit-inside'),
      editTextBox: $('edit-text-box'),
      line: $('line'),
      panelOutline: $('panel-outline'),
      panelFill: $('panel-fill'),
      redHits: $('red-hits'),
      greenHits: $('green-hits'),
    };
    this.shapes = {
      red: $('red'),
      green: $('green'),
      ball: $('ball'),
    };
    this.words = {
      red: this.parts.redHits.textContent,
      green: this.parts.greenHits.textContent,
    };
    this.body = document.body;
    this.fixedScale = fixedScale;
    this.pending = {};
    this.frame = null;
    this.client = { ...Layout.defaultClient };
    if (typeof ResizeObserver === 'function') {
      new ResizeObserver(() => this.Schedule({ fit: true })).observe(this.stage);
    }
    this.Schedule({ fit: true });
  }

  // Keeps the newest of each kind of change and draws them all in the next
  // animation frame.
  Schedule(changes) {
    Object.assign(this.pending, changes);
    if (this.frame === null) this.frame = requestAnimationFrame(() => this.Draw());
  }

  ShowState(state) {
    const resized = state.client.width !== this.client.width ||
                    state.client.height !== this.client.height;
    this.client = state.client;
    this.Schedule(resized ? { state, fit: true } : { state });
  }
  ShowStatus(status) { this.Schedule({ status }); }
  ShowPlaying(playing) { this.Schedule({ playing }); }
  ShowRoundTrip(ms) { this.Schedule({ roundTrip: ms }); }
  ClientArea() { return this.client; }

  Draw() {
    this.frame = null;
    const p = this.pending;
    this.pending = {};
    if (p.state) this.DrawState(p.state);
    if (p.fit) this.Fit();
    if (p.status) {
      this.status.dataset.state = p.status.state;
      SetText(this.status, p.status.text);
    }
    if (p.playing) this.DrawPlaying(p.playing);
    if (p.roundTrip !== undefined) {
      SetText(this.roundTrip, `round trip ${Math.round(p.roundTrip)} ms`);
    }
  }

  // The field's size on the page: the client area at the fixed scale, or
  // as large as the stage allows with its proportions kept.
  Fit() {
    const { width, height } = this.client;
    let scale = this.fixedScale;
    if (!scale) {
      const free = this.stage.getBoundingClientRect();
      scale = Math.min(free.width / width, free.height / height);
      if (!Number.isFinite(scale) || scale <= 0) scale = 1;
    }
    SetAttributes(this.field, {
      viewBox: `0 0 ${width} ${height}`,
      width: width * scale,
      height: height * scale,
    });
  }

  // The window's picture, in its painting order from the bottom up (the
  // order of the elements in the page): the background, the edit field, the
  // red paddle, the green one, the ball, the counter panel.
  DrawState(state) {
    const { width, height } = state.client;
    const parts = this.parts;
    // Which state the field shows, for whoever checks it.
    SetAttributes(this.field, { 'data-seq': state.seq === null ? '' : state.seq });
    SetAttributes(parts.background, { width, height });
    SetAttributes(parts.editFrame, { width, height: Layout.editHeight });
    SetAttributes(parts.editInside, { width: Math.max(width - 2, 0), height: Layout.editHeight - 2 });
    SetAttributes(parts.editTextBox, { width: Math.max(width - 2, 0), height: Layout.editHeight - 2 });
    SetText(parts.line, state.line);

    const panelTop = Layout.editHeight;
    SetAttributes(parts.panelOutline, { y: panelTop, width, height: Layout.panelHeight });
    SetAttributes(parts.panelFill, {
      y: panelTop + 1,
      width: Math.max(width - 2, 0),
      height: Layout.panelHeight - 2,
    });
    const middle = panelTop + Layout.panelHeight / 2;
    SetAttributes(parts.redHits, { x: Layout.label1Width / 2, y: middle });
    SetAttributes(parts.greenHits, { x: width - Layout.label2Width / 2, y: middle });
    SetText(parts.redHits, CounterText(state.hits.red, this.words.red));
    SetText(parts.greenHits, CounterText(state.hits.green, this.words.green));

    const area = state.client;
    this.DrawShape(this.shapes.red, VisibleBox(state.red.x, state.red.y, Layout.paddle, 'rectangle', area));
    this.DrawShape(this.shapes.green,
                   VisibleBox(state.green.x, state.green.y, Layout.paddle, 'rectangle', area));
    this.DrawShape(this.shapes.ball, VisibleBox(state.ball.x, state.ball.y, Layout.ball, 'circle', area));
  }

  // A shape: its box filled black, then all but the box's outer unit in
  // the shape's colour, so that the outline lies one unit inside the box.
  DrawShape(group, box) {
    if (!box) {
      SetAttributes(group, { visibility: 'hidden' });
      return;
    }
    SetAttributes(group, { visibility: 'visible' });
    const [outline, fill] = group.children;
    const inner = box.width > 2 && box.height > 2;
    if (group.dataset.kind === 'circle') {
      const cx = box.x + box.width / 2, cy = box.y + box.height / 2;
      SetAttributes(outline, { cx, cy, rx: box.width / 2, ry: box.height / 2 });
      SetAttributes(fill, { cx, cy, rx: inner ? box.width / 2 - 1 : 0, ry: inner ? box.height / 2 - 1 : 0 });
    } else {
      SetAttributes(outline, box);
      SetAttributes(fill, {
        x: box.x + 1,
        y: box.y + 1,
        width: inner ? box.width - 2 : 0,
        height: inner ? box.height - 2 : 0,
      });
    }
  }

  DrawPlaying({ paddle, bridge }) {
    for (const [name, button] of Object.entries(this.buttons)) {
      SetAttributes(button, { 'aria-pressed': paddle === name });
    }
    this.body.classList.toggle('playing', paddle !== null);
    this.playing.dataset.paddle = paddle || '';
    this.playing.dataset.bridge = bridge;
    let text;
    if (!paddle) {
      text = 'Watching. Take a paddle to play.';
    } else {
      const which = paddle;
      const how = 'the mouse, a finger or the arrow keys move it';
      if (bridge === 'open') text = `You play the ${which} paddle: ${how}.`;
      else if (bridge === 'lost') text = `You play the ${which} paddle; the game is out of reach, reconnecting…`;
      else text = `You play the ${which} paddle; connecting…`;
    }
    SetText(this.playing, text);
  }
}

// ---------------------------------------------------------------------------
// Start: the three parts wired together.

function Start() {
  const settings = PageSettings(window.location);
  const view = new FieldView(document, settings.scale);

  let connection = 'connecting', online = null, hasState = false;
  const status = () => view.ShowStatus(StatusOf(connection, online, hasState));

  let paddle = null, bridge = 'closed';
  const playing = () => view.ShowPlaying({ paddle, bridge });
  const player = new Player(settings.playUrl, {
    paddle: (name) => { paddle = name; playing(); },
    bridge: (kind) => { bridge = kind; playing(); },
    roundTrip: (ms) => view.ShowRoundTrip(ms),
  });

  new Feed(settings.mqttUrl, settings.topic, {
    state: (state) => {
      hasState = true;
      player.SeeState(state);
      view.ShowState(state);
      status();
    },
    online: (value) => { online = value; status(); },
    connection: (kind) => {
      connection = kind;
      // A new connection is told the retained state and flag afresh.
      if (kind === 'connected') {
        online = null;
        hasState = false;
      }
      status();
    },
  });

  BindInput(view.field, player, () => view.ClientArea());
  for (const name of ['red', 'green']) {
    view.buttons[name].addEventListener('click', () => player.Play(paddle === name ? null : name));
  }
  status();
  playing();
}

Start();
