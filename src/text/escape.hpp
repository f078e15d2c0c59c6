// The backslash escapes that the JSON writer and the quoted-string form share.
//
//   std::string out;
//   text::AppendHexEscape(out, 'u', 0x2028, 4);  // out == "\\u2028"
//   text::ControlEscape('\n') == "\\n", text::ControlEscape('A') == ""
#pragma once

#include <string>
#include <string_view>

namespace text {

// A backslash, the prefix letter and the value's last `digits` hex digits in
// lower case (at most 8): \x7f, \u00e9, \U0001f600.
inline void AppendHexEscape(std::string& out, char prefix, char32_t v, int digits) {
  constexpr char kHex[] = "0123456789abcdef";
  char buf[10] = {'\\', prefix};
  for (int k = 0; k < digits; ++k) buf[2 + k] = kHex[(v >> (4 * (digits - 1 - k))) & 0xFu];
  out.append(buf, static_cast<std::size_t>(2 + digits));
}

// The one-letter escape of a control character as C and Go write it (\a \b
// \f \n \r \t \v); empty for every other character. JSON lacks \a and \v.
constexpr std::string_view ControlEscape(char32_t c) {
  switch (c) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    default:
      return {};
  }
}

}  // namespace text
