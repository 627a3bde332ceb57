// Number text: coordinates (single-precision values) written as text and
// read back, with the user's decimal separator. Independent of the C
// library's locale.
#ifndef PADDLEBALL_NET_NUMBER_TEXT_H_
#define PADDLEBALL_NET_NUMBER_TEXT_H_

#include <string>
#include <string_view>

namespace paddleball {

// A coordinate as text: at most 15 significant digits, positional from
// 0.0001 up to below 10^15, otherwise "d.dddE-x"; "INF", "-INF", "NAN";
// "0" for both zeros. `separator` is one character (UTF-8). Never fails.
std::string FloatToText(float value, std::string_view separator);

// Reads a coordinate. Throws ConversionError("'<text>' is not a valid
// floating point value") when `text` is not number text.
float TextToFloat(std::string_view text, std::string_view separator);

// The decimal symbol of the user's locale as the environment selects it
// (LC_ALL, LC_NUMERIC, LANG), or "." if it cannot be read or is not
// exactly one character.
std::string LocaleDecimalSeparator();

// The separator used on the wire: set once at start-up, before any thread
// of the program's own starts; "." until then.
void SetDecimalSeparator(std::string separator);
const std::string& DecimalSeparator();

}  // namespace paddleball

#endif  // PADDLEBALL_NET_NUMBER_TEXT_H_
