#include "core/text.h"

#include <cstdint>

namespace mirl::text {

namespace {

// Decodes one UTF-8 sequence at the start of `s`. Returns the code point and
// the number of bytes taken, or {-1, n} with n the length of the maximal
// invalid prefix (at least 1), as WHATWG and most decoders count it.
struct Decoded {
  std::int32_t code_point;
  std::size_t length;
};

Decoded decode_one(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  std::int32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {-1, 1};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= s.size()) return {-1, i};
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < lo || b > hi) return {-1, i};
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, i};
}

bool is_white_space(std::int32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Length in bytes of the valid UTF-8 character that ends at `end`, or 0.
std::size_t last_char_length(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    const auto b = static_cast<unsigned char>(s[end - len]);
    if ((b & 0xC0) != 0x80) {
      const Decoded d = decode_one(s.substr(end - len, len));
      return (d.code_point >= 0 && d.length == len) ? len : 0;
    }
  }
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode_one(s.substr(i));
    if (d.code_point < 0) return false;
    i += d.length;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_one(bytes.substr(i));
    if (d.code_point < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Decoded d = decode_one(s.substr(begin));
    if (d.code_point < 0 || !is_white_space(d.code_point)) break;
    begin += d.length;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const std::size_t len = last_char_length(s, end);
    if (len == 0) break;
    if (!is_white_space(decode_one(s.substr(end - len, len)).code_point)) break;
    end -= len;
  }
  return s.substr(begin, end - begin);
}

}  // namespace mirl::text
