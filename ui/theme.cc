#include "ui/theme.h"

#include <QOperatingSystemVersion>
#include <QStringList>

namespace paddleball {
namespace {

ThemeKind KindForThisSystem() {
  const QOperatingSystemVersion os = QOperatingSystemVersion::current();
  if (os.type() != QOperatingSystemVersion::Windows) return ThemeKind::kWindows10;
  if (os.majorVersion() >= 10) return ThemeKind::kWindows10;
  if (os.majorVersion() > 6 || (os.majorVersion() == 6 && os.minorVersion() >= 2)) {
    return ThemeKind::kWindows8;
  }
  return ThemeKind::kWindows7;
}

}  // namespace

Theme ThemeValues(ThemeKind kind) {
  Theme t;
  switch (kind) {
    case ThemeKind::kWindows10:
      t.window = QColor(0xF0, 0xF0, 0xF0);
      t.panel_fill = QColor(0xF0, 0xF0, 0xF0);
      t.panel_outline = QColor(0xCC, 0xCC, 0xCC);
      t.edit_inside = Qt::white;
      t.edit_frame = QColor(0x7A, 0x7A, 0x7A);
      t.edit_frame_focused = QColor(0x00, 0x72, 0xD5);
      t.selection = QColor(0x2A, 0x96, 0xFF, 0x7F);
      break;
    case ThemeKind::kWindows8:
      t.window = QColor(0xF0, 0xF0, 0xF0);
      t.panel_fill = QColor(0xF0, 0xF0, 0xF0);
      t.panel_outline = QColor(0x97, 0x97, 0x97);
      t.edit_inside = Qt::white;
      t.edit_frame = QColor(0xAB, 0xAD, 0xB4);
      t.edit_frame_focused = QColor(0x52, 0x9B, 0xE7);
      t.selection = QColor(0x2A, 0x96, 0xFF, 0x7F);
      break;
    case ThemeKind::kWindows7:
      t.window = QColor(0xF4, 0xF4, 0xF4);
      t.panel_fill = QColor(0xF4, 0xF4, 0xF4);
      t.panel_outline = QColor(0x97, 0x97, 0x97);
      t.edit_inside = Qt::white;
      t.edit_frame = QColor(0xAB, 0xAD, 0xB3);          // soft light grey-blue
      t.edit_frame_focused = QColor(0x3D, 0x7B, 0xAD);  // light blue
      t.selection = QColor(0x33, 0x99, 0xFF, 0x7F);
      t.edit_frame_radius = 2;
      break;
  }
  return t;
}

const Theme& CurrentTheme() {
  static const Theme theme = ThemeValues(KindForThisSystem());
  return theme;
}

QFont ThemeFont() {
  QFont font;
  font.setFamilies(QStringList{"Segoe UI", "DejaVu Sans", "Sans Serif"});
  font.setPixelSize(12);
  font.setWeight(QFont::Normal);
  font.setStyle(QFont::StyleNormal);
  return font;
}

}  // namespace paddleball
