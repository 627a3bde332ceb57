// The outer rectangle of a top-level window: frame and title bar included,
// in logical units.
#ifndef PADDLEBALL_UI_OUTER_FRAME_H_
#define PADDLEBALL_UI_OUTER_FRAME_H_

#include <QRect>
#include <QWidget>

namespace paddleball {

// Asks the native window, whose frame margins come from the platform each
// time; QWidget::frameGeometry() keeps the margins it read at the last move
// or resize, and a window manager may change them after that (maximising
// under openbox resizes the client first and sets the new frame extents
// later). Without a native window yet, the widget's own frame geometry.
QRect OuterFrame(const QWidget& window);

}  // namespace paddleball

#endif  // PADDLEBALL_UI_OUTER_FRAME_H_
