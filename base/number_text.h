// Number text: coordinates (single-precision values) written as text and
// read back, with the user's decimal separator. Independent of the C
// library's locale.
#ifndef PADDLEBALL_BASE_NUMBER_TEXT_H_
#define PADDLEBALL_BASE_NUMBER_TEXT_H_

#include <string>
#include <string_view>

namespace paddleball {

// A coordinate as text: at most 15 significant digits, positional from
// 0.0001 up to below 10^15, otherwise "d.dddE-x"; "INF", "-INF", "NAN";
// "0" for both zeros. `separator` is one character (UTF-8). Never fails.
//
// The digits are the exact value rounded to 18 significant digits, then
// that rounded to 15 (a 16th digit of 5 or more rounds up), trailing zeros
// dropped. The text is at most 21 characters long. Independent of the
// floating-point environment.
std::string FloatToText(float value, std::string_view separator);

// Reads a coordinate. Throws ConversionError("'<text>' is not a valid
// floating point value") when `text` is not number text; <text> is `text`
// as given, up to its first U+0000 if it has one.
//
// Accepted: blanks (U+0020), an optional "+" or "-", digits with at most one
// `separator` (at least one digit or the separator), an optional exponent
// ("E" or "e", optional sign, digits; taking stops at the digit that brings
// it to 500 or more), blanks. A U+0000 ends the text. The value is computed
// in the x87 80-bit format under the standard floating-point environment,
// whatever the caller's; a value beyond that format is the conversion error.
// It is then rounded to single: too large gives an infinity, too small a
// subnormal or zero. The caller's floating-point environment, flags
// included, is left as it was.
float TextToFloat(std::string_view text, std::string_view separator);

// The decimal symbol of the user's locale as the environment selects it
// (LC_ALL, LC_NUMERIC, LANG), or "." if it cannot be read or is not
// exactly one character. Leaves the process's locale alone.
std::string LocaleDecimalSeparator();

// `symbol` if it is exactly one well-formed UTF-8 character, else ".".
std::string DecimalSeparatorFromSymbol(std::string_view symbol);

// The separator used on the wire: set once at start-up, before any thread
// of the program's own starts; "." until then.
void SetDecimalSeparator(std::string separator);
const std::string& DecimalSeparator();

}  // namespace paddleball

#endif  // PADDLEBALL_BASE_NUMBER_TEXT_H_
