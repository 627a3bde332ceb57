// What the program makes of its command line and its surroundings before
// the Qt application exists: --help and --version are answered without
// starting anything, and without a display the window goes to Qt's
// offscreen platform instead of Qt aborting for want of one.
#ifndef PADDLEBALL_APP_COMMAND_LINE_H_
#define PADDLEBALL_APP_COMMAND_LINE_H_

#include <optional>
#include <string>

namespace paddleball {

// The text to print on standard output and exit 0 with for the first
// "--help" or "--version" among `argv`'s arguments: the usage, or
// "paddleball VERSION". nullopt when there is neither: the program runs,
// and every other argument is ignored.
std::optional<std::string> CommandLineAnswer(int argc, char** argv);

// With no display to show the window on (neither DISPLAY nor
// WAYLAND_DISPLAY set) and no platform chosen (QT_QPA_PLATFORM unset),
// sets QT_QPA_PLATFORM to "offscreen" and returns the line to tell the
// user on standard error; nullopt otherwise, with the environment as it
// was. Call before any thread starts: it changes the environment.
std::optional<std::string> ChooseOffscreenWithoutDisplay();

}  // namespace paddleball

#endif  // PADDLEBALL_APP_COMMAND_LINE_H_
