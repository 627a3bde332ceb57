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
