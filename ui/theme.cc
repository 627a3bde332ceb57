#include "ui/theme.h"

#include <QOperatingSystemVersion>
#include <QStringList>
#include <cstdint>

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

// One theme's values: colours as 0xRRGGBBAA.
struct ThemeRow {
  ThemeKind kind;
  uint32_t window, panel_fill, panel_outline, edit_inside, edit_frame, edit_frame_focused,
      selection;
  int edit_frame_radius;
};

// clang-format off
constexpr ThemeRow kThemes[] = {
    // kind                 window      panel fill  outline     edit inside edit frame  focused     selection   radius
    {ThemeKind::kWindows10, 0xF0F0F0FF, 0xF0F0F0FF, 0xCCCCCCFF, 0xFFFFFFFF, 0x7A7A7AFF, 0x0072D5FF, 0x2A96FF7F, 0},
    {ThemeKind::kWindows8,  0xF0F0F0FF, 0xF0F0F0FF, 0x979797FF, 0xFFFFFFFF, 0xABADB4FF, 0x529BE7FF, 0x2A96FF7F, 0},
    // Windows 7: a soft light grey-blue frame, light blue when focused.
    {ThemeKind::kWindows7,  0xF4F4F4FF, 0xF4F4F4FF, 0x979797FF, 0xFFFFFFFF, 0xABADB3FF, 0x3D7BADFF, 0x3399FF7F, 2},
};
// clang-format on

QColor Colour(uint32_t rgba) {
  return QColor(static_cast<int>(rgba >> 24), static_cast<int>((rgba >> 16) & 0xFF),
                static_cast<int>((rgba >> 8) & 0xFF), static_cast<int>(rgba & 0xFF));
}

}  // namespace

Theme ThemeValues(ThemeKind kind) {
  Theme t;
  for (const ThemeRow& row : kThemes) {
    if (row.kind != kind) continue;
    t.window = Colour(row.window);
    t.panel_fill = Colour(row.panel_fill);
    t.panel_outline = Colour(row.panel_outline);
    t.edit_inside = Colour(row.edit_inside);
    t.edit_frame = Colour(row.edit_frame);
    t.edit_frame_focused = Colour(row.edit_frame_focused);
    t.selection = Colour(row.selection);
    t.edit_frame_radius = row.edit_frame_radius;
  }
  // The game's own colours, the same in every theme.
  t.red_paddle = QColor(0xDC, 0x14, 0x3C);  // crimson
  t.green_paddle = QColor(0x00, 0x80, 0x00);
  t.ball = QColor(0xE0, 0xE0, 0xE0);  // light grey
  t.red_label = QColor(0xFF, 0x00, 0x00);
  t.green_label = QColor(0x00, 0x80, 0x00);
  return t;
}

QString EditStyleSheet(const Theme& theme) {
  auto rgba = [](const QColor& c) {
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(c.red())
        .arg(c.green())
        .arg(c.blue())
        .arg(c.alpha());
  };
  // One unit of frame, then the inner margin of 3 before the text (the line
  // edit itself keeps 2 of them).
  return QStringLiteral(
             "QLineEdit { background: %1; color: black; border: 1px solid %2;"
             " border-radius: %3px; padding: 0px 1px; selection-background-color: %4;"
             " selection-color: black; }"
             "QLineEdit:focus { border-color: %5; }")
      .arg(rgba(theme.edit_inside), rgba(theme.edit_frame))
      .arg(theme.edit_frame_radius)
      .arg(rgba(theme.selection), rgba(theme.edit_frame_focused));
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
