// The program's life on the main thread: set-up, building and showing the
// window, the event loop, and the exit sequence.
#ifndef PADDLEBALL_APP_STARTUP_H_
#define PADDLEBALL_APP_STARTUP_H_

namespace paddleball {

// Runs the program and returns its exit status. With --help or --version
// it prints the answer and returns 0 at once (see command_line.h).
// Otherwise 0 after the window was closed, 1 after a failure while the
// window was built or shown (once the user has dismissed the start-up
// failure box). SIGINT and SIGTERM count as a close request.
int RunApplication(int argc, char** argv);

}  // namespace paddleball

#endif  // PADDLEBALL_APP_STARTUP_H_
