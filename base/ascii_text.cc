#include "base/ascii_text.h"

#include <cstddef>
#include <cstdint>

#include "base/utf8.h"

namespace paddleball {
namespace {

constexpr char kReplacementUtf8[] = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

bool IsPlainAscii(std::string_view bytes) {
  for (const char c : bytes) {
    if (static_cast<uint8_t>(c) >= 0x80) return false;
  }
  return true;
}

std::string DecodeAscii(std::string_view bytes) {
  // Most lines are plain ASCII, which decodes to itself.
  if (IsPlainAscii(bytes)) return std::string(bytes);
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
    const size_t length = Utf8SequenceLength(text.substr(i));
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
