// The server window's layout in logical units, as the window lays itself
// out, and the geometry the page draws with: the part of a shape worth
// drawing and the field's scale on the page. The window has its own numbers
// (ui/Unit2.cc, ui/theme.cc, game/game_state.cc):
// tests/web/layout_agreement.test.mjs holds these, index.html and style.css
// to what a real window has (tests/window_layout_dump.cc writes it), and
// tests/web/window.test.mjs compares the two pictures to the pixel.

export const Layout = Object.freeze({
  editHeight: 49,       // Panel1 with Edit1, docked to the top
  panelHeight: 40,      // Panel2 with the counters, under it
  label1Width: 89,      // the red counter, at the panel's left
  label2Width: 91,      // the green counter, at its right
  editTextLeft: 4,      // the edit frame's unit and its inner margin of 3
  paddle: 30,
  ball: 20,
  counterFontSize: 12,  // the counters' and the edit field's text
  defaultClient: Object.freeze({ width: 363, height: 480 }),
});

// How far beyond the visible area a clipped rectangle still reaches, so that
// its outline stays out of sight, and the largest circle drawn: the
// window's kMargin and its limit on a circle's span in ui/shape_view.cc.
export const kClipMargin = 4;
export const kLargestCircle = 1e6;

// The part of a shape's box worth drawing in an area of `area` logical
// units, as { x, y, width, height }: null when the box is not finite or lies
// wholly outside; a rectangle far outside is cut down to the area and a
// margin around it (its outline then stays out of sight), a circle is drawn
// whole unless it is absurdly large. The twin of this rule is
// VisibleShapeBox in ui/shape_view.cc, which the window paints with;
// tests/web/layout_agreement.test.mjs holds the two to the same boxes, so a
// change here needs the same change there.
export function visibleBox(x, y, size, kind, area) {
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
  const left = Math.max(x, minX), top = Math.max(y, minY);
  const r = Math.min(right, maxX), b = Math.min(bottom, maxY);
  return { x: left, y: top, width: r - left, height: b - top };
}

// CSS pixels per logical unit for a client area of `client` in a free
// space of `free` CSS pixels: `fixed` when given, else as large as fits
// with the proportions kept (1 when nothing sensible fits).
export function fitScale(client, free, fixed = null) {
  if (fixed) return fixed;
  const scale = Math.min(free.width / client.width, free.height / client.height);
  return Number.isFinite(scale) && scale > 0 ? scale : 1;
}
