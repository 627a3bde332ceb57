#include "ui/outer_frame.h"

#include <QWindow>

namespace paddleball {

QRect OuterFrame(const QWidget& window) {
  const QWindow* native = window.windowHandle();
  return native != nullptr ? native->frameGeometry() : window.frameGeometry();
}

}  // namespace paddleball
