// The look of the window's background, panels and edit field. One of three
// themes, chosen once by the operating system's version: the Windows 10
// theme from version 10 on, the Windows 8 theme from 6.2, the Windows 7
// theme before that. Every other system gets the Windows 10 theme.
#ifndef PADDLEBALL_UI_THEME_H_
#define PADDLEBALL_UI_THEME_H_

#include <QColor>
#include <QFont>

namespace paddleball {

struct Theme {
  QColor window;  // the client area's background
  QColor panel_fill;
  QColor panel_outline;  // one logical unit, inside the panel's box
  QColor edit_inside;
  QColor edit_frame;  // one logical unit
  QColor edit_frame_focused;
  QColor selection;           // translucent, drawn under selected text
  int edit_frame_radius = 0;  // rounded corners of the edit frame
};

enum class ThemeKind { kWindows10, kWindows8, kWindows7 };

// The theme for this system, chosen on the first call.
const Theme& CurrentTheme();

// The values of one theme.
Theme ThemeValues(ThemeKind kind);

// The theme's font: "Segoe UI", 12 logical units, regular, with a fallback
// family where that font is missing.
QFont ThemeFont();

}  // namespace paddleball

#endif  // PADDLEBALL_UI_THEME_H_
