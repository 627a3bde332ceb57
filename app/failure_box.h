// The two boxes in which the program shows a failure on the main thread:
// the start-up failure box, after which the program ends, and the error box
// for a failure while the event loop runs, after which it goes on.
#ifndef PADDLEBALL_APP_FAILURE_BOX_H_
#define PADDLEBALL_APP_FAILURE_BOX_H_

#include <QString>
#include <cstdint>
#include <exception>
#include <string>

namespace paddleball {

// What is known of a failure: its kind (the exception's C++ type name), the
// module it arose in (the program's file name without its folder), the
// address where it was raised counted from the module's start (0 when the
// exception does not record one), and its message ("" when it has none).
struct FailureReport {
  std::string kind;
  std::string module;
  uintptr_t address = 0;
  std::string message;
};

// Describes `failure`, which must not be null.
FailureReport DescribeFailure(std::exception_ptr failure);

// "Exception <kind> in module <module> at <8 upper-case hex digits>." CR LF
// the message, "." when it is not empty and doesn't end with one, CR LF.
std::string StartupFailureText(const FailureReport& report);

// The message, with "." appended when its last character's code is greater
// than that of ".".
std::string ErrorBoxText(const std::string& message);

// Shows the start-up failure box and returns when the user has dismissed
// it: task-modal, error icon, one OK button, title "Application Error".
// Task-modal is Qt::ApplicationModal here: the program has one GUI thread,
// so blocking the input of every window of the application is blocking
// every window of the task. Events of the program's windows (painting,
// timers, handed-over lines) are still handled while it is up.
void ShowStartupFailureBox(const FailureReport& report);

// Shows the error box and returns when the user has dismissed it: modal to
// the active window, error icon, one OK button, title "Error".
void ShowErrorBox(const std::string& message);

}  // namespace paddleball

#endif  // PADDLEBALL_APP_FAILURE_BOX_H_
