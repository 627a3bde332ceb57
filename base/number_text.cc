#include "base/number_text.h"

#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/failure.h"
#include "base/float_env.h"
#include "base/utf8.h"

namespace paddleball {
namespace {

// ---------------------------------------------------------------- writing

// Digits kept after the first rounding, and after the second.
constexpr int kExactDigits = 18;
constexpr int kWrittenDigits = 15;

// The decimal exponent range written positionally: the rounded magnitude
// is 0.d1...dn x 10^E with -3 <= E <= 15.
constexpr int kMinPositionalE = -3;
constexpr int kMaxPositionalE = 15;

std::string WriteFinite(float value, std::string_view separator) {
  // A float widens to double exactly; to_chars then gives the exact value
  // correctly rounded to 18 significant digits as "d.ddddddddddddddddde-xx",
  // whatever the locale.
  char buf[40];
  const double magnitude = std::fabs(static_cast<double>(value));
  const auto result = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific,
                                    kExactDigits - 1);
  const char* end = result.ptr;

  char digits[kExactDigits];
  digits[0] = buf[0];
  std::memcpy(digits + 1, buf + 2, kExactDigits - 1);
  const char* p = buf + 2 + (kExactDigits - 1);  // at the 'e'
  ++p;
  const bool exp_negative = *p == '-';
  ++p;
  int exp10 = 0;
  for (; p < end; ++p) exp10 = exp10 * 10 + (*p - '0');
  if (exp_negative) exp10 = -exp10;
  int e = exp10 + 1;  // as 0.d1d2... x 10^e

  // Second rounding, to 15 digits: a 16th digit of 5 or more adds one to
  // the 15th, carrying leftwards.
  int n = kWrittenDigits;
  if (digits[kWrittenDigits] >= '5') {
    int i = kWrittenDigits - 1;
    while (i >= 0 && digits[i] == '9') {
      digits[i] = '0';
      --i;
    }
    if (i < 0) {
      digits[0] = '1';
      n = 1;
      ++e;
    } else {
      ++digits[i];
    }
  }
  while (n > 1 && digits[n - 1] == '0') --n;
  const std::string_view d(digits, n);

  std::string text;
  text.reserve(24);
  if (std::signbit(value)) text += '-';
  if (e >= 1 && e <= kMaxPositionalE) {
    if (n <= e) {
      text += d;
      text.append(e - n, '0');
    } else {
      text += d.substr(0, e);
      text += separator;
      text += d.substr(e);
    }
  } else if (e <= 0 && e >= kMinPositionalE) {
    text += '0';
    text += separator;
    text.append(-e, '0');
    text += d;
  } else {
    text += d[0];
    if (n > 1) {
      text += separator;
      text += d.substr(1);
    }
    text += 'E';
    const int shown = e - 1;
    if (shown < 0) text += '-';
    text += std::to_string(shown < 0 ? -shown : shown);
  }
  return text;
}

// ---------------------------------------------------------------- reading

// A number text taken apart: the digits before and after the separator, the
// sign and the exponent as written.
struct NumberParts {
  bool negative = false;
  std::string_view integer_digits;
  std::string_view fraction_digits;
  int exponent = 0;
};

constexpr int kExponentStop = 500;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

size_t SkipBlanks(std::string_view t, size_t pos) {
  while (pos < t.size() && t[pos] == ' ') ++pos;
  return pos;
}

size_t SkipDigits(std::string_view t, size_t pos) {
  while (pos < t.size() && IsDigit(t[pos])) ++pos;
  return pos;
}

// Splits `t` (already cut at its first U+0000) into its parts; false when
// it is not number text.
bool Parse(std::string_view t, std::string_view separator, NumberParts* parts) {
  size_t pos = SkipBlanks(t, 0);
  if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
    parts->negative = t[pos] == '-';
    ++pos;
  }
  const size_t int_begin = pos;
  pos = SkipDigits(t, pos);
  parts->integer_digits = t.substr(int_begin, pos - int_begin);
  bool took_separator = false;
  if (!separator.empty() && t.substr(pos).starts_with(separator)) {
    took_separator = true;
    pos += separator.size();
    const size_t frac_begin = pos;
    pos = SkipDigits(t, pos);
    parts->fraction_digits = t.substr(frac_begin, pos - frac_begin);
  }
  if (parts->integer_digits.empty() && !took_separator) return false;

  if (pos < t.size() && (t[pos] == 'E' || t[pos] == 'e')) {
    ++pos;
    bool exp_negative = false;
    if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
      exp_negative = t[pos] == '-';
      ++pos;
    }
    int value = 0;
    while (pos < t.size() && IsDigit(t[pos]) && value < kExponentStop) {
      value = value * 10 + (t[pos] - '0');
      ++pos;
    }
    parts->exponent = exp_negative ? -value : value;
  }
  pos = SkipBlanks(t, pos);
  return pos == t.size();
}

// The largest n for which 10^n is finite in the 80-bit format.
constexpr int kMaxPow10 = 4932;

// 10^0 ... 10^31: exact up to 10^27, correctly rounded above.
constexpr long double kSmallPow10[32] = {
    1e0L,  1e1L,  1e2L,  1e3L,  1e4L,  1e5L,  1e6L,  1e7L,  1e8L,  1e9L,  1e10L,
    1e11L, 1e12L, 1e13L, 1e14L, 1e15L, 1e16L, 1e17L, 1e18L, 1e19L, 1e20L, 1e21L,
    1e22L, 1e23L, 1e24L, 1e25L, 1e26L, 1e27L, 1e28L, 1e29L, 1e30L, 1e31L,
};
// 10^(32 * 2^i), correctly rounded.
constexpr long double kBigPow10[8] = {1e32L,  1e64L,   1e128L,  1e256L,
                                      1e512L, 1e1024L, 1e2048L, 1e4096L};

// 10^n for 0 <= n <= kMaxPow10. The partial products grow towards the
// result, so none overflows.
long double Pow10(int n) {
  long double r = kSmallPow10[n & 31];
  n >>= 5;
  for (int i = 0; n != 0; ++i, n >>= 1) {
    if (n & 1) r *= kBigPow10[i];
  }
  return r;
}

// The value of `parts` rounded to single; false when it exceeds the 80-bit
// format. Runs in the standard floating-point environment. Not inlined, so
// that none of its arithmetic moves out of the caller's environment scope.
__attribute__((noinline)) bool ComputeValue(const NumberParts& parts, float* result) {
  long double m = 0;
  for (std::string_view digits : {parts.integer_digits, parts.fraction_digits}) {
    for (char c : digits) {
      m = m * 10 + (c - '0');
      if (std::isinf(m)) return false;
    }
  }
  const int64_t k =
      static_cast<int64_t>(parts.exponent) - static_cast<int64_t>(parts.fraction_digits.size());

  long double v = 0;
  if (m == 0) {
    // Zero whatever the power of ten, even one beyond the format.
  } else if (k >= 0) {
    // m >= 1, so 10^k beyond the format means the product is too.
    if (k > kMaxPow10) return false;
    v = m * Pow10(static_cast<int>(k));
  } else {
    // 10^-k may itself be beyond the format while m / 10^-k is not: divide
    // in steps, stopping once nothing is left.
    v = m;
    int64_t n = -k;
    while (n > 0 && v != 0) {
      const int step = static_cast<int>(std::min<int64_t>(n, kMaxPow10));
      v /= Pow10(step);
      n -= step;
    }
  }
  if (std::isinf(v)) return false;
  if (parts.negative) v = -v;
  *result = static_cast<float>(v);
  return true;
}

// True when `s` is exactly one well-formed UTF-8 character other than
// U+0000.
bool IsOneUtf8Character(std::string_view s) {
  return !s.empty() && s[0] != '\0' && Utf8SequenceLength(s) == s.size();
}

std::string& SeparatorStorage() {
  static std::string separator = ".";
  return separator;
}

}  // namespace

std::string FloatToText(float value, std::string_view separator) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  if (value == 0) return "0";
  return WriteFinite(value, separator);
}

float TextToFloat(std::string_view text, std::string_view separator) {
  // A U+0000 ends the text, for reading and for the message alike (the
  // message is a C string, which could not carry it anyway).
  text = text.substr(0, text.find('\0'));
  NumberParts parts;
  if (!Parse(text, separator, &parts)) throw ConversionError(std::string(text));
  float result = 0;
  bool ok;
  {
    ScopedStandardFloatingPoint env;
    ok = ComputeValue(parts, &result);
  }
  if (!ok) throw ConversionError(std::string(text));
  return result;
}

std::string DecimalSeparatorFromSymbol(std::string_view symbol) {
  return IsOneUtf8Character(symbol) ? std::string(symbol) : ".";
}

std::string LocaleDecimalSeparator() {
  // A locale object of its own: the process's locale stays as it is.
  locale_t locale = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(0));
  if (locale == static_cast<locale_t>(0)) return ".";
  const char* radix = nl_langinfo_l(RADIXCHAR, locale);
  std::string symbol = radix != nullptr ? radix : "";
  freelocale(locale);
  return DecimalSeparatorFromSymbol(symbol);
}

void SetDecimalSeparator(std::string separator) { SeparatorStorage() = std::move(separator); }

const std::string& DecimalSeparator() { return SeparatorStorage(); }

}  // namespace paddleball
