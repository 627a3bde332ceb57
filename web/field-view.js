// The drawing: the game's picture as the server window paints it, the status
// line and what the page plays. It keeps only the newest of what it was
// told and touches the DOM inside requestAnimationFrame, so nothing is drawn
// while nothing arrives, and a hidden tab draws nothing at all.
import { Layout, fitScale, visibleBox } from './layout.js';
import {
  counterText, kPlayingTexts, kStatusText, playingText, roundTripText,
} from './state.js';

// The longest round trip the page keeps room for; a longer one still shows.
const kRoundTripRoomMs = 99999;

function setAttributes(element, values) {
  for (const [name, value] of Object.entries(values)) {
    const text = String(value);
    if (element.getAttribute(name) !== text) element.setAttribute(name, text);
  }
}

function setText(element, text) {
  if (element.textContent !== text) element.textContent = text;
}

// Keeps room where `element` is (its parent a `.keeps-room`, see
// style.css) for each of `texts`: a hidden copy of it that holds the text,
// without its id and never read out, lies in the same grid cell.
function keepRoom(element, texts) {
  for (const text of texts) {
    const copy = element.cloneNode(false);
    for (const name of ['id', 'role', 'aria-live', 'title']) copy.removeAttribute(name);
    copy.classList.add('room');
    copy.setAttribute('aria-hidden', 'true');
    copy.textContent = text;
    element.parentElement.append(copy);
  }
}

export class FieldView {
  constructor(document, fixedScale) {
    const $ = (id) => document.getElementById(id);
    this.field = $('field');
    this.stage = $('stage');
    this.status = $('status');
    this.playing = $('playing');
    this.roundTrip = $('round-trip');
    this.buttons = { red: $('play-red'), green: $('play-green') };
    this.score = { red: $('score-red'), green: $('score-green'), line: $('score-line') };
    this.ended = $('ended');
    this.endedScore = $('ended-score');
    // The end's overlay may be put aside to see the last picture; it comes
    // back when the game does and ends again.
    this.endedDismissed = false;
    $('ended-dismiss').addEventListener('click', () => {
      this.endedDismissed = true;
      this.ended.hidden = true;
    });
    this.hits = { red: 0, green: 0 };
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
    // Whatever these say while a person plays, the field keeps its place
    // and size: the room for each of their texts is there from the start.
    // An empty line is a space's room high.
    keepRoom(this.status, Object.values(kStatusText));
    keepRoom(this.playing, kPlayingTexts);
    keepRoom(this.roundTrip, [roundTripText(kRoundTripRoomMs)]);
    keepRoom(this.score.red, [this.words.red]);
    keepRoom(this.score.green, [this.words.green]);
    keepRoom(this.score.line, [' ']);
    this.body = document.body;
    this.fixedScale = fixedScale;
    this.pending = {};
    this.frame = null;
    this.client = { ...Layout.defaultClient };
    if (typeof ResizeObserver === 'function') {
      new ResizeObserver(() => this.schedule({ fit: true })).observe(this.stage);
    }
    this.schedule({ fit: true });
  }

  // Keeps the newest of each kind of change and draws them all in the next
  // animation frame.
  schedule(changes) {
    Object.assign(this.pending, changes);
    if (this.frame === null) this.frame = requestAnimationFrame(() => this.draw());
  }

  showState(state) {
    const resized = state.client.width !== this.client.width ||
                    state.client.height !== this.client.height;
    this.client = state.client;
    this.schedule(resized ? { state, fit: true } : { state });
  }
  showStatus(status) { this.schedule({ status }); }
  showPlaying(playing) { this.schedule({ playing }); }
  showRoundTrip(ms) { this.schedule({ roundTrip: ms }); }
  clientArea() { return this.client; }

  draw() {
    this.frame = null;
    const p = this.pending;
    this.pending = {};
    if (p.state) this.drawState(p.state);
    if (p.fit) this.fit();
    if (p.status) this.drawStatus(p.status);
    if (p.playing) this.drawPlaying(p.playing);
    if (p.roundTrip !== undefined) {
      setText(this.roundTrip, roundTripText(p.roundTrip));
    }
  }

  // The status line, and over the field the end of the game while the
  // server has ended.
  drawStatus(status) {
    this.status.dataset.state = status.state;
    this.status.dataset.broker = status.broker || '';
    setText(this.status, status.text);
    const ended = status.state === 'ended';
    if (!ended) this.endedDismissed = false;
    this.body.classList.toggle('game-over', ended);
    this.ended.hidden = !ended || this.endedDismissed;
    this.drawEndedScore();
  }

  drawEndedScore() {
    setText(this.endedScore, `Final score: red ${this.hits.red}, green ${this.hits.green}`);
  }

  // The field's size on the page: the client area at the fixed scale, or
  // as large as the stage allows with its proportions kept.
  fit() {
    const { width, height } = this.client;
    const scale = fitScale(this.client, this.stage.getBoundingClientRect(), this.fixedScale);
    setAttributes(this.field, {
      viewBox: `0 0 ${width} ${height}`,
      width: width * scale,
      height: height * scale,
    });
  }

  // The window's picture, in its painting order from the bottom up (the
  // order of the elements in the page): the background, the edit field, the
  // red paddle, the green one, the ball, the counter panel.
  drawState(state) {
    const { width, height } = state.client;
    const parts = this.parts;
    // Which state the field shows, for whoever checks it.
    setAttributes(this.field, { 'data-seq': state.seq === null ? '' : state.seq });
    setAttributes(parts.background, { width, height });
    setAttributes(parts.editFrame, { width, height: Layout.editHeight });
    setAttributes(parts.editInside, { width: Math.max(width - 2, 0), height: Layout.editHeight - 2 });
    // The line is cut where the window cuts it: inside the frame's unit and
    // one more on each side.
    setAttributes(parts.editTextBox, { width: Math.max(width - 4, 0), height: Layout.editHeight - 2 });
    setText(parts.line, state.line);

    const panelTop = Layout.editHeight;
    setAttributes(parts.panelOutline, { y: panelTop, width, height: Layout.panelHeight });
    setAttributes(parts.panelFill, {
      y: panelTop + 1,
      width: Math.max(width - 2, 0),
      height: Layout.panelHeight - 2,
    });
    const middle = panelTop + Layout.panelHeight / 2;
    setAttributes(parts.redHits, { x: Layout.label1Width / 2, y: middle });
    setAttributes(parts.greenHits, { x: width - Layout.label2Width / 2, y: middle });
    setText(parts.redHits, counterText(state.hits.red, this.words.red));
    setText(parts.greenHits, counterText(state.hits.green, this.words.green));
    // The same outside the field, where they are readable at any size.
    setText(this.score.red, counterText(state.hits.red, this.words.red));
    setText(this.score.green, counterText(state.hits.green, this.words.green));
    setText(this.score.line, state.line);
    this.hits = state.hits;
    this.drawEndedScore();

    const area = state.client;
    this.drawShape(this.shapes.red, visibleBox(state.red.x, state.red.y, Layout.paddle, 'rectangle', area));
    this.drawShape(this.shapes.green,
                   visibleBox(state.green.x, state.green.y, Layout.paddle, 'rectangle', area));
    this.drawShape(this.shapes.ball, visibleBox(state.ball.x, state.ball.y, Layout.ball, 'circle', area));
  }

  // A shape: its box filled black, then all but the box's outer unit in
  // the shape's colour, so that the outline lies one unit inside the box.
  drawShape(group, box) {
    if (!box) {
      setAttributes(group, { visibility: 'hidden' });
      return;
    }
    setAttributes(group, { visibility: 'visible' });
    const [outline, fill] = group.children;
    const inner = box.width > 2 && box.height > 2;
    if (group.dataset.kind === 'circle') {
      const cx = box.x + box.width / 2, cy = box.y + box.height / 2;
      setAttributes(outline, { cx, cy, rx: box.width / 2, ry: box.height / 2 });
      setAttributes(fill, { cx, cy, rx: inner ? box.width / 2 - 1 : 0, ry: inner ? box.height / 2 - 1 : 0 });
    } else {
      setAttributes(outline, box);
      setAttributes(fill, {
        x: box.x + 1,
        y: box.y + 1,
        width: inner ? box.width - 2 : 0,
        height: inner ? box.height - 2 : 0,
      });
    }
  }

  drawPlaying({ paddle, bridge }) {
    for (const [name, button] of Object.entries(this.buttons)) {
      setAttributes(button, { 'aria-pressed': paddle === name });
    }
    this.body.classList.toggle('playing', paddle !== null);
    this.playing.dataset.paddle = paddle || '';
    this.playing.dataset.bridge = bridge;
    setText(this.playing, playingText({ paddle, bridge }));
  }
}
