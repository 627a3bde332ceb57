// The page's parts that need no browser, straight from web/: reading a
// state and the `online` flag, a counter's text, a command line, the part of
// a shape worth drawing, the field's scale, the status line from what the
// feed told, and the broker's URL list. Each is a table of cases.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { fitScale, Layout, visibleBox } from '../../web/layout.js';
import { pageSettings, parseUrlList, UrlRing } from '../../web/settings.js';
import {
  commandLine, counterText, feedAfter, kFeedStart, kStatusText, kWillBeforeLossMs, parseOnline, parseState,
  statusOf,
} from '../../web/state.js';

const kDefaultClient = { width: 363, height: 480 };
const kFull = {
  seq: 7, ball: { x: 10.5, y: 20 }, red: { x: 1, y: 2 }, green: { x: 3, y: 4 },
  hits: { red: 2, green: 0 }, line: '1100;250', client: { width: 400, height: 500 },
};

test('a state is read with harmless values for what is missing or wrong', () => {
  const hidden = { x: null, y: null };
  for (const [what, text, expected] of [
    ['a whole state', JSON.stringify(kFull), kFull],
    ['no JSON', '{"seq":', null],
    ['an array', '[1,2]', null],
    ['null', 'null', null],
    ['a number', '5', null],
    ['an empty object', '{}', {
      seq: null, ball: hidden, red: hidden, green: hidden, hits: { red: 0, green: 0 }, line: '',
      client: kDefaultClient,
    }],
    ['coordinates of the wrong kind', JSON.stringify({
      ...kFull, ball: { x: '1', y: 2 }, red: 5, green: { x: 1 },
    }), { ...kFull, ball: { x: null, y: 2 }, red: hidden, green: { x: 1, y: null } }],
    ['counters that are no whole number of hits', JSON.stringify({
      ...kFull, hits: { red: -1, green: 2.5 },
    }), { ...kFull, hits: { red: 0, green: 0 } }],
    ['a client area too large', JSON.stringify({ ...kFull, client: { width: 1e9, height: 5 } }),
     { ...kFull, client: kDefaultClient }],
    ['a client area of nothing', JSON.stringify({ ...kFull, client: { width: 0, height: 5 } }),
     { ...kFull, client: kDefaultClient }],
    ['a line that is no text', JSON.stringify({ ...kFull, line: 12 }), { ...kFull, line: '' }],
    ['a seq that is no number', JSON.stringify({ ...kFull, seq: '7' }), { ...kFull, seq: null }],
  ]) {
    assert.deepEqual(parseState(text), expected, what);
  }
});

test('the online flag is true, false or not understood', () => {
  for (const [text, expected] of [
    ['true', true], ['false', false], [' false\n', false], ['TRUE', null], ['1', null], ['', null],
  ]) {
    assert.equal(parseOnline(text), expected, JSON.stringify(text));
  }
});

test('a counter shows its word at 0 and its digits after', () => {
  for (const [count, expected] of [[0, 'красный'], [1, '1'], [12, '12'], [100000, '100000']]) {
    assert.equal(counterText(count, 'красный'), expected);
  }
});

test('a command line names the player and the corner in whole units', () => {
  for (const [paddle, x, y, expected] of [
    ['red', 100, 250, '1100;250\r\n'],
    ['green', 0, 0, '20;0\r\n'],
    ['red', 84.5, 284.49, '185;284\r\n'],
    ['green', -12, -0.4, '2-12;0\r\n'],   // never "-0"
    ['red', -0, 3, '10;3\r\n'],
    ['green', 345.6, 479.5, '2346;480\r\n'],
  ]) {
    assert.equal(commandLine(paddle, x, y), expected, `${paddle} ${x} ${y}`);
  }
});

test('a shape is drawn whole near the area, cut down far outside it, and hidden outside', () => {
  const area = { width: 363, height: 480 };
  const box = (x, y, width, height) => ({ x, y, width, height });
  for (const [what, [x, y, size, kind], expected] of [
    ['inside', [100, 150, 30, 'rectangle'], box(100, 150, 30, 30)],
    ['no position', [null, 150, 30, 'rectangle'], null],
    ['across the left edge, within the margin', [-4, 10, 30, 'rectangle'], box(-4, 10, 30, 30)],
    ['across the left edge, past the margin', [-12, 465, 30, 'rectangle'], box(-4, 465, 22, 19)],
    ['past the right edge by a unit', [345, 300, 30, 'rectangle'], box(345, 300, 22, 30)],
    ['wholly past the right edge', [363, 300, 30, 'rectangle'], null],
    ['wholly above', [100, -30, 30, 'rectangle'], null],
    ['an infinite coordinate', [Infinity, 10, 30, 'rectangle'], null],
    ['so large its far side is infinite', [1e308, 10, 1e308, 'rectangle'], null],
    ['a circle across the edge, drawn whole', [-12, 465, 20, 'circle'], box(-12, 465, 20, 20)],
    ['a rectangle as large as the world', [-1e7, -1e7, 3e7, 'rectangle'], box(-4, -4, 371, 488)],
    ['a circle as large as the world', [-1e7, -1e7, 3e7, 'circle'], null],
  ]) {
    assert.deepEqual(visibleBox(x, y, size, kind, area), expected, what);
  }
});

test('the field is as large as the free space allows, or at the fixed scale', () => {
  for (const [what, free, fixed, expected] of [
    ['tall free space: the width limits', { width: 363, height: 2000 }, null, 1],
    ['wide free space: the height limits', { width: 2000, height: 960 }, null, 2],
    ['a fixed scale', { width: 100, height: 100 }, 1.5, 1.5],
    ['no free space', { width: 0, height: 0 }, null, 1],
  ]) {
    assert.equal(fitScale(Layout.defaultClient, free, fixed), expected, what);
  }
});

// The status line after each of `events`, a second apart unless an event
// says `after` (milliseconds after the one before it).
function statuses(events) {
  let feed = kFeedStart;
  let at = 0;
  return events.map((event) => {
    const e = typeof event === 'string' ? { kind: event } : event;
    at += e.after ?? 1000;
    feed = feedAfter(feed, { ...e, at });
    return statusOf(feed).state;
  });
}

test('the status follows the feed, and the server\'s end stands whatever the broker does', () => {
  const ended = { kind: 'online', value: false };
  const back = { kind: 'online', value: true };
  const justBefore = (kind) => ({ kind, after: kWillBeforeLossMs / 2 });
  for (const [what, events, expected] of [
    ['the start', ['connecting'], ['connecting']],
    ['connected, then the game', ['connected', 'state'], ['waiting', 'live']],
    ['the flag before any state', ['connected', back], ['waiting', 'live']],
    ['a loss, and tries that do not answer',
     ['connected', 'state', 'lost', 'connecting', 'lost', 'connecting'],
     ['waiting', 'live', 'reconnecting', 'reconnecting', 'reconnecting', 'reconnecting']],
    ['the first try lost', ['connecting', 'lost', 'connecting'], ['connecting', 'reconnecting', 'reconnecting']],
    ['back after a loss', ['connected', 'state', 'lost', 'connecting', 'connected', 'state'],
     ['waiting', 'live', 'reconnecting', 'reconnecting', 'waiting', 'live']],
    ['the server ends', ['connected', 'state', ended], ['waiting', 'live', 'ended']],
    ['the server ends, then the broker goes', ['connected', 'state', ended, 'lost', 'connecting', 'lost'],
     ['waiting', 'live', 'ended', 'ended', 'ended', 'ended']],
    ['ended, the broker back with the flag retained', [ended, 'lost', 'connected', ended, 'state'],
     ['ended', 'ended', 'ended', 'ended', 'ended']],
    ['a new server after the end', ['connected', ended, 'state', back], ['waiting', 'ended', 'ended', 'live']],
    ['a broker that shuts down sends the server\'s will just before the loss',
     ['connected', back, 'state', ended, justBefore('lost'), 'connecting', 'connected', ended, back],
     ['waiting', 'live', 'live', 'ended', 'reconnecting', 'reconnecting', 'waiting', 'ended', 'live']],
    ['a late visitor told the end on subscribing, and the broker goes at once',
     ['connected', ended, { kind: 'state', after: 10 }, justBefore('lost')],
     ['waiting', 'ended', 'ended', 'ended']],
    ['the end settled long enough before the loss',
     ['connected', back, ended, { kind: 'lost', after: kWillBeforeLossMs }],
     ['waiting', 'live', 'ended', 'ended']],
  ]) {
    assert.deepEqual(statuses(events), expected, what);
  }
  // The words, as the page and the README spell them.
  let feed = feedAfter(kFeedStart, { kind: 'connected' });
  feed = feedAfter(feed, ended);
  assert.equal(statusOf(feed).text, 'The server has ended.');
  assert.equal(statusOf(feedAfter(feed, { kind: 'lost', at: 10000 })).text, kStatusText.endedFeedGone);
  assert.match(kStatusText.endedFeedGone, /^The server has ended\./);
  assert.equal(statusOf(kFeedStart).text, 'Connecting…');
  assert.equal(statusOf(feedAfter(kFeedStart, { kind: 'lost' })).text,
               'The broker is out of reach; reconnecting…');
});

test('the broker\'s URLs: a list separated by commas, bad items left out and named', () => {
  const a = 'ws://127.0.0.1:4001/mqtt', b = 'wss://broker.example:443/mqtt', c = 'ws://[::1]:4003/mqtt';
  for (const [what, text, urls, rejected] of [
    ['one', a, [a], []],
    ['three', `${a},${b},${c}`, [a, b, c], []],
    ['blanks around the items', `  ${a} ,\t${b}  `, [a, b], []],
    ['an empty item', `${a},,${b},`, [a, b], []],
    ['a bad item among good ones', `${a},http://127.0.0.1:4002/mqtt,${b},nonsense`, [a, b],
     ['http://127.0.0.1:4002/mqtt', 'nonsense']],
    ['all bad', 'mqtt://127.0.0.1:1883, ws//x', [], ['mqtt://127.0.0.1:1883', 'ws//x']],
    ['nothing', '', [], []],
    ['none given', null, [], []],
  ]) {
    assert.deepEqual(parseUrlList(text), { urls, rejected }, what);
  }
});

test('the page\'s settings come from its address, with defaults for what it leaves out', () => {
  const at = (href) => new URL(href);
  for (const [what, href, expected] of [
    ['nothing given, over http', 'http://game.example:12380/', {
      mqttUrls: ['ws://game.example:12383/mqtt'], rejectedMqttUrls: [],
      playUrl: 'ws://game.example:12380/', topic: 'paddleball', scale: null,
    }],
    ['nothing given, over https', 'https://game.example/index.html', {
      mqttUrls: ['wss://game.example:12383/mqtt'], rejectedMqttUrls: [],
      playUrl: 'wss://game.example:12380/', topic: 'paddleball', scale: null,
    }],
    ['two brokers, a topic and a scale',
     'http://h/?mqtt=ws://a:1/mqtt,ws://b:2/mqtt&play=ws://p:3/&topic=t&scale=2', {
       mqttUrls: ['ws://a:1/mqtt', 'ws://b:2/mqtt'], rejectedMqttUrls: [],
       playUrl: 'ws://p:3/', topic: 't', scale: 2,
     }],
    ['only bad brokers: the default, the bad ones named', 'http://h/?mqtt=x,y&scale=-1', {
      mqttUrls: ['ws://h:12383/mqtt'], rejectedMqttUrls: ['x', 'y'],
      playUrl: 'ws://h:12380/', topic: 'paddleball', scale: null,
    }],
  ]) {
    assert.deepEqual(pageSettings(at(href)), expected, what);
  }
});

test('the broker\'s nodes are tried in turn, round and round', () => {
  const ring = new UrlRing(['a', 'b', 'c']);
  const tried = [ring.current];
  for (let i = 0; i < 6; ++i) tried.push(ring.advance());
  assert.deepEqual(tried, ['a', 'b', 'c', 'a', 'b', 'c', 'a']);
  const one = new UrlRing(['only']);
  assert.deepEqual([one.current, one.advance(), one.advance()], ['only', 'only', 'only']);
  assert.throws(() => new UrlRing([]));
});
