// The page beside the server's own window: the window on a display of the
// test's own (Xvfb with openbox), the page at one CSS pixel per logical unit
// in Chromium, both after the same command lines. Where each of the
// window's colours lies must agree to the pixel; text may be drawn
// differently and is left out.
//
// The README's picture is the last case here, the window's client area
// beside the whole page: PADDLEBALL_README_PICTURE=FILE writes it. From the
// top of the tree, after a build in build/:
//   cd tests/web && flock /tmp/paddleball-ports.lock env PADDLEBALL_BINARY=../../build/app/paddleball PADDLEBALL_WEB_DIR=../../build/web/page PADDLEBALL_README_PICTURE=../../data/screenshot.png node --test window.test.mjs
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';

import { Crop, DecodePng, EncodePng, PixelBox, SideBySide as PutSideBySide } from './images.mjs';
import { Colour, FieldPlace, Sleep, StartGame, StopGame, WaitStatus } from './support.mjs';

const pictureFile = process.env.PADDLEBALL_README_PICTURE;
let game, desktop, broker, bridge, browser, feed, player, windowId, page;

before(async () => {
  game = await StartGame('window', {
    feed: true, player: true, desktop: true,
    serverEnv: (display) => ({ ...display.Env(), QT_QPA_PLATFORM: 'xcb', QT_SCALE_FACTOR: '1' }),
  });
  ({ desktop, broker, bridge, browser, feed, player } = game);
  windowId = await desktop.FindWindow('^Сервер$');
  assert.ok(windowId, 'the server window shows');
  const context = await browser.newContext({ viewport: { width: 1000, height: 640 }, deviceScaleFactor: 1 });
  page = await context.newPage();
  await page.goto(bridge.pageUrl({ mqtt: broker.wsUrl, play: bridge.url, scale: 1 }));
  await WaitStatus(page, 'live', 30000);
});

after(async () => {
  if (game) await StopGame(game);
});

// The colours whose pixel boxes are compared, band by band: the edit field
// (Y 0 to 49), the counter panel (49 to 89) and the playfield under it. A
// colour is left out where text may have it (the edit field's text is
// black, and its antialiased edges any grey; the green counter's text is
// green), and the edit field's and the panel's own colours are looked for
// in their bands only (a shape's antialiased edge may happen to mix one of
// those greys elsewhere).
const kCompared = [
  ['red paddle', Colour.crimson, ['edit', 'panel', 'playfield']],
  ['green paddle', Colour.green, ['edit', 'panel without the green counter', 'playfield']],
  ['ball', Colour.ball, ['panel', 'playfield']],
  ['outlines', Colour.black, ['panel', 'playfield']],
  ['edit field', Colour.editInside, ['edit']],
  ['edit frame', Colour.editFrame, ['edit']],
  ['panel outline', Colour.panelOutline, ['panel']],
];

// The pixel box of each compared colour in each of its bands (how many
// pixels have the colour is left out: antialiased edges differ there).
function Boxes(image) {
  const band = (top, bottom, right = image.width) => ({ left: 0, top, right, bottom });
  const areas = {
    edit: band(0, 49),
    panel: band(49, 89),
    'panel without the green counter': band(49, 89, image.width - 91),
    playfield: band(89, image.height),
  };
  const boxes = {};
  for (const [name, colour, bands] of kCompared) {
    for (const where of bands) {
      const box = PixelBox(image, colour, areas[where]);
      if (box) delete box.count;
      boxes[`${name} in ${where}`] = box;
    }
  }
  return boxes;
}

function Same(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

async function PageField() {
  const place = await FieldPlace(page);
  assert.equal(place.scale, 1);
  const shot = DecodePng(await page.screenshot());
  return {
    place,
    image: Crop(shot, {
      left: Math.round(place.left), top: Math.round(place.top),
      right: Math.round(place.left) + 363, bottom: Math.round(place.top) + 480,
    }),
    shot,
  };
}

// The window's client area and the page's field, taken when the ball stood
// still over both window grabs and the page had caught up with it.
async function SideBySide() {
  let last;
  for (let attempt = 0; attempt < 20; ++attempt) {
    const before = Boxes(desktop.Grab(windowId));
    const { image, shot, place } = await PageField();
    const onPage = Boxes(image);
    const grab = desktop.Grab(windowId);
    const after = Boxes(grab);
    last = { window: after, page: onPage, shot, grab, place };
    if (Same(before, after) && Same(onPage, after)) return last;
    await Sleep(100);
  }
  return last;
}

test('the window and the page at scale 1 agree to the pixel after the same command lines', async () => {
  const grab = desktop.Grab(windowId);
  assert.deepEqual([grab.width, grab.height], [363, 480], 'the client area at scale 1');

  for (const { what, lines } of [
    { what: 'the start', lines: [] },
    { what: 'the green paddle over the red one', lines: ['1100;150', '2100;165'] },
    { what: 'a paddle behind the counter panel, one past the right edge',
      lines: ['2150;60', '1345;300'] },
    { what: 'past the left and the bottom edge, over the edit field', lines: ['1-12;465', '2300;-10'] },
    { what: 'both paddles in the open (the README\'s picture)', lines: ['1110;300', '2230;170'] },
  ]) {
    for (const line of lines) await player.Send(line);
    if (lines.length) {
      const [red, green] = [lines.find((l) => l[0] === '1'), lines.find((l) => l[0] === '2')];
      const at = (l) => l.slice(1).split(';').map(Number);
      await feed.Await((s) => (!red || Same([s.red.x, s.red.y], at(red))) &&
                              (!green || Same([s.green.x, s.green.y], at(green))), 3000);
    }
    const seen = await SideBySide();
    assert.deepEqual(seen.page, seen.window, `${what}: the page's boxes are the window's`);
    if (what.startsWith('the green paddle')) {
      // The green paddle covers the red one's lower part.
      const red = seen.window['red paddle in playfield'];
      assert.deepEqual([red.top, red.bottom], [151, 165]);
    }
    if (pictureFile && what.includes('README')) {
      // The page from just left of its field to its right edge.
      const from = Math.max(0, Math.round(seen.place.left) - 16);
      const pageShot = Crop(seen.shot, { left: from, top: 0, right: seen.shot.width, bottom: seen.shot.height });
      const window = { ...seen.grab, offsetTop: Math.round(seen.place.top) };
      fs.writeFileSync(pictureFile, EncodePng(PutSideBySide([window, pageShot])));
    }
  }
});
