/*
 * Works out, from the arguments and the environment alone, what the program does around the start
 * of Qt. Lines for the user are returned to the caller, not printed here. ChoosePlatform and
 * ProvideRuntimeFolder pass their decisions to Qt through environment variables, so both have to
 * run before the Application object is built. The PlatformChoice made then is handed to
 * FallbackNotice afterwards, to be compared with the platform Qt really runs on.
 */
#include "app/command_line.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace paddleball {
namespace {

// A variable that is present but empty counts as unset, so "DISPLAY=" is the same as no DISPLAY.
bool IsSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

constexpr std::string_view kUsage =
    "Usage: paddleball [-h | --help | -V | --version]\n"
    "\n"
    "A two-player paddle game server with one window, captioned \"Сервер\": a ball\n"
    "that moves one step a second, a red and a green paddle and a hit counter\n"
    "for each.\n"
    "\n"
    "  TCP port 12340  players: one command line per move, such as 1100;250\n"
    "                  (player 1, the red paddle, to X 100 and Y 250), each\n"
    "                  answered with the ball's position\n"
    "  TCP port 12345  viewers: the ball's position as an endless stream of lines\n"
    "\n"
    "Both ports listen on every IPv4 and IPv6 address; the server says where on\n"
    "standard error once it listens. Closing the window, SIGINT or SIGTERM ends\n"
    "the server.\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this text and exit\n"
    "  -V, --version  show the version and exit\n"
    "The server takes no other arguments and ignores any it is given; an unknown\n"
    "option is named on standard error and the server starts all the same. Qt's\n"
    "own options, such as -platform NAME, are Qt's.\n"
    "\n"
    "Environment:\n"
    "  DISPLAY, WAYLAND_DISPLAY  the display to show the window on; without\n"
    "                            either, or when the X display cannot be\n"
    "                            reached, the server says so and runs on Qt's\n"
    "                            offscreen platform (the window only in memory)\n"
    "  QT_QPA_PLATFORM           the Qt platform to run on, e.g. offscreen; when\n"
    "                            set, it is used as it is, with no fallback\n"
    "  QT_SCALE_FACTOR           a scale factor for the window\n"
    "  LC_ALL, LC_NUMERIC, LANG  the locale whose decimal separator the numbers\n"
    "                            on both ports use\n"
    "  QT_LOGGING_RULES          switches the diagnostics on, e.g.\n"
    "                            \"paddleball.*.debug=true\"\n"
    "  XDG_RUNTIME_DIR           Qt's runtime folder; when unset, the server\n"
    "                            makes a private /tmp/runtime-UID\n"
    "  PADDLEBALL_MQTT           publish the game for spectators to this MQTT\n"
    "                            broker: mqtt://[user[:password]@]host[:port]\n"
    "                            or mqtts://...; unset: nothing is published\n"
    "  PADDLEBALL_MQTT_TOPIC     the topic prefix (default paddleball)\n"
    "  PADDLEBALL_MQTT_CAFILE    for mqtts://, the CA certificates (PEM) to\n"
    "                            trust in place of the system's\n"
    "\n"
    "See paddleball(6) for the protocol, the spectators' broker and the page.\n";

bool IsHelp(std::string_view argument) { return argument == "-h" || argument == "--help"; }

bool IsVersion(std::string_view argument) { return argument == "-V" || argument == "--version"; }

}  // namespace

std::optional<std::string> CommandLineAnswer(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--") break;
    if (IsHelp(argument)) return std::string(kUsage);
    if (IsVersion(argument)) return std::string("paddleball " PADDLEBALL_VERSION "\n");
  }
  return std::nullopt;
}

std::optional<std::string> UnknownOptionsLine(int argc, char** argv) {
  std::string names;
  int count = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--") break;
    if (argument.size() < 2 || argument[0] != '-') continue;
    // RunApplication has already returned for these through CommandLineAnswer; the test matters to
    // a caller that skips that step.
    if (IsHelp(argument) || IsVersion(argument)) continue;
    // The separator goes before every name but the first, and the count later picks the plural:
    // "-x --foo" gives "unknown options -x, --foo", and "-x" alone gives "unknown option -x".
    if (count++ > 0) names += ", ";
    names += argument;
  }
  if (count == 0) return std::nullopt;
  return "paddleball: unknown option" + std::string(count > 1 ? "s " : " ") + names +
         " (ignored; paddleball --help lists the options)\n";
}

PlatformChoice ChoosePlatform(int argc, char** argv) {
  PlatformChoice choice;
  // Both fields stay empty, which also keeps FallbackNotice silent later.
  if (IsSet("QT_QPA_PLATFORM")) return choice;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    // Qt has not yet taken its options out of argv here, so its platform option is still visible.
    // Unlike the other two scans, this one does not stop at "--".
    if (argument == "-platform" || argument == "--platform") return choice;
  }
  if (!IsSet("DISPLAY") && !IsSet("WAYLAND_DISPLAY")) {
    // The final 1 lets setenv replace a value that is present but empty, which IsSet took for
    // unset; with 0 the empty value would stay.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    choice.notice =
        "paddleball: no display found (DISPLAY, WAYLAND_DISPLAY); running on Qt's offscreen "
        "platform: SIGINT or SIGTERM ends it\n";
    return choice;
  }
  if (IsSet("DISPLAY") && !IsSet("WAYLAND_DISPLAY")) {
    setenv("QT_QPA_PLATFORM", "xcb;offscreen", 1);
    // Kept as a string of its own for FallbackNotice. Its presence also tells RunApplication to
    // filter Qt's warnings while the platforms are tried.
    choice.x_display = std::getenv("DISPLAY");
  }
  return choice;
}

std::optional<std::string> FallbackNotice(const PlatformChoice& choice,
                                          const std::string& platform_name) {
  // x_display is set only when xcb stands first in the list, so ending up on "offscreen" means
  // that xcb failed. Without x_display, offscreen was either the user's choice or already
  // announced by the notice.
  if (!choice.x_display || platform_name != "offscreen") return std::nullopt;
  return "paddleball: cannot reach the display " + *choice.x_display +
         " (DISPLAY); running on Qt's offscreen platform: SIGINT or SIGTERM ends it\n";
}

void ProvideRuntimeFolder() {
  if (IsSet("XDG_RUNTIME_DIR")) return;
  // The effective user, because that is who owns a folder this process creates; the ownership test
  // below compares against it.
  const uid_t uid = geteuid();
  const std::string folder = "/tmp/runtime-" + std::to_string(uid);
  // An existing path counts only as a folder (not a link) of this user's.
  mkdir(folder.c_str(), 0700);
  struct stat seen {};
  // The result of mkdir is not looked at, since it also fails when the folder is left from an
  // earlier run. What lstat finds decides instead, and it reports a link as a link rather than
  // following it.
  if (lstat(folder.c_str(), &seen) != 0 || !S_ISDIR(seen.st_mode) || seen.st_uid != uid) return;
  // An own folder with another mode, such as 0755, is brought to 0700. The mask 07777 includes the
  // set-ID and sticky bits, so 01700 is corrected too.
  if ((seen.st_mode & 07777) != 0700 && chmod(folder.c_str(), 0700) != 0) return;
  setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
}

}  // namespace paddleball
