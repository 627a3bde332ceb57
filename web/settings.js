// The page's settings, from its own address: where the broker and the
// bridge are, the feed's topic prefix and the drawing scale.
//
//   ?mqtt=ws://host:port/mqtt[,ws://other:port/mqtt...]  the broker's nodes
//   ?play=ws://host:port/                                 the bridge
//   ?topic=prefix                                         the feed's topics
//   ?scale=N   N CSS pixels per logical unit instead of fitting the window
//
// Each address defaults to the page's own host at the ports `make spectate`
// uses, over wss when the page came over https.

// The broker's MQTT-over-WebSocket listener and its path.
export const kBrokerWsPort = 12383;
export const kBrokerWsPath = '/mqtt';
// websockify in front of the paddle-control port, which also serves the page.
export const kBridgePort = 12380;
export const kDefaultTopic = 'paddleball';

const kWebSocketSchemes = new Set(['ws:', 'wss:']);

// The WebSocket URLs in `text`, separated by commas, blanks around each
// ignored: { urls, rejected } with the usable ones in their order and the
// items that are no ws:// or wss:// URL (empty items are skipped silently).
export function parseUrlList(text) {
  const urls = [];
  const rejected = [];
  for (const item of String(text ?? '').split(',')) {
    const trimmed = item.trim();
    if (trimmed === '') continue;
    let url = null;
    try {
      url = new URL(trimmed);
    } catch {
      url = null;
    }
    if (url && kWebSocketSchemes.has(url.protocol) && url.hostname !== '') {
      urls.push(trimmed);
    } else {
      rejected.push(trimmed);
    }
  }
  return { urls, rejected };
}

// The settings for a page at `location` (window.location or a URL): the
// broker's URLs (never empty: the default when the query names no usable
// one), the items of `mqtt=` that were not used, the bridge's URL, the topic
// prefix and the fixed scale or null.
export function pageSettings(location) {
  const query = new URLSearchParams(location.search);
  const host = location.hostname || '127.0.0.1';
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
  const scale = Number(query.get('scale'));
  const listed = parseUrlList(query.get('mqtt'));
  return {
    mqttUrls: listed.urls.length ? listed.urls
                                 : [`${scheme}://${host}:${kBrokerWsPort}${kBrokerWsPath}`],
    rejectedMqttUrls: listed.rejected,
    playUrl: query.get('play') || `${scheme}://${host}:${kBridgePort}/`,
    topic: query.get('topic') || kDefaultTopic,
    scale: Number.isFinite(scale) && scale > 0 ? scale : null,
  };
}

// The broker's nodes taken in turn: `current` is the one to try now, and
// `advance()` moves to the next after a failed try or a lost connection,
// back to the first after the last.
export class UrlRing {
  constructor(urls) {
    if (!urls.length) throw new Error('UrlRing: no URL');
    this.urls = [...urls];
    this.index = 0;
  }

  get current() {
    return this.urls[this.index];
  }

  advance() {
    this.index = (this.index + 1) % this.urls.length;
    return this.current;
  }
}
