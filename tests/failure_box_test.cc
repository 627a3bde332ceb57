// The texts of the failure boxes: the error box's message and the start-up
// failure box's description of the exception, made from a real exception in
// flight.
#include "app/failure_box.h"

#include <exception>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "base/failure.h"

namespace paddleball {
namespace {

// The rule turns on the last character: one that sorts above '.' (0x2E) gets a point, the rest
// stay as they are. So '/' (0x2F) and '4' (0x34) gain one, while '-' (0x2D), ',' and a line feed
// do not. The two-byte case ends in 0xA9, which must not compare as a negative char. An empty
// message stays empty.
TEST(FailureTextTest, ErrorBoxAppendsAPointAfterCharactersAboveIt) {
  struct Case {
    std::string message, text;
  };
  const Case cases[] = {
      {"boom", "boom."},
      {"boom.", "boom."},
      {"", ""},
      {"a-", "a-"},
      {"a/", "a/."},
      {"a,", "a,"},
      {"a!", "a!"},
      {"a ", "a "},
      {"4", "4."},
      {"x\n", "x\n"},
      {"\xC3\xA9", "\xC3\xA9."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(ErrorBoxText(c.message), c.text);
  }
}

TEST(FailureTextTest, StartupFailureTextNamesKindModuleAndAddress) {
  FailureReport report{"paddleball::BindFailure", "paddleball", 0x1A2B,
                       "Could not bind socket. Address and port are already in use."};
  // The address is padded to eight upper-case hex digits, so 0x1A2B reads 00001A2B.
  EXPECT_EQ(StartupFailureText(report),
            "Exception paddleball::BindFailure in module paddleball at 00001A2B.\r\n"
            "Could not bind socket. Address and port are already in use.\r\n");
  report.message = "no point";
  EXPECT_EQ(StartupFailureText(report),
            "Exception paddleball::BindFailure in module paddleball at 00001A2B.\r\n"
            "no point.\r\n");
  // An empty message gains no point but keeps its line end, hence two CRLFs in a row.
  report.message = "";
  EXPECT_EQ(StartupFailureText(report),
            "Exception paddleball::BindFailure in module paddleball at 00001A2B.\r\n\r\n");
}

// Not inlined, so the throw stays in a function of its own.
[[noreturn]] __attribute__((noinline)) void ThrowBindFailure() { throw BindFailure(); }

TEST(FailureTextTest, DescribesTheExceptionInFlight) {
  std::exception_ptr failure;
  try {
    ThrowBindFailure();
  } catch (...) {
    // The pointer keeps the exception alive after the handler ends, so it can be described outside
    // the catch.
    failure = std::current_exception();
  }
  const FailureReport report = DescribeFailure(failure);
  EXPECT_EQ(report.kind, "paddleball::BindFailure");
  EXPECT_EQ(report.module, "failure_box_test");
  EXPECT_EQ(report.message, "Could not bind socket. Address and port are already in use.");
  EXPECT_NE(report.address, 0u);
  // Counted from the module's start: within the test program's own code.
  EXPECT_LT(report.address, 0x10000000u);
  const std::string text = StartupFailureText(report);
  // Only the beginning is compared, because the address that follows changes with the build.
  EXPECT_EQ(text.find("Exception paddleball::BindFailure in module failure_box_test at "), 0u);

  // Made directly instead of caught from a throw: the address is expected to be 0, yet the module
  // is still named.
  const FailureReport plain = DescribeFailure(std::make_exception_ptr(std::runtime_error("x")));
  EXPECT_EQ(plain.kind, "std::runtime_error");
  EXPECT_EQ(plain.address, 0u);
  EXPECT_EQ(StartupFailureText(plain),
            "Exception std::runtime_error in module failure_box_test at 00000000.\r\nx.\r\n");
  // An int has no what(), so only its type name is reported.
  const FailureReport odd = DescribeFailure(std::make_exception_ptr(42));
  EXPECT_EQ(odd.kind, "int");
  EXPECT_EQ(odd.message, "");
}

}  // namespace
}  // namespace paddleball
