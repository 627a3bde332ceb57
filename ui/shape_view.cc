#include "ui/shape_view.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

namespace paddleball {
namespace {

// How far beyond the visible area a clipped rectangle still reaches, so that
// its outline, drawn one unit inside its box, stays out of sight. The page's
// twin is kClipMargin in web/layout.js.
constexpr double kMargin = 4;

}  // namespace

// The page draws the shapes for spectators by the same rule: its twin is
// visibleBox in web/layout.js. tests/web/layout_agreement.test.mjs holds the
// two to the same boxes for the cases that tests/window_layout_dump.cc puts
// to this one, so a change here needs the same change there.
std::optional<QRectF> VisibleShapeBox(const Shape& shape, ShapeKind kind, QSizeF area) {
  // In double, so that a box near the largest single-precision values
  // neither overflows nor loses its size.
  const double left = shape.X, top = shape.Y;
  const double right = left + static_cast<double>(shape.Width);
  const double bottom = top + static_cast<double>(shape.Height);
  if (!std::isfinite(left) || !std::isfinite(top) || !std::isfinite(right) ||
      !std::isfinite(bottom)) {
    return std::nullopt;
  }
  if (!(right > left) || !(bottom > top)) return std::nullopt;
  if (right <= 0 || bottom <= 0 || left >= area.width() || top >= area.height()) {
    return std::nullopt;
  }
  const double min_x = -kMargin, min_y = -kMargin;
  const double max_x = area.width() + kMargin, max_y = area.height() + kMargin;
  if (left >= min_x && top >= min_y && right <= max_x && bottom <= max_y) {
    return QRectF(left, top, right - left, bottom - top);
  }
  if (kind == ShapeKind::kCircle) {
    // A circle is not a clipped circle's box; one this large reaching into
    // the area cannot be drawn faithfully by a painter with finite means,
    // and the game's ball is never larger than the area anyway.
    const double span = std::max(right - left, bottom - top);
    if (span > 1e6) return std::nullopt;
    return QRectF(left, top, right - left, bottom - top);
  }
  const double l = std::max(left, min_x), t = std::max(top, min_y);
  const double r = std::min(right, max_x), b = std::min(bottom, max_y);
  return QRectF(l, t, r - l, b - t);
}

ShapeView::ShapeView(QWidget* parent, ShapeKind kind, QColor fill, ShapeSource source)
    : QWidget(parent), kind_(kind), fill_(fill), source_(std::move(source)) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  setAutoFillBackground(false);
  setFocusPolicy(Qt::NoFocus);
}

void ShapeView::paintEvent(QPaintEvent*) {
  const std::optional<QRectF> box = VisibleShapeBox(source_(), kind_, size());
  if (!box) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  // The black outline is one unit wide just inside the box: the box is
  // filled black, then all but its outer unit in the shape's colour. Both
  // are area fills, so corners and fractional places come out exact. The
  // page draws its shapes the same way (FieldView.drawShape in
  // web/field-view.js).
  const QRectF inner = box->adjusted(1, 1, -1, -1);
  if (kind_ == ShapeKind::kRectangle) {
    painter.fillRect(*box, Qt::black);
    if (inner.isValid()) painter.fillRect(inner, fill_);
  } else {
    painter.setBrush(Qt::black);
    painter.drawEllipse(*box);
    painter.setBrush(fill_);
    if (inner.isValid()) painter.drawEllipse(inner);
  }
}

}  // namespace paddleball
