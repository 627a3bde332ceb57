// What the page reads and says, with no DOM and no network: a game state
// from the feed, a counter's text, a command line for the server, and the
// status line from what the feed has told so far.
import { Layout } from './layout.js';

// A client area larger than this is not believed.
const kLargestClient = 100000;

function coordinate(value) {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

function point(value) {
  if (!value || typeof value !== 'object') return { x: null, y: null };
  return { x: coordinate(value.x), y: coordinate(value.y) };
}

function size(value, fallback) {
  const ok = (v) => typeof v === 'number' && Number.isFinite(v) && v > 0 && v <= kLargestClient;
  if (!value || typeof value !== 'object' || !ok(value.width) || !ok(value.height)) {
    return { ...fallback };
  }
  return { width: value.width, height: value.height };
}

function count(value) {
  return typeof value === 'number' && Number.isInteger(value) && value >= 0 ? value : 0;
}

// One message of `<prefix>/state` as the page uses it, or null when it is no
// JSON object. Members that are missing or of the wrong kind take harmless
// values: a coordinate that is no finite number hides its shape, a counter
// that is no whole number reads 0, a client area that is none is the
// window's default.
export function parseState(text) {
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
    ball: point(raw.ball),
    red: point(raw.red),
    green: point(raw.green),
    hits: { red: count(hits.red), green: count(hits.green) },
    line: typeof raw.line === 'string' ? raw.line : '',
    client: size(raw.client, Layout.defaultClient),
  };
}

// `<prefix>/online` as true or false, or null when it is neither.
export function parseOnline(text) {
  const value = String(text).trim();
  if (value === 'true') return true;
  if (value === 'false') return false;
  return null;
}

// A counter's text, as the window shows it: its word while it is 0, then
// its digits.
export function counterText(count, word) {
  return count === 0 ? word : String(count);
}

// A command line: the player's digit, then the paddle's top-left corner in
// whole logical units, "1100;250\r\n" for the red paddle at (100, 250).
export function commandLine(paddle, x, y) {
  const whole = (v) => String(Math.round(v) + 0);  // no "-0"
  return `${paddle === 'red' ? '1' : '2'}${whole(x)};${whole(y)}\r\n`;
}

// What the page says of playing: the paddle it plays (null for none) and
// the bridge's state ('open', 'lost', 'connecting' or 'closed').
export function playingText({ paddle, bridge }) {
  if (!paddle) return 'Watching. Take a paddle to play.';
  const how = 'the mouse, a finger or the arrow keys move it';
  if (bridge === 'open') return `You play the ${paddle} paddle: ${how}.`;
  if (bridge === 'lost') return `You play the ${paddle} paddle; the game is out of reach, reconnecting…`;
  return `You play the ${paddle} paddle; connecting…`;
}

// Every text playingText() gives.
export const kPlayingTexts = Object.freeze([...new Set(
    [null, 'red', 'green'].flatMap((paddle) => ['open', 'lost', 'connecting', 'closed'].map(
        (bridge) => playingText({ paddle, bridge }))))]);

// A move's round trip in milliseconds, as the page shows it.
export function roundTripText(ms) {
  return `Round trip: ${Math.round(ms)} ms`;
}

// ---------------------------------------------------------------------------
// The feed's status

// What the feed has told: the connection ('connecting' until the first
// connection, 'connected', or 'lost' from a loss until the next connection,
// through every try in between), the server's `online` flag (null until
// known), when it changed from true to false (null when it did not, or
// when that is settled), and whether a state came on this connection.
export const kFeedStart =
    Object.freeze({ connection: 'connecting', online: null, offlineAt: null, hasState: false });

// A broker that shuts down publishes the server's will (`online` false) to
// its subscribers as it closes their connections: a `false` followed this
// soon after a `true` and followed this soon by the loss of the connection
// is the broker going, not the server.
// The server's own goodbye comes well before whatever stops the broker.
export const kWillBeforeLossMs = 250;

// The feed's status after `event`: { kind, at } with `at` in milliseconds
// (any clock that only goes forward) and kind 'connecting' (a try begins),
// 'connected', 'lost', 'state' (a state came) or 'online' with its `value`.
export function feedAfter(feed, event) {
  const at = event.at ?? 0;
  switch (event.kind) {
    case 'connecting':
      // A retry after a loss is still the loss.
      return feed.connection === 'lost' ? feed : { ...feed, connection: 'connecting' };
    case 'connected':
      // A new connection is told the retained state and flag afresh; an
      // ended server stays ended until a flag says otherwise.
      return { ...feed, connection: 'connected', online: feed.online === false ? false : null,
               hasState: false };
    case 'lost':
      if (feed.online === false && feed.offlineAt !== null && feed.connection === 'connected' &&
          at - feed.offlineAt < kWillBeforeLossMs) {
        return { ...feed, connection: 'lost', online: null, offlineAt: null };
      }
      return { ...feed, connection: 'lost' };
    case 'state':
      return { ...feed, hasState: true };
    case 'online':
      // Only a change from true can be a will in flight; a `false` that
      // was there before (retained, told on subscribing) is the end.
      if (event.value === false && feed.online === true) return { ...feed, online: false, offlineAt: at };
      if (event.value === false) return { ...feed, online: false };
      return { ...feed, online: true, offlineAt: null };
    default:
      throw new Error(`feedAfter: no such event ${event.kind}`);
  }
}

export const kStatusText = Object.freeze({
  connecting: 'Connecting…',
  waiting: 'Connected; waiting for the game…',
  live: 'Live',
  reconnecting: 'The broker is out of reach; reconnecting…',
  ended: 'The server has ended.',
  endedFeedGone: 'The server has ended. The feed is gone too.',
});

// The status line for `feed`: { state, text } with state one of
// 'connecting', 'waiting', 'live', 'reconnecting', 'ended'. The server's end
// stands whatever becomes of the broker after it.
export function statusOf(feed) {
  if (feed.online === false) {
    return {
      state: 'ended',
      text: feed.connection === 'lost' ? kStatusText.endedFeedGone : kStatusText.ended,
    };
  }
  if (feed.connection === 'lost') return { state: 'reconnecting', text: kStatusText.reconnecting };
  if (feed.connection === 'connecting') return { state: 'connecting', text: kStatusText.connecting };
  if (feed.online === true || feed.hasState) return { state: 'live', text: kStatusText.live };
  return { state: 'waiting', text: kStatusText.waiting };
}
