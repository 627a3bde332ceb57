// What the program makes of its command line and its surroundings before
// the Qt application exists, and the lines it tells the user on standard
// error: --help and --version are answered without starting anything, an
// unknown option is named (and the server starts all the same), the window
// goes to Qt's offscreen platform when there is no display or the one set
// cannot be reached, and Qt gets a private runtime folder when the session
// has none.
#ifndef PADDLEBALL_APP_COMMAND_LINE_H_
#define PADDLEBALL_APP_COMMAND_LINE_H_

#include <optional>
#include <string>

namespace paddleball {

// The text to print on standard output and exit 0 with for the first of
// -h, --help, -V and --version among `argv`'s arguments (none counts after
// "--"): the usage, or "paddleball VERSION". nullopt when there is none:
// the program runs, and every other argument is ignored.
std::optional<std::string> CommandLineAnswer(int argc, char** argv);

// The line to print on standard error for the options among `argv`'s
// arguments that the program does not know, once Qt has taken its own
// (such as -platform NAME) out of them: an argument that begins with "-"
// and is more than "-", before any "--". nullopt when there is none.
std::optional<std::string> UnknownOptionsLine(int argc, char** argv);

// Which Qt platform the window goes to, when the user has not chosen one
// (QT_QPA_PLATFORM unset and no -platform argument):
//   - with no display (neither DISPLAY nor WAYLAND_DISPLAY set):
//     QT_QPA_PLATFORM becomes "offscreen", and `notice` is the line to
//     tell the user on standard error now;
//   - with an X display and no Wayland one: QT_QPA_PLATFORM becomes
//     "xcb;offscreen", Qt's list of platforms to try in turn, so that a
//     display that cannot be reached leaves the window on the offscreen
//     platform instead of ending the program; `x_display` names it.
// Otherwise the environment stays as it was. Call before any thread
// starts: it changes the environment.
struct PlatformChoice {
  std::optional<std::string> notice;
  std::optional<std::string> x_display;  // the DISPLAY that xcb is to try
};
PlatformChoice ChoosePlatform(int argc, char** argv);

// The line to tell the user once Qt runs on `platform_name`: set when the
// X display of `choice` could not be reached and Qt fell back to the
// offscreen platform.
std::optional<std::string> FallbackNotice(const PlatformChoice& choice,
                                          const std::string& platform_name);

// Without XDG_RUNTIME_DIR, as in a session without a login (ssh, su, a
// service), Qt warns and uses /tmp/runtime-USER. This makes the folder
// /tmp/runtime-UID for the user, private (mode 0700), and sets the
// variable to it; a path that exists but is not this user's own folder is
// left alone, and so is the variable (Qt then says what is wrong). Call
// before any thread starts.
void ProvideRuntimeFolder();

}  // namespace paddleball

#endif  // PADDLEBALL_APP_COMMAND_LINE_H_
