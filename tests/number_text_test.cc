/*
 * Checks number text in both directions: single-precision floats are written with a given decimal
 * separator, read back, and compared bit by bit. Shared tables of values and texts run once per
 * separator, with each "." in them swapped for the one under test. Sweeps over the bit patterns
 * then check that finite values survive the round trip, and big-integer arithmetic supplies exact
 * digits to compare the written ones with. The last groups change the floating-point environment
 * or the locale variables, act, and restore the old state, mostly before judging the results, so
 * that one test does not disturb the next.
 */
#include "base/number_text.h"

#include <fenv.h>
#include <gtest/gtest.h>
#include <locale.h>

#include <array>
#include <bit>
#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/failure.h"
#include "base/float_env.h"

namespace paddleball {
namespace {

using namespace std::string_literals;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kMinSubnormal = std::numeric_limits<float>::denorm_min();

// U+0000, which ends a text.
const std::string kNul(1, '\0');

// U+066B ARABIC DECIMAL SEPARATOR: a separator of more than one byte.
constexpr const char* kArabicSeparator = "\xD9\xAB";

// Comparing bits instead of floats tells -0 from +0, which == holds equal, and makes a mismatch of
// a single unit in the last place visible.
uint32_t Bits(float f) { return std::bit_cast<uint32_t>(f); }
float FromBits(uint32_t bits) { return std::bit_cast<float>(bits); }

// `text` with every "." replaced by `separator`.
std::string WithSeparator(std::string_view text, std::string_view separator) {
  // A text without "." comes back unchanged, which is why the invalid texts need no conversion
  // before they are tried with each separator.
  std::string out;
  for (char c : text) {
    if (c == '.') {
      out += separator;
    } else {
      out += c;
    }
  }
  return out;
}

// Makes any bytes fit for a failure message: what is not printable ASCII becomes \xHH, so U+066B
// shows as \xD9\xAB. Results over 80 characters keep their first 60 and end with the byte count of
// the input, not of the escaped form; the texts with thousands of zeros need this.
std::string Printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out.size() > 80 ? out.substr(0, 60) + "...(" + std::to_string(text.size()) + " bytes)"
                         : out;
}

// The message of the conversion error that reading `text` raises, or
// nullopt when it reads a value.
std::optional<std::string> ConversionMessage(std::string_view text, std::string_view separator) {
  // Only ConversionError is turned into a message; another exception type would leave here and
  // fail the test. The value read is dropped, so callers that care about it call TextToFloat
  // themselves.
  try {
    TextToFloat(text, separator);
  } catch (const ConversionError& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// The message for `text`: the text as given, up to a U+0000 that ends it.
std::string ExpectedMessage(std::string_view text) {
  // With no U+0000 in the text, find gives npos and substr then takes the whole of it. For "1x",
  // U+0000, "abc" only "1x" is quoted.
  return "'" + std::string(text.substr(0, text.find('\0'))) +
         "' is not a valid floating point value";
}

// ------------------------------------------------------------------ tables

struct WriteCase {
  float value;
  const char* text;  // with "." as the separator
};

// E in the remarks below is the exponent of the form 0.digits x 10^E. 0.0009765625 is 0.9765625 x
// 10^-3, so E is -3 and the text is positional; 2^-14 is 0.6103515625 x 10^-4, so E is -4 and it
// is scientific. The exponent written is one less than E, since one digit stands before the
// separator: E-5 for that value.
const WriteCase kWriteCases[] = {
    {186.0f, "186"},
    {-4.0f, "-4"},
    {0.0f, "0"},
    {-0.0f, "0"},
    {1000.0f, "1000"},
    {232.5f, "232.5"},
    {-0.25f, "-0.25"},
    {0.1f, "0.100000001490116"},
    {0.001f, "0.00100000004749745"},
    {0.0001f, "9.99999974737875E-5"},
    {0.00011f, "0.000110000000859145"},
    {99999.99f, "99999.9921875"},
    {123456789.0f, "123456792"},
    {1e15f, "999999986991104"},
    {1e16f, "1.00000002725642E16"},
    {1e20f, "1.00000002004088E20"},
    {56044179147649449984.0f, "5.60441791476495E19"},
    {1e-6f, "9.99999997475243E-7"},
    {FLT_MAX, "3.40282346638529E38"},
    {FLT_MIN, "1.17549435082229E-38"},
    {kMinSubnormal, "1.40129846432482E-45"},
    {-kMinSubnormal, "-1.40129846432482E-45"},
    {kInf, "INF"},
    {-kInf, "-INF"},
    {kNaN, "NAN"},
    {-kNaN, "NAN"},
    // Powers of two at the edges of the positional range and of 15 digits.
    {0.5f, "0.5"},
    {0x1p-10f, "0.0009765625"},         // E = -3: still positional
    {0x1p-14f, "6.103515625E-5"},       // E = -4: scientific
    {0x1p49f, "562949953421312"},       // 15 digits, E = 15
    {0x1p50f, "1.12589990684262E15"},   // 16 digits: cut after the 15th
    {0x1p60f, "1.15292150460685E18"},   // 16th digit 6: rounds up
    {0x1p-24f, "5.96046447753906E-8"},  // 16th digit 2: cut
    {1e10f, "10000000000"},             // integer part padded with zeros
    {-1e20f, "-1.00000002004088E20"},
    {16777216.0f, "16777216"},
};

struct ReadCase {
  // Held as std::string and not as a char pointer because some rows contain a U+0000, at which a C
  // string would end.
  std::string text;  // with "." as the separator
  float value;
};

const std::vector<ReadCase>& ReadCases() {
  // The rows sit on rounding edges. 16777217 lies midway between the floats 16777216 and 16777218
  // and goes to the even one. 3.4028236e38 is past the midpoint above FLT_MAX and becomes
  // infinity, while 3.4028235e38 still rounds to FLT_MAX. 7e-46 is just under half of the smallest
  // subnormal, about 1.4e-45, and becomes zero.
  static const std::vector<ReadCase> cases = {
      {"186", 186.0f},
      {" 186 ", 186.0f},
      {"+186", 186.0f},
      {"-5", -5.0f},
      {"25e-1", 2.5f},
      {"2.5", 2.5f},
      {"0.25E+1", 2.5f},
      {".", 0.0f},
      {".5", 0.5f},
      {"5.", 5.0f},
      {"1e", 1.0f},
      {"1e+", 1.0f},
      {"16777217", 16777216.0f},
      {"16777217e-1", 1677721.75f},
      {"0.1", 0.1f},
      {"1e39", kInf},
      {"-1e39", -kInf},
      {"1e4932", kInf},
      {"1e500", kInf},
      {"3.4028235e38", FLT_MAX},
      {"3.4028236e38", kInf},
      {"1e-45", kMinSubnormal},
      {"7e-46", 0.0f},
      {"1e-4999", 0.0f},
      {"1e-500", 0.0f},
      {"-1e-4999", -0.0f},
      {"-0", -0.0f},
      {"-.", -0.0f},
      {"0", 0.0f},
      {"0e4999", 0.0f},
      {"-0e4999", -0.0f},
      {"232.5", 232.5f},
      {"   -1.5E3  ", -1500.0f},
      {"1e-0000000001", 0.1f},
      {"12\0abc"s, 12.0f},
      {"12 \0 x"s, 12.0f},
      {"1e" + kNul + "5", 1.0f},
      {"0." + std::string(5000, '0') + "1", 0.0f},
      // 10^4931 / 10^4933: the power of ten is beyond the 80-bit format,
      // the quotient is not.
      {"0.01" + std::string(4931, '0'), 0.01f},
      {"0.01" + std::string(4931, '0') + "e2", 1.0f},
      {"1" + std::string(4932, '0'), kInf},
  };
  return cases;
}

// Invalid with every separator (none of them contains "." or ",").
const std::vector<std::string>& InvalidTexts() {
  // Size has a limit apart from the float range: 1e4932 reads as infinity in the table above, but
  // 1e4933 is an error. The same holds for plain digits: 1 with 4932 zeros reads, with 4933 it is
  // rejected, even when an exponent of -4933 would bring the value back to 1. Leading zeros in the
  // exponent do not change this, as 1e0004999 shows.
  static const std::vector<std::string> texts = {
      "",
      " ",
      "   ",
      "abc",
      "E5",
      "e",
      "+",
      "-",
      "--1",
      "+-1",
      "- 1",
      "1-",
      "1e+-5",
      "1e5 5",
      "1 000",
      "\t1",
      "1\t",
      "INF",
      "-INF",
      "NAN",
      "0x1A",
      "1e4933",
      "1e4999",
      "1e5000",
      "1e-5000",
      "1e0004999",
      "\xD9\xA1",   // ARABIC-INDIC DIGIT ONE: not an ASCII digit
      "1\xC2\xA0",  // a no-break space is not a blank
      kNul + "12",
      "1" + std::string(4933, '0'),
      "1" + std::string(4933, '0') + "e-4933",
  };
  return texts;
}

// ------------------------------------------------------ by separator

struct SeparatorParam {
  // Becomes the end of the test's name, where googletest takes only letters, digits and
  // underscores; the separator itself could not serve.
  const char* name;
  std::string separator;
};

void PrintTo(const SeparatorParam& p, std::ostream* os) { *os << p.name; }

class NumberTextBySeparator : public testing::TestWithParam<SeparatorParam> {};

TEST_P(NumberTextBySeparator, WritesTheTable) {
  const std::string& sep = GetParam().separator;
  for (const WriteCase& c : kWriteCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FloatToText(c.value, sep), WithSeparator(c.text, sep));
  }
}

TEST_P(NumberTextBySeparator, ReadsTheTable) {
  const std::string& sep = GetParam().separator;
  for (const ReadCase& c : ReadCases()) {
    const std::string text = WithSeparator(c.text, sep);
    SCOPED_TRACE(Printable(text));
    try {
      // The comparison is on bits so that rows such as "-0", "-." and "-1e-4999" must give
      // negative zero, not just a zero. A conversion error is caught per row, so one rejected text
      // does not keep the remaining rows from being tried.
      EXPECT_EQ(Bits(TextToFloat(text, sep)), Bits(c.value)) << "expected " << c.value;
    } catch (const ConversionError& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

TEST_P(NumberTextBySeparator, ReadsBackTheWrittenTable) {
  const std::string& sep = GetParam().separator;
  for (const WriteCase& c : kWriteCases) {
    // INF, -INF and NAN can be written but not read: they are among the invalid texts, so these
    // rows have no way back.
    if (std::isnan(c.value) || std::isinf(c.value)) continue;
    const std::string text = WithSeparator(c.text, sep);
    SCOPED_TRACE(text);
    const float expected = c.value == 0 ? 0.0f : c.value;  // "0" reads as +0
    EXPECT_EQ(Bits(TextToFloat(text, sep)), Bits(expected));
  }
}

TEST_P(NumberTextBySeparator, RejectsInvalidTextsWithTheWholeTextInTheMessage) {
  const std::string& sep = GetParam().separator;
  for (const std::string& text : InvalidTexts()) {
    SCOPED_TRACE(Printable(text));
    // An optional is compared with a string here: a text that was accepted gives nullopt, which
    // equals no string, so wrongly accepting a text fails just as a wrong message does.
    EXPECT_EQ(ConversionMessage(text, sep), ExpectedMessage(text));
  }
}

TEST_P(NumberTextBySeparator, RejectsEveryOtherSeparator) {
  const std::string& sep = GetParam().separator;
  // The literals become std::string so that the comparison with the current separator is by
  // content, not by address.
  for (const std::string other : {".", ",", kArabicSeparator}) {
    if (other == sep) continue;
    for (const ReadCase& c : ReadCases()) {
      // A row without "." would come out of WithSeparator unchanged and still be a valid number,
      // so it cannot show that a foreign separator is refused.
      if (c.text.find('.') == std::string::npos) continue;
      const std::string text = WithSeparator(c.text, other);
      SCOPED_TRACE(Printable(text));
      EXPECT_EQ(ConversionMessage(text, sep), ExpectedMessage(text));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Separators, NumberTextBySeparator,
                         testing::Values(SeparatorParam{"Dot", "."}, SeparatorParam{"Comma", ","},
                                         SeparatorParam{"ArabicDecimalSeparator",
                                                        kArabicSeparator}),
                         [](const testing::TestParamInfo<SeparatorParam>& info) {
                           return std::string(info.param.name);
                         });

// ------------------------------------------------------------ edge cases

TEST(NumberTextEdgeCases, NegativeZeroWritesZeroAndMinusZeroReadsNegativeZero) {
  EXPECT_EQ(FloatToText(-0.0f, "."), "0");
  EXPECT_EQ(Bits(TextToFloat("-0", ".")), Bits(-0.0f));
  EXPECT_EQ(Bits(TextToFloat("0", ".")), Bits(0.0f));
}

TEST(NumberTextEdgeCases, CommaSeparatorWritesAndReadsCommaOnly) {
  EXPECT_EQ(FloatToText(232.5f, ","), "232,5");
  EXPECT_EQ(TextToFloat("232,5", ","), 232.5f);
  EXPECT_EQ(ConversionMessage("232.5", ","), "'232.5' is not a valid floating point value");
  EXPECT_EQ(ConversionMessage("1,000", "."), "'1,000' is not a valid floating point value");
  EXPECT_EQ(ConversionMessage("232,5", "."), "'232,5' is not a valid floating point value");
}

TEST(NumberTextEdgeCases, MessagesKeepTheTextExactly) {
  EXPECT_EQ(ConversionMessage("", "."), "'' is not a valid floating point value");
  EXPECT_EQ(ConversionMessage("   ", "."), "'   ' is not a valid floating point value");
  EXPECT_EQ(ConversionMessage(" 1 2 ", "."), "' 1 2 ' is not a valid floating point value");
  // The text holds printf conversions: a message built by using it as a format string would not
  // come out as given.
  EXPECT_EQ(ConversionMessage("%s%n", "."), "'%s%n' is not a valid floating point value");
  EXPECT_EQ(ConversionMessage("1e4933", "."), "'1e4933' is not a valid floating point value");
}

TEST(NumberTextEdgeCases, TextEndsAtUPlus0000) {
  EXPECT_EQ(TextToFloat("12\0abc"s, "."), 12.0f);
  EXPECT_EQ(ConversionMessage("\0"s, "."), "'' is not a valid floating point value");
  EXPECT_EQ(ConversionMessage(" " + kNul + "12", "."), "' ' is not a valid floating point value");
  EXPECT_EQ(ConversionMessage("1x" + kNul + "abc", "."),
            "'1x' is not a valid floating point value");
}

// The first byte of U+066B alone, at the end or before a digit, must not pass as the separator.
// The literals are split because a hex escape takes as many hex digits as follow it, and the 5
// would otherwise be read as part of \xAB or \xD9.
TEST(NumberTextEdgeCases, PartialMultiByteSeparatorIsInvalid) {
  EXPECT_EQ(FloatToText(232.5f, kArabicSeparator),
            "232\xD9\xAB"
            "5");
  EXPECT_EQ(ConversionMessage("232\xD9", kArabicSeparator), ExpectedMessage("232\xD9"));
  EXPECT_EQ(ConversionMessage("232\xD9"
                              "5",
                              kArabicSeparator),
            ExpectedMessage("232\xD9"
                            "5"));
}

// ------------------------------------------------------------ round trip

// Whether `text` has only the characters number text is written with, and
// at most 21 of them.
bool HasWrittenShape(const std::string& text, std::string_view sep) {
  // 21 is a sign, 15 digits, a one-byte separator, "E-" and two exponent digits, as in
  // -1.40129846432482E-45. The longest positional form reaches it too: -0.000110000000859145. A
  // longer separator adds its extra bytes, so U+066B allows 22.
  if (text.size() > 21 + (sep.size() - 1)) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (text.compare(i, sep.size(), sep) == 0) {
      // Skips the separator's remaining bytes; the loop's own increment passes the first one.
      // Without it, the second byte of U+066B would be judged alone and refused.
      i += sep.size() - 1;
    } else if (!((c >= '0' && c <= '9') || c == '-' || c == 'E')) {
      return false;
    }
  }
  return true;
}

// Writes and reads back `value`; returns a description of what went wrong,
// or "" when the bits came back.
std::string RoundTripFault(float value, std::string_view sep) {
  const std::string text = FloatToText(value, sep);
  if (!HasWrittenShape(text, sep)) return "bad shape \"" + text + "\"";
  // Both zeros are written "0", which reads as +0, so the sign of -0 is the one bit pattern detail
  // not expected back.
  const float expected = value == 0 ? 0.0f : value;
  try {
    const float back = TextToFloat(text, sep);
    if (Bits(back) != Bits(expected)) {
      return "\"" + text + "\" read back as bits " + std::to_string(Bits(back));
    }
  } catch (const ConversionError& e) {
    return e.what();
  }
  return "";
}

TEST(NumberTextRoundTrip, EveryFiniteSingleComesBackWithItsBits) {
  // Bit patterns at a prime stride, so that every exponent (2^23 patterns
  // each) and the subnormals are visited about 16000 times each with
  // mantissas spread over their whole range; then every exponent's extremes
  // and middle, both signs.
  constexpr uint64_t kStride = 509;
  size_t checked = 0, subnormals = 0, faults = 0;
  // Indices 0 to 254 are the biased exponents of finite values. 255 belongs to infinity and NaN,
  // which the check below leaves before it indexes this vector.
  std::vector<bool> exponent_seen(255);
  auto check = [&](uint32_t b) {
    const float value = FromBits(b);
    if (!std::isfinite(value)) return;
    const std::string fault = RoundTripFault(value, ".");
    ++checked;
    exponent_seen[(b >> 23) & 0xFF] = true;
    if (std::fpclassify(value) == FP_SUBNORMAL) ++subnormals;
    // The count goes up for each value that went wrong, but only the first 20 are reported, so a
    // general breakage does not flood the log with millions of lines.
    if (!fault.empty() && ++faults <= 20) ADD_FAILURE() << "bits " << b << ": " << fault;
  };
  // The counter has 64 bits because the bound 2^32 does not fit in 32: a 32-bit counter would wrap
  // around and the loop would not end.
  for (uint64_t b = 0; b < (uint64_t{1} << 32); b += kStride) check(uint32_t(b));
  for (uint32_t sign : {0u, 0x80000000u}) {
    for (uint32_t exponent = 0; exponent < 255; ++exponent) {
      // Zero, the two smallest mantissas, the middle and the two largest. With exponent 0 these
      // are zero and subnormals, with exponent 254 the last one is FLT_MAX.
      for (uint32_t mantissa : {0u, 1u, 2u, 0x400000u, 0x7FFFFEu, 0x7FFFFFu}) {
        check(sign | exponent << 23 | mantissa);
      }
    }
  }
  RecordProperty("checked", std::to_string(checked));
  RecordProperty("subnormals", std::to_string(subnormals));
  EXPECT_EQ(faults, 0u);
  // The floors guard against a sweep that silently skips values. The stride gives about 8.4
  // million finite patterns, and about 32,900 of them are subnormal.
  EXPECT_GT(checked, 8'000'000u);
  EXPECT_GT(subnormals, 30'000u);
  for (size_t e = 0; e < exponent_seen.size(); ++e) EXPECT_TRUE(exponent_seen[e]) << e;
}

TEST(NumberTextRoundTrip, OtherSeparatorsComeBackToo) {
  size_t faults = 0;
  for (const char* sep : {",", kArabicSeparator}) {
    // A coarser prime stride, about 65,500 patterns per separator, is enough here: the run with
    // "." has covered the digits, and what differs is the separator's place and length.
    for (uint64_t b = 0; b < (uint64_t{1} << 32); b += 65521) {
      const float value = FromBits(uint32_t(b));
      if (!std::isfinite(value)) continue;
      const std::string fault = RoundTripFault(value, sep);
      if (!fault.empty() && ++faults <= 20) ADD_FAILURE() << sep << " bits " << b << ": " << fault;
    }
  }
  EXPECT_EQ(faults, 0u);
}

// --------------------------------------------------- digits against exact

// |f| = 0.digits x 10^e exactly, digits without leading or trailing zeros.
struct Decimal {
  // For example, 232.5 is "2325" with e = 3, and 0.5 is "5" with e = 0. With zeros stripped at
  // both ends a value has one form only, so digits and exponent can be compared directly.
  std::string digits;
  int e = 0;
};

// The exact decimal expansion of a finite non-zero single, by big-integer
// arithmetic in base 10^9.
Decimal ExactDecimal(float f) {
  // The sign is dropped; the result describes the magnitude.
  const uint32_t bits = Bits(f) & 0x7FFFFFFF;
  const uint32_t biased = bits >> 23;
  // The value is mantissa x 2^exp2. A biased exponent of 0 marks a subnormal, which has no
  // implicit leading bit and keeps the exponent -149; otherwise bit 23 is added and the 23
  // fraction bits are moved out of the exponent, giving biased - 150.
  uint64_t mantissa = bits & 0x7FFFFF;
  int exp2 = -149;
  if (biased != 0) {
    mantissa |= 0x800000;
    exp2 = int(biased) - 150;
  }
  constexpr uint32_t kBase = 1'000'000'000;
  // Least significant limb first. A mantissa is below 2^24 and so fits in the first limb; the
  // second starts at 0 and takes the first carry. The zeros this may leave at the front are
  // stripped from the text later.
  std::vector<uint32_t> limbs = {uint32_t(mantissa % kBase), uint32_t(mantissa / kBase)};
  auto multiply = [&limbs](uint32_t factor) {
    uint64_t carry = 0;
    for (uint32_t& limb : limbs) {
      // The product needs 64 bits: a limb just under 10^9 times 5 no longer fits in 32.
      const uint64_t x = uint64_t(limb) * factor + carry;
      limb = uint32_t(x % kBase);
      carry = x / kBase;
    }
    if (carry != 0) limbs.push_back(uint32_t(carry));
  };
  // mantissa x 2^exp2 = mantissa x 5^-exp2 / 10^-exp2 for negative exp2.
  for (int i = 0; i < std::abs(exp2); ++i) multiply(exp2 > 0 ? 2 : 5);
  const int point_shift = exp2 < 0 ? -exp2 : 0;

  std::string text;
  for (size_t i = limbs.size(); i-- > 0;) {
    std::string chunk = std::to_string(limbs[i]);
    // Limbs below the top one stand for nine digits each, so a limb of 42 has to be written
    // 000000042; without the padding the digits after it would move up.
    if (i + 1 != limbs.size()) chunk.insert(0, 9 - chunk.size(), '0');
    text += chunk;
  }
  const size_t first = text.find_first_not_of('0');
  text.erase(0, first);
  Decimal d;
  // Taken after the leading zeros are gone but before the trailing ones are, since trailing zeros
  // still count as places. For 0.5 the integer is 2^23 x 5^24, a 5 with 23 zeros, and the shift is
  // 24: 24 digits - 24 gives e = 0.
  d.e = int(text.size()) - point_shift;
  text.erase(text.find_last_not_of('0') + 1);
  d.digits = text;
  return d;
}

// Rounds `d` to `n` digits: ties to even when `ties_to_even`, else half up.
Decimal RoundTo(Decimal d, size_t n, bool ties_to_even) {
  if (d.digits.size() <= n) return d;
  const char next = d.digits[n];
  // Tells an exact tie from a value just above it: digits beyond the first dropped one matter only
  // when that one is a 5.
  const bool rest_nonzero = d.digits.find_first_not_of('0', n + 1) != std::string::npos;
  d.digits.resize(n);
  const bool odd = (d.digits.back() - '0') % 2 == 1;
  // Rounding 125 to two digits gives 12 with ties to even and 13 with half up; 1251 gives 13
  // either way, because something non-zero follows the 5.
  const bool up = next > '5' || (next == '5' && (rest_nonzero || !ties_to_even || odd));
  if (up) {
    size_t i = n;
    while (i > 0 && d.digits[i - 1] == '9') d.digits[--i] = '0';
    // All the kept digits were nines and are now zeros. Rounding 9996 to three digits turns 999
    // into 000, then 1000, cut back to 100 with the exponent one higher.
    if (i == 0) {
      d.digits.insert(d.digits.begin(), '1');
      d.digits.resize(n);
      ++d.e;
    } else {
      ++d.digits[i - 1];
    }
  }
  d.digits.erase(d.digits.find_last_not_of('0') + 1);
  return d;
}

// Takes written number text apart into digits and exponent.
Decimal FromWritten(const std::string& text) {
  std::string body = text[0] == '-' ? text.substr(1) : text;
  int exp = 0;
  const size_t e_pos = body.find('E');
  if (e_pos != std::string::npos) {
    exp = std::stoi(body.substr(e_pos + 1));
    body.resize(e_pos);
  }
  const size_t sep = body.find('.');
  int int_len = int(sep == std::string::npos ? body.size() : sep);
  if (sep != std::string::npos) body.erase(sep, 1);
  Decimal d;
  d.e = int_len + exp;
  const size_t first = body.find_first_not_of('0');
  // Leading zeros push the first real digit to the right. 0.00100000004749745 has one integer
  // digit and three leading zeros once the point is removed, so e = 1 - 3 = -2.
  d.e -= int(first);
  body.erase(0, first);
  body.erase(body.find_last_not_of('0') + 1);
  d.digits = body;
  return d;
}

TEST(NumberTextDigits, WrittenDigitsAreTheExactValueRoundedTo18ThenTo15) {
  size_t checked = 0, double_roundings = 0, faults = 0;
  // Starts at the smallest subnormal and stops before the pattern of infinity, so the sample is
  // positive, finite and non-zero, as the exact expansion needs.
  for (uint64_t b = 1; b < 0x7F800000; b += 10007) {
    const float value = FromBits(uint32_t(b));
    const Decimal exact = ExactDecimal(value);
    // The two steps can differ from one. 56044179147649449984 has 499 as its 16th to 18th digits,
    // followed by 84: rounding to 18 makes them 500, and half up then raises the 15th digit from 4
    // to 5. Rounding straight to 15 would leave the 4.
    const Decimal expected = RoundTo(RoundTo(exact, 18, true), 15, false);
    if (RoundTo(exact, 15, false).digits != expected.digits) ++double_roundings;

    const std::string text = FloatToText(value, ".");
    const Decimal got = FromWritten(text);
    const bool scientific = text.find('E') != std::string::npos;
    // The expected exponent is that of the rounded value, so a carry that adds a place also
    // decides the notation.
    const bool want_scientific = expected.e < -3 || expected.e > 15;
    std::string fault;
    if (got.digits != expected.digits || got.e != expected.e) {
      fault = "digits " + got.digits + " E" + std::to_string(got.e) + ", want " + expected.digits +
              " E" + std::to_string(expected.e);
    } else if (scientific != want_scientific) {
      fault = "wrong notation";
    } else if (text.back() == '.' || text.find(".E") != std::string::npos ||
               text.find("E+") != std::string::npos || text.find("E0") != std::string::npos ||
               text.find("E-0") != std::string::npos) {
      // Refuses a separator with no digit after it, as in "5." or "5.E16", and an exponent with a
      // plus sign or a leading zero, as in "E+16" or "E-05".
      fault = "bad layout";
    } else if (!scientific && text.size() > 1 && text[0] == '0' && text[1] != '.') {
      // A positional text may start with 0 only as "0" itself or before the separator.
      fault = "leading zero";
    }
    ++checked;
    if (!fault.empty() && ++faults <= 20) ADD_FAILURE() << text << ": " << fault;
  }
  RecordProperty("checked", std::to_string(checked));
  RecordProperty("double_roundings", std::to_string(double_roundings));
  EXPECT_EQ(faults, 0u);
  EXPECT_GT(checked, 200'000u);
  // The sample holds values whose 16th to 18th digits are pushed to 500 by
  // the first rounding, so the rule's double rounding was exercised.
  EXPECT_GT(double_roundings, 0u);
}

// ------------------------------------------------- floating-point environment

#if defined(__x86_64__) || defined(__i386__)
uint16_t X87ControlWord() {
  // The x87 unit and SSE keep separate control and status state. The tests read both registers
  // directly, because the standard fenv functions do not show the x87 precision setting.
  uint16_t cw;
  __asm__ volatile("fnstcw %0" : "=m"(cw));
  return cw;
}
void SetX87ControlWord(uint16_t cw) { __asm__ volatile("fldcw %0" : : "m"(cw)); }
uint32_t Mxcsr() {
  uint32_t v;
  __asm__ volatile("stmxcsr %0" : "=m"(v));
  return v;
}
// Bits 8 and 9 of the control word set how many mantissa bits x87 results keep: 24, 53 or 64.
constexpr uint16_t kX87PrecisionMask = 0x0300;
constexpr uint16_t kX87Precision24 = 0x0000;
constexpr uint16_t kX87Precision53 = 0x0200;
constexpr uint16_t kX87Precision64 = 0x0300;

struct CallerEnvironment {
  const char* name;
  int rounding;
  uint16_t x87_precision;
  int raised_before;  // flags the caller already had raised
};

TEST(NumberTextFloatingPoint, ReadingUsesItsOwnEnvironmentAndLeavesTheCallersAsItWas) {
  const CallerEnvironment kCallers[] = {
      {"standard", FE_TONEAREST, kX87Precision64, 0},
      {"upward", FE_UPWARD, kX87Precision64, 0},
      {"downward, 24-bit x87", FE_DOWNWARD, kX87Precision24, 0},
      {"toward zero, 53-bit x87", FE_TOWARDZERO, kX87Precision53, 0},
      {"upward, divide-by-zero raised", FE_UPWARD, kX87Precision64, FE_DIVBYZERO},
  };
  for (const CallerEnvironment& caller : kCallers) {
    SCOPED_TRACE(caller.name);
    std::fenv_t saved;
    // The environment is restored before the expectations run, so that googletest's own code does
    // not work under a foreign rounding mode or precision.
    std::fegetenv(&saved);

    // From here until fesetenv, no floating-point arithmetic but the reads.
    std::feclearexcept(FE_ALL_EXCEPT);
    std::fesetround(caller.rounding);
    // Replaces only the precision bits; the rounding mode set just before lives in the same word
    // and must stay.
    SetX87ControlWord((X87ControlWord() & ~kX87PrecisionMask) | caller.x87_precision);
    if (caller.raised_before != 0) std::feraiseexcept(caller.raised_before);
    // Taken after the flag is raised, so that the caller's earlier flag is part of the state that
    // has to come back unchanged.
    const uint16_t cw_before = X87ControlWord();
    const uint32_t mxcsr_before = Mxcsr();

    // Each text exposes a borrowed setting. Rounded upward, 16777217 would become 16777218 and
    // 7e-46 the smallest subnormal. Floats near 1677721.7 are 0.125 apart, so downward gives .625
    // where nearest gives .75. A 24-bit x87 would cut 16777217 to 16777216 before the division and
    // also end at .625. Toward zero, 1e39 would be FLT_MAX, and 1e-45 would be 0.
    const float tie = TextToFloat("16777217", ".");
    const float precise = TextToFloat("16777217e-1", ".");
    const float tenth = TextToFloat("0.1", ".");
    const float huge = TextToFloat("1e39", ".");
    const float tiny = TextToFloat("7e-46", ".");
    const float subnormal = TextToFloat("1e-45", ".");
    const float zero = TextToFloat("0e4999", ".");
    // Takes the path that leaves by an exception, which has to put the caller's environment back
    // as well.
    const bool overflow_rejected = ConversionMessage("1e4933", ".").has_value();
    const std::string written = FloatToText(0.1f, ".");
    const std::string written_rounded = FloatToText(56044179147649449984.0f, ".");

    // All four are read before the saved environment returns, or they would describe that one
    // instead.
    const int flags = std::fetestexcept(FE_ALL_EXCEPT);
    const int rounding = std::fegetround();
    const uint16_t cw_after = X87ControlWord();
    const uint32_t mxcsr_after = Mxcsr();
    std::fesetenv(&saved);

    // Exact equality: inexact, overflow or underflow raised inside a read must not show, and a
    // flag raised earlier must not be lost.
    EXPECT_EQ(flags, caller.raised_before);
    EXPECT_EQ(rounding, caller.rounding);
    EXPECT_EQ(cw_after, cw_before);
    EXPECT_EQ(mxcsr_after, mxcsr_before);
    EXPECT_EQ(Bits(tie), Bits(16777216.0f));
    EXPECT_EQ(Bits(precise), Bits(1677721.75f));
    EXPECT_EQ(Bits(tenth), Bits(0.1f));
    EXPECT_EQ(Bits(huge), Bits(kInf));
    EXPECT_EQ(Bits(tiny), Bits(0.0f));
    EXPECT_EQ(Bits(subnormal), Bits(kMinSubnormal));
    EXPECT_EQ(Bits(zero), Bits(0.0f));
    EXPECT_TRUE(overflow_rejected);
    EXPECT_EQ(written, "0.100000001490116");
    EXPECT_EQ(written_rounded, "5.60441791476495E19");
  }
}
#endif

TEST(NumberTextFloatingPoint, StandardEnvironmentMasksEveryExceptionAndRoundsToNearest) {
  // On a thread of its own, which starts from this one's environment and
  // leaves it alone.
  int traps = -1, rounding = -1, raised = 0;
  float quotient = 0;
  // The results start at values the checks below refuse, so a step that did not run cannot pass
  // for success. The join comes before they are read, so the two threads do not touch them at
  // once.
  std::thread([&] {
    feenableexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW);
    std::fesetround(FE_UPWARD);
    UseStandardFloatingPoint();
    traps = fegetexcept();
    rounding = std::fegetround();
    // Volatile keeps the division at run time; with a constant the compiler could work it out
    // itself and no flag would be raised.
    volatile float zero = 0;
    quotient = 1.0f / zero;  // would trap if the mask were not set
    raised = std::fetestexcept(FE_DIVBYZERO);
  }).join();
  EXPECT_EQ(traps, 0);
  EXPECT_EQ(rounding, FE_TONEAREST);
  EXPECT_EQ(Bits(quotient), Bits(kInf));
  EXPECT_NE(raised, 0);  // flags still record what happened
}

// A trap would kill the child with SIGFPE, so exit code 0 shows that the reads finished, gave the
// right values and left the caller's five exceptions unmasked. The mask is recorded before they
// are disabled, and the comparisons follow after that.
TEST(NumberTextFloatingPointDeathTest, ReadingNeverTrapsWhenTheCallerUnmaskedExceptions) {
  // The threadsafe style runs the test binary anew for the child instead of continuing in a plain
  // fork, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        feenableexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW | FE_INEXACT);
        const float tenth = TextToFloat("0.1", ".");
        const float huge = TextToFloat("1e39", ".");
        const float tiny = TextToFloat("7e-46", ".");
        const float zero = TextToFloat("0e4999", ".");
        const bool rejected = ConversionMessage("1e4999", ".").has_value();
        const int traps = fegetexcept();
        fedisableexcept(FE_ALL_EXCEPT);
        const bool ok =
            Bits(tenth) == Bits(0.1f) && Bits(huge) == Bits(kInf) && Bits(tiny) == 0 &&
            Bits(zero) == 0 && rejected &&
            traps == (FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW | FE_INEXACT);
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// ------------------------------------------------------------------ locale

// Sets LC_ALL, LC_NUMERIC and LANG for one test and puts them back after.
class ScopedLocaleVariables {
 public:
  ScopedLocaleVariables() {
    for (size_t i = 0; i < kNames.size(); ++i) {
      const char* v = std::getenv(kNames[i]);
      // The text is copied, since the pointer from getenv may not outlast a later setenv. nullopt
      // keeps an unset variable apart from one set to an empty string, so that the destructor can
      // restore either.
      saved_[i] = v != nullptr ? std::optional<std::string>(v) : std::nullopt;
    }
  }
  ~ScopedLocaleVariables() {
    for (size_t i = 0; i < kNames.size(); ++i)
      Set(kNames[i], saved_[i] ? saved_[i]->c_str() : nullptr);
  }
  // A null value removes the variable, which lets the table rows and the destructor express
  // "unset" in the same way.
  static void Set(const char* name, const char* value) {
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }

 private:
  static constexpr std::array<const char*, 3> kNames = {"LC_ALL", "LC_NUMERIC", "LANG"};
  std::array<std::optional<std::string>, 3> saved_;
};

bool LocaleInstalled(const char* name) {
  // Loading the locale into an object of its own answers the question without changing the locale
  // of the process; the object has to be freed again.
  locale_t l = newlocale(LC_NUMERIC_MASK, name, static_cast<locale_t>(0));
  if (l == static_cast<locale_t>(0)) return false;
  freelocale(l);
  return true;
}

struct LocaleCase {
  // In all three variables nullptr stands for unset, and the row then falls through to the next
  // variable in the order.
  const char* lc_all;
  const char* lc_numeric;
  const char* lang;
  const char* separator;
};

TEST(NumberTextLocale, SeparatorFollowsLcAllThenLcNumericThenLang) {
  ASSERT_TRUE(LocaleInstalled("de_DE.UTF-8")) << "scripts/install-deps generates de_DE.UTF-8";
  const LocaleCase kCases[] = {
      {"de_DE.UTF-8", nullptr, nullptr, ","},
      {"C", nullptr, nullptr, "."},
      {"C.UTF-8", nullptr, nullptr, "."},
      {nullptr, "de_DE.UTF-8", nullptr, ","},
      {nullptr, nullptr, "de_DE.UTF-8", ","},
      {"C", "de_DE.UTF-8", "de_DE.UTF-8", "."},
      {"de_DE.UTF-8", "C", "C", ","},
      {nullptr, "C", "de_DE.UTF-8", "."},
      {nullptr, "de_DE.UTF-8", "C", ","},
      {"xx_NOWHERE.UTF-8", nullptr, nullptr, "."},  // cannot be read
      {nullptr, nullptr, nullptr, "."},
  };
  // Called with a null locale, setlocale only reports the current one. The result is copied
  // because a later call may overwrite the string it points to.
  const std::string global_before = std::setlocale(LC_NUMERIC, nullptr);
  // Has to exist before the first Set, or it would save a row's values as the original ones.
  ScopedLocaleVariables restore;
  for (const LocaleCase& c : kCases) {
    SCOPED_TRACE(std::string("LC_ALL=") + (c.lc_all ? c.lc_all : "(unset)") +
                 " LC_NUMERIC=" + (c.lc_numeric ? c.lc_numeric : "(unset)") +
                 " LANG=" + (c.lang ? c.lang : "(unset)"));
    ScopedLocaleVariables::Set("LC_ALL", c.lc_all);
    ScopedLocaleVariables::Set("LC_NUMERIC", c.lc_numeric);
    ScopedLocaleVariables::Set("LANG", c.lang);
    EXPECT_EQ(LocaleDecimalSeparator(), c.separator);
  }
  // Finding the separator reads the variables but must leave the process's numeric locale alone,
  // since other code that formats numbers depends on it.
  EXPECT_EQ(std::setlocale(LC_NUMERIC, nullptr), global_before);
}

TEST(NumberTextLocale, SymbolOfOneCharacterIsTheSeparatorAnythingElseIsDot) {
  struct Case {
    std::string symbol;
    const char* separator;
  };
  // One well-formed UTF-8 character of one to four bytes comes back as it is; the other rows fall
  // back to ".". The malformed ones are chosen by what a careless decoder would accept: ED A0 80
  // works out to U+D800, a surrogate, and F4 90 80 80 to 0x110000, one past the last code point. A
  // lone U+0000 is refused too, although it is a single character.
  const Case kCases[] = {
      {",", ","},
      {".", "."},
      {"\xD9\xAB", "\xD9\xAB"},                  // U+066B, two bytes
      {"\xE2\x80\xA4", "\xE2\x80\xA4"},          // U+2024, three bytes
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // U+1F600, four bytes
      {"", "."},
      {",,", "."},
      {", ", "."},
      {"ab", "."},
      {"\0"s, "."},
      {"\xC3", "."},              // truncated
      {"\xC3\x28", "."},          // bad continuation
      {"\x80", "."},              // continuation byte alone
      {"\xC0\xAE", "."},          // overlong "."
      {"\xE0\x80\xAE", "."},      // overlong "."
      {"\xED\xA0\x80", "."},      // surrogate
      {"\xF4\x90\x80\x80", "."},  // above U+10FFFF
      {"\xD9\xAB,", "."},         // two characters
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(Printable(c.symbol));
    EXPECT_EQ(DecimalSeparatorFromSymbol(c.symbol), c.separator);
  }
}

}  // namespace
}  // namespace paddleball
