// Writes, as JSON, what the browser page must agree with in the server
// window: the client size; the boxes of the edit field, the panels and the
// labels at a few client sizes, with the labels' texts as drawn; where the
// command line's text starts and ends; the shapes' boxes at the start; the
// stacking of the window's layers; the colours and line widths the window
// paints; the theme's font; and the boxes the shapes are drawn in near and
// far from the client area. All of it comes from a real TForm2 on Qt's
// offscreen platform: geometry from its widgets, colours, line widths and
// the text's place from the pixels it renders, so that the file says what
// the window really has, not what a constant says it should.
//
//   window_layout_dump OUT.json
//
// tests/web/layout_agreement.test.mjs reads the file beside the page's own
// modules, markup and style sheet. The window is shown with QWidget::show,
// so FormShow does not run and no host listens; the game timer is stopped,
// so the shapes stay where the window starts them.
#include <QApplication>
#include <QColor>
#include <QFile>
#include <QFont>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLineEdit>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>

#include "game/game_state.h"
#include "tests/support/event_pump.h"
#include "ui/Unit2.h"
#include "ui/shape_view.h"
#include "ui/text_label.h"

namespace paddleball {
namespace {

using testing_support::ProcessEventsUntil;

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "window_layout_dump: %s\n", why.c_str());
  std::exit(1);
}

QJsonObject Box(double x, double y, double width, double height) {
  return {{"x", x}, {"y", y}, {"width", width}, {"height", height}};
}

QJsonObject Box(const QRect& r) { return Box(r.x(), r.y(), r.width(), r.height()); }

QJsonObject Box(const Shape& s) { return Box(s.X, s.Y, s.Width, s.Height); }

QRect ClientRect(const TForm2& window, const QWidget& widget) {
  return QRect(widget.mapTo(&window, QPoint(0, 0)), widget.size());
}

// "#rrggbb", or "#rrggbbaa" when not opaque.
QString Hex(QColor colour) {
  const QString rgb = colour.name(QColor::HexRgb).toLower();
  if (colour.alpha() == 255) return rgb;
  return rgb + QStringLiteral("%1").arg(colour.alpha(), 2, 16, QLatin1Char('0'));
}

QString Hex(QRgb pixel) { return Hex(QColor(pixel)); }

QJsonObject Font(const QFont& font) {
  return {{"families", QJsonArray::fromStringList(font.families())},
          {"pixelSize", font.pixelSize()}};
}

// What a widget paints, at one pixel per logical unit.
QImage Render(QWidget& widget) {
  QImage image(widget.size(), QImage::Format_RGB32);
  image.fill(Qt::magenta);
  widget.render(&image);
  return image;
}

int Distance(QRgb a, QRgb b) {
  return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) +
         std::abs(qBlue(a) - qBlue(b));
}

// How many pixels from `from` on, in steps of `step`, are nearer to `edge`
// than to `inside`: the width of a line painted along an edge.
int LineWidth(const QImage& image, QPoint from, QPoint step, QRgb edge, QRgb inside) {
  int width = 0;
  for (QPoint p = from; image.rect().contains(p); p += step) {
    const QRgb pixel = image.pixel(p);
    if (Distance(pixel, edge) >= Distance(pixel, inside)) break;
    ++width;
  }
  return width;
}

// The widths of the line painted inside each edge of `r`, measured through
// the point `at` inside it, against the colour `inside`.
QJsonObject EdgeWidths(const QImage& image, const QRect& r, QPoint at, QRgb inside) {
  auto width = [&](QPoint from, QPoint step) {
    return LineWidth(image, from, step, image.pixel(from), inside);
  };
  return {{"top", width({at.x(), r.top()}, {0, 1})},
          {"right", width({r.right(), at.y()}, {-1, 0})},
          {"bottom", width({at.x(), r.bottom()}, {0, -1})},
          {"left", width({r.left(), at.y()}, {1, 0})}};
}

// Where Edit1's text is cut on the right: the first column right of the
// last ink of a line far too long for the field. Ink is what lies near the
// text's colour, which neither the frame nor the inside is. Leaves Edit1
// empty.
struct TextInk {
  QRgb colour;
  int end;
};
TextInk TextEnd(QLineEdit& e) {
  e.setText(QString(QChar(0x2588)).repeated(e.width()));  // full blocks
  e.setCursorPosition(0);
  const QImage image = Render(e);
  e.clear();
  const int row = e.height() / 2;
  const QRgb colour = image.pixel(e.width() / 2, row);
  int end = -1;
  for (int x = 0; x < image.width(); ++x) {
    if (Distance(image.pixel(x, row), colour) < 96) end = x + 1;
  }
  return {colour, end};
}

// The window's controls and labels at its present client size, and where
// Edit1 cuts its text.
QJsonObject Layout(TForm2& window) {
  QJsonObject controls;
  for (const QWidget* w : std::initializer_list<const QWidget*>{
           window.Panel1, window.Edit1, window.Panel2, window.Label1, window.Label2}) {
    controls.insert(w->objectName(), Box(ClientRect(window, *w)));
  }
  QJsonObject labels;
  for (const TextLabel* label : {window.Label1, window.Label2}) {
    const QStringList lines = LabelLines(label->Text(), label->font(), label->size());
    labels.insert(label->objectName(), QJsonObject{{"text", label->Text()},
                                                   {"lines", QJsonArray::fromStringList(lines)}});
  }
  return {{"client", QJsonObject{{"width", window.width()}, {"height", window.height()}}},
          {"controls", controls},
          {"labels", labels},
          {"editTextEnd", TextEnd(*window.Edit1).end}};
}

// Lays the window out at a client size of `width` x `height`.
void Resize(TForm2& window, int width, int height) {
  window.resize(width, height);
  if (!ProcessEventsUntil([&] {
        return window.width() == width && window.height() == height &&
               window.Panel2->width() == width;
      })) {
    Fail("the window did not take the size " + std::to_string(width) + "x" +
         std::to_string(height));
  }
}

struct Sampled {
  QJsonObject shapes, window, panel, edit;
};

// The colours and line widths in the window's picture at the start.
Sampled SamplePicture(TForm2& window, const GameSnapshot& game) {
  const QImage image = Render(window);
  Sampled out;

  struct ShapeRow {
    const char* name;
    const Shape& box;
    const char* kind;
  };
  // In the stacking order: a point of one is checked against those above.
  const ShapeRow shapes[] = {{"Rectangle1", game.Rectangle1, "rectangle"},
                             {"Rectangle2", game.Rectangle2, "rectangle"},
                             {"Circle1", game.Circle1, "circle"}};
  const QRect panel2 = ClientRect(window, *window.Panel2);
  QRgb outline = 0;
  for (size_t i = 0; i < std::size(shapes); ++i) {
    const ShapeRow& row = shapes[i];
    const QRect box(static_cast<int>(row.box.X), static_cast<int>(row.box.Y),
                    static_cast<int>(row.box.Width), static_cast<int>(row.box.Height));
    const QPoint centre = box.center();
    bool covered = panel2.contains(centre) || !image.rect().contains(box);
    for (size_t j = i + 1; j < std::size(shapes); ++j) {
      covered = covered ||
                QRectF(shapes[j].box.X, shapes[j].box.Y, shapes[j].box.Width, shapes[j].box.Height)
                    .contains(centre);
    }
    if (covered) Fail(std::string(row.name) + " is not wholly in sight at the start");
    const QRgb fill = image.pixel(centre);
    // A curve's edge is antialiased: the rectangles' outline gives the
    // colour, which ShapeView paints the same for every kind.
    if (std::string(row.kind) == "rectangle") outline = image.pixel(box.left(), centre.y());
    QJsonObject shape{
        {"kind", row.kind},
        {"box", Box(row.box)},
        {"fill", Hex(fill)},
        {"outlineWidth", LineWidth(image, {box.left(), centre.y()}, {1, 0}, outline, fill)}};
    if (std::string(row.kind) == "rectangle") shape.insert("outline", Hex(outline));
    out.shapes.insert(row.name, shape);
  }

  // The background at a point that no control and no shape covers.
  const QPoint bare(1, window.height() - 2);
  for (const ShapeRow& row : shapes) {
    if (QRectF(row.box.X, row.box.Y, row.box.Width, row.box.Height).contains(bare)) {
      Fail("a shape covers the background's sample");
    }
  }
  out.window = {{"background", Hex(image.pixel(bare))}};

  // Panel2 between its labels, where no text is.
  const QRect label1 = ClientRect(window, *window.Label1);
  const QRect label2 = ClientRect(window, *window.Label2);
  if (label1.right() + 2 >= label2.left()) Fail("the labels leave no gap in Panel2");
  const QPoint gap((label1.right() + label2.left()) / 2, panel2.center().y());
  const QRgb panel_fill = image.pixel(gap);
  out.panel = {{"fill", Hex(panel_fill)},
               {"outline", Hex(image.pixel(gap.x(), panel2.top()))},
               {"outlineWidths", EdgeWidths(image, panel2, gap, panel_fill)}};

  // Edit1, empty and not focused.
  const QRect edit = ClientRect(window, *window.Edit1);
  const QRgb inside = image.pixel(edit.center());
  out.edit = {{"frame", Hex(image.pixel(edit.center().x(), edit.top()))},
              {"frameWidths", EdgeWidths(image, edit, edit.center(), inside)},
              {"inside", Hex(inside)},
              {"font", Font(window.Edit1->font())}};
  return out;
}

// Where Edit1 draws its text: the colour of its ink, the caret's column at
// the start of the text, which is where the first character begins, and
// the middle of the caret's height. Leaves Edit1 empty and unfocused.
void SampleEditText(TForm2& window, QJsonObject& edit) {
  QLineEdit& e = *window.Edit1;
  const int row = e.height() / 2;
  const QRgb text = TextEnd(e).colour;
  edit.insert("text", Hex(text));

  // The caret blinks: a few pictures until one holds it.
  window.activateWindow();
  e.setFocus(Qt::OtherFocusReason);
  QImage image;
  auto ink = [&](int x, int y) { return Distance(image.pixel(x, y), text) < 96; };
  int caret = -1;
  ProcessEventsUntil([&] {
    if (!e.hasFocus()) return false;
    image = Render(e);
    for (int x = 0; x < image.width() && caret < 0; ++x) {
      if (ink(x, row)) caret = x;
    }
    return caret >= 0;
  });
  if (caret < 0) Fail("Edit1 shows no caret");
  int top = -1, bottom = -1;
  for (int y = 0; y < image.height(); ++y) {
    if (!ink(caret, y)) continue;
    if (top < 0) top = y;
    bottom = y + 1;
  }
  edit.insert("textLeft", caret);
  edit.insert("textMiddle", (top + bottom) / 2.0);
  e.clearFocus();
}

QJsonValue OrNull(double v) { return std::isfinite(v) ? QJsonValue(v) : QJsonValue(); }

// The boxes that ShapeView draws shapes in, for squares near and far from
// an area, as the page's twin of that rule is asked for them. A coordinate
// that is not finite goes out as null, which is how the page receives it.
QJsonArray Clipping() {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kMax = std::numeric_limits<float>::max();
  struct Row {
    ShapeKind kind;
    float x, y, size;
  };
  const Row rows[] = {
      {ShapeKind::kRectangle, 100, 100, 30},            // inside
      {ShapeKind::kRectangle, -3, 100, 30},             // out on the left, within the margin
      {ShapeKind::kRectangle, -4, -4, 30},              // at the margin
      {ShapeKind::kRectangle, -10, 100, 30},            // beyond the margin: cut
      {ShapeKind::kRectangle, 340, 460, 30},            // beyond the right and the bottom
      {ShapeKind::kRectangle, 362.5f, 100, 30},         // a sliver at the right edge
      {ShapeKind::kRectangle, 363, 100, 30},            // just out on the right
      {ShapeKind::kRectangle, 100, -30, 30},            // just out above
      {ShapeKind::kRectangle, -29.5f, 20, 30},          // a sliver at the left edge
      {ShapeKind::kRectangle, -1e30f, -1e30f, 30},      // far out
      {ShapeKind::kRectangle, -5e6f, -5e6f, 1e7f},      // far larger than the area
      {ShapeKind::kRectangle, -kMax, 100, kMax},        // the largest float
      {ShapeKind::kRectangle, kMax, kMax, 30},          // far out the other way
      {ShapeKind::kRectangle, kNaN, 100, 30},           // no number
      {ShapeKind::kRectangle, 100, kInf, 30},           // infinite
      {ShapeKind::kCircle, 176, 200, 20},               // the ball at the start
      {ShapeKind::kCircle, -10, 100, 20},               // beyond the margin: not cut
      {ShapeKind::kCircle, 355, 470, 20},               // beyond the right and the bottom
      {ShapeKind::kCircle, -20, 100, 20},               // just out on the left
      {ShapeKind::kCircle, -400000, -400000, 1e6f},     // as large as is drawn
      {ShapeKind::kCircle, -400000, -400000, 1000001},  // too large to draw
      {ShapeKind::kCircle, -kInf, 100, 20},             // infinite
  };
  QJsonArray out;
  for (const QSizeF area : {QSizeF(363, 480), QSizeF(150, 200)}) {
    for (const Row& row : rows) {
      const Shape shape{row.x, row.y, row.size, row.size};
      const std::optional<QRectF> box = VisibleShapeBox(shape, row.kind, area);
      out.append(
          QJsonObject{{"kind", row.kind == ShapeKind::kCircle ? "circle" : "rectangle"},
                      {"x", OrNull(row.x)},
                      {"y", OrNull(row.y)},
                      {"size", row.size},
                      {"area", QJsonObject{{"width", area.width()}, {"height", area.height()}}},
                      {"box", box ? QJsonValue(Box(box->x(), box->y(), box->width(), box->height()))
                                  : QJsonValue()}});
    }
  }
  return out;
}

}  // namespace
}  // namespace paddleball

int main(int argc, char** argv) {
  using namespace paddleball;
  if (argc != 2) Fail("usage: window_layout_dump OUT.json");
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qunsetenv("QT_SCALE_FACTOR");
  qunsetenv("PADDLEBALL_MQTT");  // no feed
  QApplication app(argc, argv);

  TForm2 window;
  window.Timer1->stop();
  const GameSnapshot start = window.game().Snapshot();
  window.show();
  if (!ProcessEventsUntil([&] { return window.isVisible(); })) Fail("the window never showed");

  QJsonObject out;
  out.insert("client", QJsonObject{{"width", window.width()}, {"height", window.height()}});

  // The layers from the bottom up: the children stack in this order.
  QJsonArray stacking;
  for (const QObject* child : window.children()) {
    if (child->isWidgetType()) stacking.append(child->objectName());
  }
  out.insert("stacking", stacking);

  Sampled picture = SamplePicture(window, start);
  SampleEditText(window, picture.edit);
  out.insert("shapes", picture.shapes);
  out.insert("window", picture.window);
  out.insert("panel", picture.panel);
  out.insert("edit", picture.edit);
  QJsonObject labels;
  for (const TextLabel* label : {window.Label1, window.Label2}) {
    labels.insert(label->objectName(),
                  QJsonObject{{"colour", Hex(label->color())}, {"font", Font(label->font())}});
  }
  out.insert("labels", labels);

  // At the start, wider and taller, narrower than the two labels side by
  // side, and wide and low.
  QJsonArray layouts;
  layouts.append(Layout(window));
  for (const QSize size : {QSize(463, 580), QSize(150, 200), QSize(1000, 300)}) {
    Resize(window, size.width(), size.height());
    layouts.append(Layout(window));
  }
  out.insert("layouts", layouts);
  out.insert("clipping", Clipping());

  QFile file(QString::fromLocal8Bit(argv[1]));
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      file.write(QJsonDocument(out).toJson()) < 0 || !file.flush()) {
    Fail("cannot write " + std::string(argv[1]));
  }
  return 0;
}
