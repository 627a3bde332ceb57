// A text label: its text in its own colour and the theme's font, centred
// horizontally and vertically on a transparent background. Text wider than
// the label wraps at word boundaries; what still doesn't fit is cut at a
// character and ended with "…".
#ifndef PADDLEBALL_UI_TEXT_LABEL_H_
#define PADDLEBALL_UI_TEXT_LABEL_H_

#include <QColor>
#include <QFont>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QWidget>

namespace paddleball {

// The lines in which `text` is drawn in a box of `box` logical units with
// `font`: wrapped at words, as many as fit in the height (at least one), the
// last one cut with "…" when text is left over, and any line wider than the
// box cut the same way.
QStringList LabelLines(const QString& text, const QFont& font, QSizeF box);

class TextLabel : public QWidget {
  Q_OBJECT

 public:
  TextLabel(QWidget* parent, QColor color, const QString& text);

  const QString& Text() const { return text_; }
  // Replaces the text and repaints the label.
  void SetText(const QString& text);

  QColor color() const { return color_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor color_;
  QString text_;
};

}  // namespace paddleball

#endif  // PADDLEBALL_UI_TEXT_LABEL_H_
