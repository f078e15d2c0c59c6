// Decoding one UTF-8 sequence at a time, strictly: each byte that does not
// start a valid, shortest, non-surrogate sequence is an error of width one.
#pragma once

#include <cstddef>
#include <string_view>

namespace text {

struct DecodedRune {
  char32_t rune;      // the code point; meaningless when !valid
  std::size_t width;  // bytes consumed: 1 for an invalid byte
  bool valid;
};

// Decodes the sequence starting at s[i]; i < s.size().
inline DecodedRune DecodeRune(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  const std::size_t left = s.size() - i;
  if (b0 < 0x80) return {b0, 1, true};
  // The allowed range of the second byte excludes overlong forms, surrogates
  // and code points above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  std::size_t width;
  char32_t rune;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    rune = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    rune = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    rune = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false};
  }
  if (left < width) return {0, 1, false};
  const unsigned char b1 = byte(i + 1);
  if (b1 < lo || b1 > hi) return {0, 1, false};
  rune = (rune << 6) | (b1 & 0x3Fu);
  for (std::size_t k = 2; k < width; ++k) {
    const unsigned char b = byte(i + k);
    if (b < 0x80 || b > 0xBF) return {0, 1, false};
    rune = (rune << 6) | (b & 0x3Fu);
  }
  return {rune, width, true};
}

// Characters as a terminal column counts them: each invalid byte counts as one.
inline std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += DecodeRune(s, i).width;
  return n;
}

}  // namespace text
