#include "ui/panel.h"

#include <QPainter>

#include "ui/theme.h"

namespace paddleball {

Panel::Panel(QWidget* parent) : QWidget(parent) {
  // The panel paints every pixel of its box itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void Panel::paintEvent(QPaintEvent*) {
  const Theme& theme = CurrentTheme();
  QPainter painter(this);
  painter.fillRect(rect(), theme.panel_fill);
  // The outline's centre runs half a unit inside the box.
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(theme.panel_outline, 1.0));
  painter.setBrush(Qt::NoBrush);
  painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

}  // namespace paddleball
