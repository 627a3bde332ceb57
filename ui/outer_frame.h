// The outer size of a top-level window: frame and title bar included, in
// logical units, the physical size divided by the scale factor and rounded
// up.
#ifndef PADDLEBALL_UI_OUTER_FRAME_H_
#define PADDLEBALL_UI_OUTER_FRAME_H_

#include <QSize>
#include <QWidget>

namespace paddleball {

// Asks the window system each time: the frame's extents may change after
// the last move or resize (maximising under openbox resizes the client
// first and sets the new frame extents later), and QWidget::frameGeometry()
// keeps the margins it read then.
//
// Qt's public API gives a window's geometry and frame margins in logical
// units only, each rounded to the nearest whole unit, so at a fractional
// scale factor their sum can be a unit short of the rounded-up physical
// size. On X11 the physical sizes are therefore read from the X server (the
// client area's geometry and the window manager's _NET_FRAME_EXTENTS).
// Elsewhere, or before the native window exists or the window manager has
// said, Qt's logical frame geometry.
QSize OuterSize(const QWidget& window);

}  // namespace paddleball

#endif  // PADDLEBALL_UI_OUTER_FRAME_H_
