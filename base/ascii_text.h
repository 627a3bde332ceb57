// The text encoding on the wire: 7-bit ASCII with substitution.
//
// Inside the program text is UTF-8. On the wire every character is one
// byte: a byte 0x00-0x7F reads as the character of the same code, a byte
// 0x80-0xFF as U+FFFD; a character outside ASCII is written as "?" for each
// of its UTF-16 units, so one above U+FFFF is written as "??". Text outside
// ASCII does not survive in either direction.
#ifndef PADDLEBALL_BASE_ASCII_TEXT_H_
#define PADDLEBALL_BASE_ASCII_TEXT_H_

#include <string>
#include <string_view>

namespace paddleball {

// True when every byte is below 0x80: such bytes are the same on the wire
// and in the program, whichever way they go.
bool IsPlainAscii(std::string_view bytes);

// The UTF-8 text for received bytes: each byte 0x00-0x7F as itself, each
// byte 0x80-0xFF as U+FFFD (EF BF BD). Never fails.
std::string DecodeAscii(std::string_view bytes);

// Appends to `out` the bytes to send for the UTF-8 text `text`: an ASCII
// character as its byte, any other character as one '?' per UTF-16 unit
// (two for a code point above U+FFFF). A byte that does not belong to a
// well-formed UTF-8 sequence gives one '?' of its own. Never fails.
void AppendEncodedAscii(std::string_view text, std::string& out);

// The bytes to send for `text`, as AppendEncodedAscii gives them.
std::string EncodeAscii(std::string_view text);

}  // namespace paddleball

#endif  // PADDLEBALL_BASE_ASCII_TEXT_H_
