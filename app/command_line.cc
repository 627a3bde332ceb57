#include "app/command_line.h"

#include <cstdlib>
#include <string_view>

namespace paddleball {
namespace {

bool IsSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

constexpr std::string_view kUsage =
    "Usage: paddleball [--help | --version]\n"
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
    "Both ports listen on every IPv4 and IPv6 address. Closing the window,\n"
    "SIGINT or SIGTERM ends the server.\n"
    "\n"
    "Environment:\n"
    "  DISPLAY, WAYLAND_DISPLAY  the display to show the window on; without\n"
    "                            either, the server runs on Qt's offscreen\n"
    "                            platform (the window only in memory)\n"
    "  QT_QPA_PLATFORM           the Qt platform to run on, e.g. offscreen\n"
    "  QT_SCALE_FACTOR           a scale factor for the window\n"
    "  LC_ALL, LC_NUMERIC, LANG  the locale whose decimal separator the numbers\n"
    "                            on both ports use\n"
    "  QT_LOGGING_RULES          switches the diagnostics on, e.g.\n"
    "                            \"paddleball.*.debug=true\"\n"
    "\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "See paddleball(6) for the protocol and the rest.\n";

}  // namespace

std::optional<std::string> CommandLineAnswer(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help") return std::string(kUsage);
    if (argument == "--version") return std::string("paddleball " PADDLEBALL_VERSION "\n");
  }
  return std::nullopt;
}

std::optional<std::string> ChooseOffscreenWithoutDisplay() {
  if (IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY") || IsSet("QT_QPA_PLATFORM")) {
    return std::nullopt;
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  return std::string(
      "paddleball: no display found (DISPLAY, WAYLAND_DISPLAY); running on Qt's offscreen "
      "platform: ports 12340 and 12345 as usual, SIGINT or SIGTERM ends it\n");
}

}  // namespace paddleball
