/*
 * Splits a text into the lines a box can show, then draws them centred. Each paint runs the split
 * again from the current text, font and size, so no line breaks are kept that a resize could make
 * stale. Measuring and drawing use the same font, which keeps the computed widths true.
 */
#include "ui/text_label.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>
#include <QTextOption>
#include <algorithm>
#include <cmath>

#include "ui/theme.h"

namespace paddleball {

QStringList LabelLines(const QString& text, const QFont& font, QSizeF box) {
  const QFontMetricsF metrics(font);
  const qreal width = std::max<qreal>(box.width(), 0);
  // The tiny addend keeps a box exactly three line spacings high at 3 when the division lands just
  // under; 2.5 spacings give 2.
  const int fit =
      std::max(1, static_cast<int>(std::floor(box.height() / metrics.lineSpacing() + 1e-9)));

  // Break positions at word boundaries for the box's width.
  QTextLayout layout(text, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WordWrap);
  layout.setTextOption(option);
  struct Span {
    int start, length;
  };
  std::vector<Span> spans;
  layout.beginLayout();
  for (;;) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    // The width decides where this line breaks, so it is set before the span is read and the next
    // line created.
    line.setLineWidth(width);
    spans.push_back({line.textStart(), line.textLength()});
  }
  layout.endLayout();

  QStringList lines;
  for (size_t i = 0; i < spans.size() && lines.size() < fit; ++i) {
    const bool last_visible = lines.size() == fit - 1;
    const bool text_left_over = last_visible && i + 1 < spans.size();
    // With two lines fitting and four spans, the second line takes everything from spans[1] on, so
    // the cut can fill the width.
    QString line =
        text_left_over ? text.mid(spans[i].start) : text.mid(spans[i].start, spans[i].length);
    line = line.trimmed();
    if (text_left_over || metrics.horizontalAdvance(line) > width) {
      const QString whole = line;
      line = metrics.elidedText(whole, Qt::ElideRight, width);
      if (text_left_over && line == whole) {
        // The rest fits only without the words that wrapped away: mark the cut.
        line = metrics.elidedText(whole + QChar(0x2026), Qt::ElideRight, width);
        if (line == whole + QChar(0x2026) && metrics.horizontalAdvance(line) > width) line.clear();
      }
      // A box too narrow even for "…" shows the ellipsis alone.
      if (line.isEmpty()) line = QString(QChar(0x2026));
    }
    lines.push_back(line);
  }
  return lines;
}

TextLabel::TextLabel(QWidget* parent, QColor color, const QString& text)
    : QWidget(parent), color_(color), text_(text) {
  setFont(ThemeFont());
  // Transparent: the parent panel shows through.
  setAttribute(Qt::WA_NoSystemBackground);
  setAutoFillBackground(false);
}

void TextLabel::SetText(const QString& text) {
  text_ = text;
  update();
}

void TextLabel::paintEvent(QPaintEvent*) {
  const QStringList lines = LabelLines(text_, font(), size());
  const QFontMetricsF metrics(font());
  QPainter painter(this);
  painter.setFont(font());
  painter.setPen(color_);
  // Leading counts only between lines: two lines of spacing 15 and leading 1 make 29, so a height
  // of 41 puts the top at 6.
  const qreal block = lines.size() * metrics.lineSpacing() - metrics.leading();
  qreal top = (height() - block) / 2;
  for (const QString& line : lines) {
    const qreal left = (width() - metrics.horizontalAdvance(line)) / 2;
    painter.drawText(QPointF(left, top + metrics.ascent()), line);
    top += metrics.lineSpacing();
  }
}

}  // namespace paddleball
