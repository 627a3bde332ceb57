// The page against the server window it shows, without a browser: what a
// real window has (tests/window_layout_dump writes it as JSON from the built
// widgets and their pixels, PADDLEBALL_WINDOW_LAYOUT names the file) beside
// what the page draws with: web/layout.js's numbers and clipping rule, the
// SVG of web/index.html as it is before the first state and as
// web/field-view.js redraws it for a state at each of the window's sizes,
// and the field's colours and font in web/style.css. Every disagreement is
// named with both values and the page's file.
//
// By hand, after a build in build/:
//   build/tests/window_layout_dump /tmp/window_layout.json
//   cd tests/web && PADDLEBALL_WINDOW_LAYOUT=/tmp/window_layout.json node --test layout_agreement.test.mjs
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';

import { FieldView } from '../../web/field-view.js';
import { Layout, visibleBox } from '../../web/layout.js';
import { parseState } from '../../web/state.js';

const kWebDir = new URL('../../web/', import.meta.url);
const kLayoutFile = process.env.PADDLEBALL_WINDOW_LAYOUT;
assert.ok(kLayoutFile, 'PADDLEBALL_WINDOW_LAYOUT names the output of tests/window_layout_dump');
const window = JSON.parse(fs.readFileSync(kLayoutFile, 'utf8'));
const html = fs.readFileSync(new URL('index.html', kWebDir), 'utf8');
const css = fs.readFileSync(new URL('style.css', kWebDir), 'utf8');

// Which of the page's parts shows which layer of the window, in the
// window's painting order.
const kLayers = { edit: 'Panel1', red: 'Rectangle1', green: 'Rectangle2', ball: 'Circle1', counters: 'Panel2' };
const kShapes = { red: 'Rectangle1', green: 'Rectangle2', ball: 'Circle1' };

// ---------------------------------------------------------------------------
// The page's markup, read into as much of a document as the field's drawing
// uses: elements with attributes, children and text.

const kVoidElements = new Set(['meta', 'link', 'br', 'img', 'input', 'hr']);

class Element {
  constructor(tag, attributes) {
    this.tagName = tag;
    this.attributes = attributes;
    this.nodes = [];  // elements and text, in order
    this.hidden = attributes.has('hidden');
    this.parentElement = null;
    this.classList = {
      toggle() {},
      contains: (c) => this.classes.includes(c),
      add: (c) => {
        if (!this.classes.includes(c)) this.attributes.set('class', [...this.classes, c].join(' '));
      },
    };
  }
  get children() { return this.nodes.filter((n) => n instanceof Element); }
  get classes() { return (this.attributes.get('class') || '').split(/\s+/).filter(Boolean); }
  get dataset() {
    const data = {};
    for (const [name, value] of this.attributes) {
      if (name.startsWith('data-')) data[name.slice(5).replace(/-(\w)/g, (_, c) => c.toUpperCase())] = value;
    }
    return data;
  }
  get textContent() {
    return this.nodes.map((n) => (n instanceof Element ? n.textContent : n)).join('');
  }
  set textContent(text) { this.nodes = [String(text)]; }
  getAttribute(name) { return this.attributes.has(name) ? this.attributes.get(name) : null; }
  setAttribute(name, value) { this.attributes.set(name, String(value)); }
  removeAttribute(name) { this.attributes.delete(name); }
  cloneNode() { return new Element(this.tagName, new Map(this.attributes)); }
  append(child) {
    child.parentElement = this;
    this.nodes.push(child);
  }
  addEventListener() {}
  getBoundingClientRect() { return { x: 0, y: 0, width: 0, height: 0 }; }
  *walk() {
    yield this;
    for (const child of this.children) yield* child.walk();
  }
}

function parseMarkup(text) {
  const root = new Element('#document', new Map());
  const open = [root];
  const token = /<!--[\s\S]*?-->|<!DOCTYPE[^>]*>|<(\/?)([a-zA-Z][\w-]*)((?:\s+[\w:-]+(?:="[^"]*")?)*)\s*(\/?)>|([^<]+)/g;
  for (const m of text.matchAll(token)) {
    const [whole, closing, tag, attributeText, selfClosing, content] = m;
    const top = open[open.length - 1];
    if (content !== undefined) {
      top.nodes.push(content.replace(/&amp;/g, '&').replace(/&lt;/g, '<').replace(/&gt;/g, '>'));
    } else if (!tag) {
      continue;  // a comment or the doctype
    } else if (closing) {
      assert.equal(top.tagName, tag, `index.html: </${tag}> closes <${top.tagName}>`);
      open.pop();
    } else {
      const attributes = new Map();
      for (const a of attributeText.matchAll(/([\w:-]+)(?:="([^"]*)")?/g)) attributes.set(a[1], a[2] ?? '');
      const element = new Element(tag, attributes);
      top.append(element);
      if (!selfClosing && !kVoidElements.has(tag)) open.push(element);
    }
    void whole;
  }
  assert.equal(open.length, 1, `index.html: <${open[open.length - 1].tagName}> is never closed`);
  const byId = new Map();
  for (const element of root.walk()) {
    if (element.attributes.has('id')) byId.set(element.attributes.get('id'), element);
  }
  return {
    getElementById: (id) => byId.get(id) ?? null,
    body: [...root.walk()].find((e) => e.tagName === 'body'),
    root,
  };
}

// ---------------------------------------------------------------------------
// The style sheet's rules outside @-blocks, and the value a declaration
// takes on an element of the field: the most specific rule, then the last.

function parseRules(text) {
  const rules = [];
  const plain = text.replace(/\/\*[\s\S]*?\*\//g, '');
  let depth = 0, start = 0, selector = null;
  for (let i = 0; i < plain.length; ++i) {
    if (plain[i] === '{') {
      if (depth === 0) selector = plain.slice(start, i).trim();
      if (depth === 0) start = i + 1;
      ++depth;
    } else if (plain[i] === '}') {
      --depth;
      if (depth === 0) {
        if (!selector.startsWith('@')) {
          const declarations = new Map();
          for (const d of plain.slice(start, i).split(';')) {
            const colon = d.indexOf(':');
            if (colon > 0) declarations.set(d.slice(0, colon).trim(), d.slice(colon + 1).trim());
          }
          for (const s of selector.split(',')) rules.push({ selector: s.trim(), declarations });
        }
        start = i + 1;
      }
    }
  }
  return rules;
}

// Whether `selector` is "#field X" with X a tag, a class or a tag with
// classes that `element` has; its specificity when it is.
function fieldSpecificity(selector, element) {
  const m = /^#field\s+([a-z]*)((?:\.[\w-]+)*)$/.exec(selector);
  if (!m || (!m[1] && !m[2])) return null;
  if (m[1] && m[1] !== element.tagName) return null;
  const classes = m[2].split('.').filter(Boolean);
  if (!classes.every((c) => element.classes.includes(c))) return null;
  return 10000 + classes.length * 100 + (m[1] ? 1 : 0);
}

const rules = parseRules(css);

function styleOf(element, property) {
  let best = null;
  rules.forEach((rule, order) => {
    if (!rule.declarations.has(property)) return;
    const specificity = fieldSpecificity(rule.selector, element);
    if (specificity === null) return;
    if (!best || specificity >= best.specificity) {
      best = { specificity, order, value: rule.declarations.get(property), selector: rule.selector };
    }
  });
  return best;
}

// A CSS colour as "#rrggbb" ("#rrggbbaa" when not opaque), or the text as
// it is when it is of a kind not read here.
function hexColour(text) {
  let m = /^#([0-9a-f]{3,8})$/i.exec(text);
  if (m) {
    let digits = m[1].toLowerCase();
    if (digits.length === 3 || digits.length === 4) digits = [...digits].map((d) => d + d).join('');
    if (digits.length === 8 && digits.endsWith('ff')) digits = digits.slice(0, 6);
    return `#${digits}`;
  }
  m = /^rgba?\(\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*(?:,\s*([\d.]+)\s*)?\)$/.exec(text);
  if (m) {
    const hex = (v) => Number(v).toString(16).padStart(2, '0');
    const alpha = m[4] === undefined ? 255 : Math.round(Number(m[4]) * 255);
    return `#${hex(m[1])}${hex(m[2])}${hex(m[3])}${alpha === 255 ? '' : hex(alpha)}`;
  }
  return text;
}

// ---------------------------------------------------------------------------
// Both sides as the same named values.

const number = (element, name) => Number(element.getAttribute(name));
const rectOf = (e) => ({ x: number(e, 'x'), y: number(e, 'y'), width: number(e, 'width'), height: number(e, 'height') });
const ellipseBox = (e) => ({
  x: number(e, 'cx') - number(e, 'rx'), y: number(e, 'cy') - number(e, 'ry'),
  width: 2 * number(e, 'rx'), height: 2 * number(e, 'ry'),
});
const centre = (box) => ({ x: box.x + box.width / 2, y: box.y + box.height / 2 });
const inset = (box, w) => ({
  x: box.x + w.left, y: box.y + w.top,
  width: box.width - w.left - w.right, height: box.height - w.top - w.bottom,
});
const within = (box, client) => box.x >= 0 && box.y >= 0 && box.x + box.width <= client.width &&
                                box.y + box.height <= client.height;

// What the page's document shows of the window's layout.
function pageLayout(doc) {
  const $ = (id) => doc.getElementById(id);
  const field = $('field');
  const [, , viewWidth, viewHeight] = field.getAttribute('viewBox').trim().split(/[\s,]+/).map(Number);
  const clip = rectOf($('edit-text-box'));
  const counter = (id) => {
    const e = $(id);
    return { centre: { x: number(e, 'x'), y: number(e, 'y') }, lines: [e.textContent] };
  };
  const out = {
    'the field\'s viewBox': { width: viewWidth, height: viewHeight },
    'the field\'s size': { width: number(field, 'width'), height: number(field, 'height') },
    'the background': rectOf($('window-background')),
    'Edit1\'s box (the edit frame)': rectOf($('edit-frame')),
    'Edit1\'s inside': rectOf($('edit-inside')),
    'where Edit1 cuts its text on the right': clip.x + clip.width,
    'where Edit1\'s text starts': number($('line'), 'x'),
    'Panel2\'s box (the panel outline)': rectOf($('panel-outline')),
    'Panel2\'s inside': rectOf($('panel-fill')),
    'Label1\'s text': counter('red-hits'),
    'Label2\'s text': counter('green-hits'),
  };
  for (const [id, name] of Object.entries(kShapes)) {
    const group = $(id);
    if (group.getAttribute('visibility') === 'hidden') {
      out[`${name}'s box`] = null;
      continue;
    }
    const [outline, fill] = group.children;
    const box = group.dataset.kind === 'circle' ? ellipseBox : rectOf;
    out[`${name}'s box`] = box(outline);
    out[`${name}'s inside`] = box(fill);
  }
  return out;
}

// The same values from the window at one of its layouts.
function windowLayout(layout) {
  const { client, controls, labels } = layout;
  const out = {
    'the field\'s viewBox': client,
    'the field\'s size': client,
    'the background': { x: 0, y: 0, ...client },
    'Edit1\'s box (the edit frame)': controls.Edit1,
    'Edit1\'s inside': inset(controls.Edit1, window.edit.frameWidths),
    'where Edit1 cuts its text on the right': layout.editTextEnd,
    'where Edit1\'s text starts': window.edit.textLeft,
    'Panel2\'s box (the panel outline)': controls.Panel2,
    'Panel2\'s inside': inset(controls.Panel2, window.panel.outlineWidths),
    'Label1\'s text': { centre: centre(controls.Label1), lines: labels.Label1.lines },
    'Label2\'s text': { centre: centre(controls.Label2), lines: labels.Label2.lines },
  };
  for (const name of Object.values(kShapes)) {
    const shape = window.shapes[name];
    const w = shape.outlineWidth;
    out[`${name}'s box`] = shape.box;
    out[`${name}'s inside`] = inset(shape.box, { top: w, right: w, bottom: w, left: w });
  }
  return out;
}

// The values on which `page` and `expected` disagree, one line each.
function disagreements(expected, page, where) {
  const lines = [];
  for (const [what, value] of Object.entries(expected)) {
    if (!(what in page)) continue;  // left out on the page's side
    try {
      assert.deepStrictEqual(page[what], value);
    } catch {
      lines.push(`${what}: the window has ${JSON.stringify(value)}, ${where} ${JSON.stringify(page[what])}`);
    }
  }
  return lines;
}

function assertAgree(lines) {
  assert.ok(lines.length === 0, `the page and the window disagree:\n  ${lines.join('\n  ')}`);
}

// ---------------------------------------------------------------------------

test('layout.js holds the window\'s sizes', () => {
  const start = window.layouts[0].controls;
  const rows = [
    ['defaultClient', Layout.defaultClient, window.client],
    ['editHeight', Layout.editHeight, start.Edit1.height],
    ['panelHeight', Layout.panelHeight, start.Panel2.height],
    ['label1Width', Layout.label1Width, start.Label1.width],
    ['label2Width', Layout.label2Width, start.Label2.width],
    ['editTextLeft', Layout.editTextLeft, window.edit.textLeft],
    ['counterFontSize', Layout.counterFontSize, window.labels.Label1.font.pixelSize],
    ['paddle', { width: Layout.paddle, height: Layout.paddle },
     { width: window.shapes.Rectangle1.box.width, height: window.shapes.Rectangle1.box.height }],
    ['paddle', { width: Layout.paddle, height: Layout.paddle },
     { width: window.shapes.Rectangle2.box.width, height: window.shapes.Rectangle2.box.height }],
    ['ball', { width: Layout.ball, height: Layout.ball },
     { width: window.shapes.Circle1.box.width, height: window.shapes.Circle1.box.height }],
  ];
  const lines = [];
  for (const [name, page, expected] of rows) {
    try {
      assert.deepStrictEqual(page, expected);
    } catch {
      lines.push(`Layout.${name}: the window has ${JSON.stringify(expected)}, web/layout.js ${JSON.stringify(page)}`);
    }
  }
  assertAgree(lines);
});

test('index.html before the first state draws the window as it starts', () => {
  const doc = parseMarkup(html);
  const start = window.layouts[0];
  assert.deepEqual(start.client, window.client, 'the dump\'s first layout is the start');
  assertAgree(disagreements(windowLayout(start), pageLayout(doc), 'web/index.html'));
  // The page draws no Panel1: Edit1 covers it wholly.
  assert.deepEqual(start.controls.Panel1, start.controls.Edit1, 'Edit1 no longer covers Panel1, which the page does not draw');
});

test('field-view.js draws each of the window\'s sizes as the window lays it out', () => {
  const frames = [];
  globalThis.requestAnimationFrame = (callback) => frames.push(callback);
  const lines = [];
  try {
    for (const layout of window.layouts) {
      const { client } = layout;
      const doc = parseMarkup(html);
      const view = new FieldView(doc, 1);
      const shape = (name) => ({ x: window.shapes[name].box.x, y: window.shapes[name].box.y });
      view.showState(parseState(JSON.stringify({
        seq: 1, ball: shape('Circle1'), red: shape('Rectangle1'), green: shape('Rectangle2'),
        hits: { red: 0, green: 0 }, line: '', client,
      })));
      while (frames.length) frames.shift()();

      const expected = windowLayout(layout);
      // A shape that reaches out of the client area is clipped: that rule
      // has a test of its own below.
      for (const name of Object.values(kShapes)) {
        if (!within(window.shapes[name].box, client)) {
          delete expected[`${name}'s box`];
          delete expected[`${name}'s inside`];
        }
      }
      lines.push(...disagreements(expected, pageLayout(doc),
                                  `web/field-view.js at ${client.width}x${client.height}`));
    }
  } finally {
    delete globalThis.requestAnimationFrame;
  }
  assert.ok(window.layouts.length > 1, 'the dump holds the window at more than its start size');
  assertAgree(lines);
});

test('the page paints the window\'s layers in the window\'s order', () => {
  const doc = parseMarkup(html);
  const layers = doc.getElementById('field').children
    .map((e) => kLayers[e.getAttribute('id')])
    .filter(Boolean);
  assert.deepEqual(layers, window.stacking, 'the SVG\'s groups in web/index.html against the window\'s children');
  assert.equal(doc.getElementById('field').children[1]?.getAttribute('id'), 'window-background',
               'the window\'s background lies under every layer');
});

test('style.css paints the field in the window\'s colours and font', () => {
  const doc = parseMarkup(html);
  const $ = (id) => doc.getElementById(id);
  const rows = [
    ['the window\'s background', $('window-background'), 'fill', window.window.background],
    ['Edit1\'s frame', $('edit-frame'), 'fill', window.edit.frame],
    ['Edit1\'s inside', $('edit-inside'), 'fill', window.edit.inside],
    ['Edit1\'s text', $('line'), 'fill', window.edit.text],
    ['Panel2\'s outline', $('panel-outline'), 'fill', window.panel.outline],
    ['Panel2\'s inside', $('panel-fill'), 'fill', window.panel.fill],
    ['Label1\'s text', $('red-hits'), 'fill', window.labels.Label1.colour],
    ['Label2\'s text', $('green-hits'), 'fill', window.labels.Label2.colour],
  ];
  for (const [id, name] of Object.entries(kShapes)) {
    const [outline, fill] = $(id).children;
    rows.push([`${name}'s fill`, fill, 'fill', window.shapes[name].fill]);
    rows.push([`${name}'s outline`, outline, 'fill', window.shapes[name].outline ?? window.shapes.Rectangle1.outline]);
  }
  const lines = [];
  for (const [what, element, property, expected] of rows) {
    const style = styleOf(element, property);
    const page = style ? hexColour(style.value) : null;
    if (page !== expected) {
      lines.push(`${what}: the window has ${expected}, web/style.css ${style ? `"${style.selector}" ${property}: ${style.value}` : `no ${property}`}`);
    }
  }

  // The font of every text in the field, the counters' and the command
  // line's alike; CSS spells the window's last, generic family its own way.
  const generic = { 'Sans Serif': 'sans-serif', Serif: 'serif', Monospace: 'monospace' };
  for (const [what, id, font] of [
    ['Label1\'s font', 'red-hits', window.labels.Label1.font],
    ['Label2\'s font', 'green-hits', window.labels.Label2.font],
    ['Edit1\'s font', 'line', window.edit.font],
  ]) {
    const family = styleOf($(id), 'font-family');
    const size = styleOf($(id), 'font-size');
    const families = family ? family.value.split(',').map((f) => f.trim().replace(/^["']|["']$/g, '')) : [];
    const expected = font.families.map((f) => generic[f] ?? f);
    if (JSON.stringify(families) !== JSON.stringify(expected)) {
      lines.push(`${what}: the window has ${JSON.stringify(expected)}, web/style.css ${family ? `"${family.selector}" font-family: ${family.value}` : 'no font-family'}`);
    }
    if (size?.value !== `${font.pixelSize}px`) {
      lines.push(`${what}: the window has ${font.pixelSize}px, web/style.css ${size ? `"${size.selector}" font-size: ${size.value}` : 'no font-size'}`);
    }
  }
  assertAgree(lines);
});

test('the page places text where the window centres it', () => {
  const doc = parseMarkup(html);
  const $ = (id) => doc.getElementById(id);
  // The counters' x and y are their labels' centres (checked above) only
  // when the text is anchored there.
  for (const id of ['red-hits', 'green-hits', 'line']) {
    assert.equal(styleOf($(id), 'dominant-baseline')?.value, 'central', `${id}: y is the text's middle`);
  }
  for (const id of ['red-hits', 'green-hits']) {
    assert.equal(styleOf($(id), 'text-anchor')?.value, 'middle', `${id}: x is the text's centre`);
  }
  // The window puts its line's box on whole units, the page its middle
  // where the field's middle is: within one unit of each other.
  const y = number($('line'), 'y');
  assert.ok(Math.abs(y - window.edit.textMiddle) <= 1,
            `the middle of Edit1's text: the window has ${window.edit.textMiddle}, web/index.html y="${y}"`);
});

test('layout.js\'s visibleBox clips a shape as ShapeView does', () => {
  const lines = [];
  for (const c of window.clipping) {
    const page = visibleBox(c.x, c.y, c.size, c.kind, c.area);
    try {
      assert.deepStrictEqual(page, c.box);
    } catch {
      lines.push(`a ${c.kind} of ${c.size} at (${c.x}, ${c.y}) in ${c.area.width}x${c.area.height}: ` +
                 `the window draws it in ${JSON.stringify(c.box)}, web/layout.js ${JSON.stringify(page)}`);
    }
  }
  assert.ok(window.clipping.length > 0, 'the dump holds cases of clipping');
  assertAgree(lines);
});
