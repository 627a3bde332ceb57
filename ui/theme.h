// Every colour the window uses: those of its background, panels and edit
// field, which follow the system, and the game's own. One of three
// themes, chosen once by the operating system's version: the Windows 10
// theme from version 10 on, the Windows 8 theme from 6.2, the Windows 7
// theme before that. Every other system gets the Windows 10 theme.
#ifndef PADDLEBALL_UI_THEME_H_
#define PADDLEBALL_UI_THEME_H_

#include <QColor>
#include <QFont>
#include <QString>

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
  // The same in every theme.
  QColor red_paddle;    // Rectangle1
  QColor green_paddle;  // Rectangle2
  QColor ball;          // Circle1
  QColor red_label;     // Label1's text
  QColor green_label;   // Label2's text
};

enum class ThemeKind { kWindows10, kWindows8, kWindows7 };

// The theme for this system, chosen on the first call.
const Theme& CurrentTheme();

// The values of one theme.
Theme ThemeValues(ThemeKind kind);

// The edit field's style sheet in `theme`: its inside, its one-unit frame
// (rounded by edit_frame_radius, focused in its own colour), its margin
// and the selection's colours.
QString EditStyleSheet(const Theme& theme);

// The theme's font: "Segoe UI", 12 logical units, regular, with a fallback
// family where that font is missing.
QFont ThemeFont();

}  // namespace paddleball

#endif  // PADDLEBALL_UI_THEME_H_
