// Moves out: the paddle this page plays, if any, turned from the mouse, a
// finger or the arrow keys into command lines for the server, over a
// WebSocket bridge to its paddle-control port.
import { Layout } from './layout.js';
import { commandLine } from './state.js';

// The fewest milliseconds between two command lines: at most 30 a second.
export const kMoveInterval = 34;
// Command lines sent and not yet answered, at most.
export const kMovesInFlight = 3;
// A reply line longer than this is no position line: the bridge is dropped.
export const kLongestReply = 1024;
// How long after its own last move the page keeps to its own position for
// the arrow keys, before it takes the feed's again (another player of the
// same paddle may have moved it since).
export const kOwnPositionMs = 1000;
export const kArrowStep = 10;
// The pause before the bridge is tried again after a loss: the first, then
// twice as long each time up to the longest.
export const kFirstRetryMs = 500;
export const kLongestRetryMs = 5000;
// The WebSocket close code for a link given up on purpose ("normal").
const kNormalClosure = 1000;

// The WebSocket to the bridge: sends command lines as binary frames and
// reads every reply line, matching each with the line it answers for the
// round trip. Reopens by itself after a loss while it is wanted.
class PaddleLink {
  constructor(url, on) {
    this.url = url;
    this.on = on;  // open(), closed(), reply(milliseconds)
    this.socket = null;
    this.wanted = false;
    this.sentAt = [];
    this.input = '';
    this.retry = null;
    this.pause = kFirstRetryMs;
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
    if (this.socket) this.socket.close(kNormalClosure);
  }

  connect() {
    this.retry = null;
    const socket = new WebSocket(this.url);
    socket.binaryType = 'arraybuffer';
    this.socket = socket;
    this.input = '';
    this.sentAt = [];
    socket.onopen = () => {
      this.pause = kFirstRetryMs;
      this.on.open();
    };
    socket.onmessage = (event) => this.read(event.data);
    socket.onclose = (event) => {
      if (this.socket !== socket) return;
      this.socket = null;
      this.sentAt = [];
      this.on.closed(event.code);
      if (this.wanted) {
        this.retry = setTimeout(() => this.connect(), this.pause);
        this.pause = Math.min(this.pause * 2, kLongestRetryMs);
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
    if (this.input.length > kLongestReply) {
      console.error(`paddle bridge: a reply line longer than ${kLongestReply} bytes; dropping it`);
      this.socket.close(kNormalClosure);
    }
  }
}

// The paddle this page plays, if any, and where it goes: pointer and keys in,
// at most 30 command lines a second out, always the newest position.
export class Player {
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
  play(paddle) {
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
  seeState(state) {
    this.feedPosition.red = state.red;
    this.feedPosition.green = state.green;
  }

  // The paddle's centre to (x, y) in logical units.
  moveCentreTo(x, y) {
    if (!this.paddle) return;
    this.moveTo(Math.round(x) - Layout.paddle / 2, Math.round(y) - Layout.paddle / 2);
  }

  // The paddle's top-left corner moved by (dx, dy) from where it is.
  moveBy(dx, dy) {
    if (!this.paddle) return;
    let base = this.now() - this.ownAt < kOwnPositionMs ? this.own : null;
    const seen = this.feedPosition[this.paddle];
    if (!base && seen && seen.x !== null && seen.y !== null) base = seen;
    if (!base) base = this.own;
    if (!base) return;
    this.moveTo(Math.round(base.x) + dx, Math.round(base.y) + dy);
  }

  moveTo(x, y) {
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
    this.link.send(commandLine(this.paddle, this.next.x, this.next.y));
    this.lastSentAt = this.now();
    this.next = null;
  }
}

// The pointer on `field` and the arrow keys on the page, handed to `player`;
// `client()` gives the field's client area in logical units.
export function bindInput(field, player, client) {
  const move = (event) => {
    if (!player.paddle) return;
    const box = field.getBoundingClientRect();
    if (box.width <= 0 || box.height <= 0) return;
    const area = client();
    const x = ((event.clientX - box.left) * area.width) / box.width;
    const y = ((event.clientY - box.top) * area.height) / box.height;
    if (event.pointerType !== 'mouse') event.preventDefault();
    player.moveCentreTo(x, y);
  };
  field.addEventListener('pointermove', move);
  field.addEventListener('pointerdown', move);

  const arrows = {
    ArrowLeft: [-kArrowStep, 0],
    ArrowRight: [kArrowStep, 0],
    ArrowUp: [0, -kArrowStep],
    ArrowDown: [0, kArrowStep],
  };
  field.ownerDocument.addEventListener('keydown', (event) => {
    const step = arrows[event.key];
    if (!step || !player.paddle || event.altKey || event.ctrlKey || event.metaKey) return;
    event.preventDefault();
    player.moveBy(step[0], step[1]);
  });
}
