// The paddleball page: the game as the server's window draws it, live from
// the spectator feed, and a paddle to play from the browser. This wires the
// parts together:
//   settings.js   - where the broker and the bridge are, from the address;
//   feed.js       - the game states and the server's presence, in;
//   player.js     - the pointer and the keys as command lines, out;
//   field-view.js - the drawing in between;
//   state.js, layout.js - what the others read and compute, with no DOM.
import mqtt from './mqtt.esm.js';

import { Feed } from './feed.js';
import { FieldView } from './field-view.js';
import { bindInput, Player } from './player.js';
import { pageSettings } from './settings.js';
import { feedAfter, kFeedStart, statusOf } from './state.js';

function start() {
  const settings = pageSettings(window.location);
  for (const item of settings.rejectedMqttUrls) {
    console.error(`mqtt=: "${item}" is no ws:// or wss:// URL; left out`);
  }
  const view = new FieldView(document, settings.scale);

  // The status line: everything the feed told, in one place.
  let feedStatus = kFeedStart;
  let broker = settings.mqttUrls[0];
  const tell = (event) => {
    feedStatus = feedAfter(feedStatus, { ...event, at: performance.now() });
    view.showStatus({ ...statusOf(feedStatus), broker });
  };

  let paddle = null, bridge = 'closed';
  const playing = () => view.showPlaying({ paddle, bridge });
  const player = new Player(settings.playUrl, {
    paddle: (name) => { paddle = name; playing(); },
    bridge: (kind) => { bridge = kind; playing(); },
    roundTrip: (ms) => view.showRoundTrip(ms),
  });

  // The same problem, said again at every try, is told once.
  let lastProblem = null;
  new Feed({
    urls: settings.mqttUrls,
    topic: settings.topic,
    connect: mqtt.connect,
    on: {
      state: (state) => {
        player.seeState(state);
        view.showState(state);
        tell({ kind: 'state' });
      },
      online: (value) => tell({ kind: 'online', value }),
      connection: (kind, url) => {
        broker = url;
        if (kind === 'connected') lastProblem = null;
        tell({ kind });
      },
      problem: (text) => {
        if (text !== lastProblem) console.warn(`feed: ${text}`);
        lastProblem = text;
      },
    },
  });

  bindInput(view.field, player, () => view.clientArea());
  for (const name of ['red', 'green']) {
    view.buttons[name].addEventListener('click', () => player.play(paddle === name ? null : name));
  }
  playing();
}

start();
