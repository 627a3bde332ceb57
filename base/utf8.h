// Well-formed UTF-8, the one check of it that the program's text handling
// shares.
#ifndef PADDLEBALL_BASE_UTF8_H_
#define PADDLEBALL_BASE_UTF8_H_

#include <cstddef>
#include <string_view>

namespace paddleball {

// The length in bytes of the well-formed UTF-8 sequence at the front of
// `s`: 1 for an ASCII byte (U+0000 included), 2, 3 or 4 for the others; 0
// when `s` is empty or does not start with a well-formed sequence (a stray
// continuation byte, a sequence cut short, an overlong form, a surrogate
// or a code point above U+10FFFF).
size_t Utf8SequenceLength(std::string_view s);

}  // namespace paddleball

#endif  // PADDLEBALL_BASE_UTF8_H_
