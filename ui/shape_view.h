// One of the game's shapes on screen: a transparent layer over the whole
// client area that draws a filled, black-outlined rectangle or circle at the
// shape's current box. Layers are stacked in the order they were created, so
// the stacking order of the window's children is the painting order. Mouse
// input passes through to what lies underneath.
#ifndef PADDLEBALL_UI_SHAPE_VIEW_H_
#define PADDLEBALL_UI_SHAPE_VIEW_H_

#include <QColor>
#include <QRectF>
#include <QWidget>
#include <functional>
#include <optional>

#include "game/game_state.h"

namespace paddleball {

enum class ShapeKind { kRectangle, kCircle };

// The box in which a shape is drawn in a visible area of `area` (from 0, 0),
// in logical units: the shape's own box where it is near the area, clipped
// to the area grown by a margin where it reaches far beyond, so that the
// painter only ever sees small finite numbers. Empty when nothing of the
// shape is visible, or a coordinate is not a number.
std::optional<QRectF> VisibleShapeBox(const Shape& shape, ShapeKind kind, QSizeF area);

class ShapeView : public QWidget {
  Q_OBJECT

 public:
  using ShapeSource = std::function<Shape()>;

  // `source` gives the shape's current box whenever the layer is painted.
  ShapeView(QWidget* parent, ShapeKind kind, QColor fill, ShapeSource source);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  ShapeKind kind_;
  QColor fill_;
  ShapeSource source_;
};

}  // namespace paddleball

#endif  // PADDLEBALL_UI_SHAPE_VIEW_H_
