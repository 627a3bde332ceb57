/*
 * Turns a caught exception into text and shows it in a modal box. DescribeFailure reduces any
 * exception to a FailureReport of plain values, the text functions add the fixed wording and
 * closing full stop, and the Show functions run the box in a nested event loop until it is
 * dismissed. The start-up box uses the whole report, the error box only its message.
 */
#include "app/failure_box.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QWidget>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "base/failure.h"

namespace paddleball {
namespace {

constexpr char kStartupFailureTitle[] = "Application Error";
constexpr char kErrorTitle[] = "Error";

std::string Demangle(const char* name) {
  int status = 0;
  // With a null buffer __cxa_demangle allocates the result with malloc, hence std::free as the
  // deleter. If it fails, the mangled name is used as it is.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(name);
}

// The file name, without folder, of the running program.
std::string ProgramFileName() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "paddleball";
  // readlink adds no terminating zero, so the length comes from its return value.
  const std::string full(path, static_cast<size_t>(n));
  const size_t slash = full.rfind('/');
  return slash == std::string::npos ? full : full.substr(slash + 1);
}

// A code address as an offset from the start of the module that holds it.
uintptr_t ModuleOffset(uintptr_t address) {
  if (address == 0) return 0;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_fbase == nullptr) {
    return 0;
  }
  // Subtracting the load address gives the same number in every run, even when the system loads
  // the module at a different place each time.
  return address - reinterpret_cast<uintptr_t>(info.dli_fbase);
}

std::string Hex8(uintptr_t value) {
  char digits[2 * sizeof(uintptr_t)];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value, 16);
  (void)ec;  // the buffer holds every value
  std::string text(digits, end);
  for (char& c : text) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  // Short values are padded and long ones kept whole: 0x1a2b becomes "00001A2B", while a value of
  // nine digits stays nine digits long.
  if (text.size() < 8) text.insert(0, 8 - text.size(), '0');
  return text;
}

}  // namespace

FailureReport DescribeFailure(std::exception_ptr failure) {
  FailureReport report;
  report.module = ProgramFileName();
  try {
    // Throwing it again puts the exception in flight, which __cxa_current_exception_type and the
    // inner rethrow both need.
    std::rethrow_exception(failure);
  } catch (...) {
    // The dynamic type of the exception in flight, whatever it is.
    const std::type_info* type = abi::__cxa_current_exception_type();
    report.kind = type ? Demangle(type->name()) : "unknown";
    try {
      throw;
    } catch (const Failure& f) {
      // Failure derives from std::exception, so its handler must come first or the address would
      // be lost. An exception outside both, such as a thrown int, keeps address 0 and an empty
      // message.
      report.message = f.what();
      report.address = ModuleOffset(f.address());
    } catch (const std::exception& e) {
      report.message = e.what();
    } catch (...) {
    }
  }
  return report;
}

std::string StartupFailureText(const FailureReport& report) {
  std::string text = "Exception " + report.kind + " in module " + report.module + " at " +
                     Hex8(report.address) + ".\r\n" + report.message;
  if (!report.message.empty() && report.message.back() != '.') text += '.';
  text += "\r\n";
  return text;
}

std::string ErrorBoxText(const std::string& message) {
  std::string text = message;
  // "." is 0x2E, so "Disk full" gains a full stop and "Stop!" (0x21) does not, but "Why?" (0x3F)
  // becomes "Why?.". The casts make the bytes of non-ASCII UTF-8 characters count as greater; as
  // signed chars they would be negative.
  if (!text.empty() && static_cast<unsigned char>(text.back()) > static_cast<unsigned char>('.')) {
    text += '.';
  }
  return text;
}

void ShowStartupFailureBox(const FailureReport& report) {
  QMessageBox box(QMessageBox::Critical, QString::fromUtf8(kStartupFailureTitle),
                  QString::fromStdString(StartupFailureText(report)), QMessageBox::Ok);
  box.setWindowModality(Qt::ApplicationModal);
  box.exec();
}

void ShowErrorBox(const std::string& message) {
  QWidget* active = QApplication::activeWindow();
  QMessageBox box(QMessageBox::Critical, QString::fromUtf8(kErrorTitle),
                  QString::fromStdString(ErrorBoxText(message)), QMessageBox::Ok, active);
  // With no active window there is no parent to be modal to, so the box blocks the whole
  // application instead.
  box.setWindowModality(active ? Qt::WindowModal : Qt::ApplicationModal);
  box.exec();
}

}  // namespace paddleball
