// The Qt application with the program's event loop policy for failures: an
// exception that leaves an event handler on the main thread is caught here.
// While the window is being built and shown it is kept, for the start-up
// code to raise again (it ends the program through the start-up failure
// box); once the loop runs it is shown in the error box, right after the
// failed event, and the program goes on.
#ifndef PADDLEBALL_APP_APPLICATION_H_
#define PADDLEBALL_APP_APPLICATION_H_

#include <QApplication>
#include <exception>

namespace paddleball {

class Application : public QApplication {
  Q_OBJECT

 public:
  Application(int& argc, char** argv);

  // Delivers the event; a failure raised while handling it is kept (during
  // start-up) or shown in the error box.
  bool notify(QObject* receiver, QEvent* event) override;

  // Start-up ends: from now on failures go to the error box.
  void EndStartUp() { starting_up_ = false; }

  // Raises the first failure caught during start-up again, if any.
  void RethrowStartUpFailure();

 private:
  bool starting_up_ = true;
  std::exception_ptr startup_failure_;
};

}  // namespace paddleball

#endif  // PADDLEBALL_APP_APPLICATION_H_
