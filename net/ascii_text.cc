#include "net/ascii_text.h"

#include <cstddef>
#include <cstdint>

namespace paddleball {
namespace {

constexpr char kReplacementUtf8[] = "\xEF\xBF\xBD";  // U+FFFD

bool IsContinuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at the front of `s`
// (2, 3 or 4; the front byte is not ASCII), or 0 if there is none.
// Overlong forms, surrogates and code points above U+10FFFF are not
// well-formed.
size_t SequenceLength(std::string_view s) {
  const auto byte = [&s](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t lead = byte(0);
  size_t length;
  uint8_t second_min = 0x80, second_max = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_min = 0xA0;  // overlong below U+0800
    if (lead == 0xED) second_max = 0x9F;  // surrogates U+D800-U+DFFF
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_min = 0x90;  // overlong below U+10000
    if (lead == 0xF4) second_max = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  if (byte(1) < second_min || byte(1) > second_max) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (!IsContinuation(byte(i))) return 0;
  }
  return length;
}

}  // namespace

std::string DecodeAscii(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (char c : bytes) {
    if (static_cast<uint8_t>(c) < 0x80) {
      text += c;
    } else {
      text += kReplacementUtf8;
    }
  }
  return text;
}

void AppendEncodedAscii(std::string_view text, std::string& out) {
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<uint8_t>(text[i]) < 0x80) {
      out += text[i];
      ++i;
      continue;
    }
    const size_t length = SequenceLength(text.substr(i));
    if (length == 0) {
      out += '?';  // a stray byte: one '?' of its own
      ++i;
    } else {
      // A four-byte sequence is a code point above U+FFFF: two UTF-16 units.
      out += length == 4 ? "??" : "?";
      i += length;
    }
  }
}

std::string EncodeAscii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEncodedAscii(text, out);
  return out;
}

}  // namespace paddleball
