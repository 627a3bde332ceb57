// The game from the broker: follows `<topic>/state` and `<topic>/online`
// over MQTT on WebSocket, and reconnects by itself whenever the broker goes,
// taking the broker's nodes in turn (the next one after every failed try or
// lost connection).
import { UrlRing } from './settings.js';
import { parseOnline, parseState } from './state.js';

export const kConnectOptions = Object.freeze({
  protocolVersion: 4,     // MQTT 3.1.1, which every broker of the feed speaks
  clean: true,
  keepalive: 30,          // seconds
  reconnectPeriod: 1000,  // ms between a loss or a failed try and the next try
  // ms for a try to be answered: a node that holds a try (nats-server
  // does while it elects new stream leaders) is left for the next sooner
  connectTimeout: 2000,
  resubscribe: true,
});

export class Feed {
  // `connect` is mqtt.connect; `on` is told state(state), online(bool),
  // connection(kind, url) with kind 'connecting', 'connected' or 'lost', and
  // problem(text) for what went wrong on the way.
  constructor({ urls, topic, connect, on }) {
    this.topics = { state: `${topic}/state`, online: `${topic}/online` };
    this.on = on;
    this.ring = new UrlRing(urls);
    const decoder = new TextDecoder();
    on.connection('connecting', this.ring.current);
    this.client = connect(this.ring.current, {
      ...kConnectOptions,
      // Asked for the address before every try.
      transformWsUrl: () => this.ring.current,
    });
    this.client.on('connect', () => {
      on.connection('connected', this.ring.current);
      this.client.subscribe([this.topics.state, this.topics.online], { qos: 0 }, (error) => {
        if (error) on.problem(`subscribing on ${this.ring.current}: ${error.message}`);
      });
    });
    this.client.on('reconnect', () => on.connection('connecting', this.ring.current));
    // Every try that fails and every connection that ends closes; the next
    // try goes to the next node.
    this.client.on('close', () => {
      on.connection('lost', this.ring.current);
      this.ring.advance();
    });
    this.client.on('offline', () => on.connection('lost', this.ring.current));
    this.client.on('error', (error) => on.problem(`${this.ring.current}: ${error.message}`));
    this.client.on('message', (topic, payload) => {
      const text = decoder.decode(payload);
      if (topic === this.topics.state) {
        const state = parseState(text);
        if (state) on.state(state);
        else on.problem(`a state that is no JSON object: ${text.slice(0, 80)}`);
      } else if (topic === this.topics.online) {
        const value = parseOnline(text);
        if (value !== null) on.online(value);
      }
    });
  }
}
