// The small ASCII helpers of the protocols we speak (HTTP fields, URLs,
// NO_PROXY lists, addresses): locale-free, one copy each.
//
//   ascii::TrimBlanks("  gzip \t")      == "gzip"
//   ascii::IEquals("Chunked", "chunked") == true
//   ascii::HexValue('B')                 == 11, ascii::HexValue('g') == -1
//   ascii::FieldValueBytes("a\tb")       == true, ascii::FieldValueBytes("a\nb") == false
//   ascii::AppendDecimal(s, 7, 2)        appends "07"
#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

namespace ascii {

constexpr char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ToLower(c);
  return out;
}

constexpr bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

// Without leading and trailing SP and HTAB (HTTP's optional white space).
constexpr std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether the bytes can be sent as an HTTP field value as they are: no
// control character but HTAB, no DEL (bytes from 0x80 pass, as HTTP allows).
// A receiver drops SP and HTAB around a value; whether that matters is the
// caller's question.
constexpr bool FieldValueBytes(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7f) return false;
  }
  return true;
}

// The value of a hex digit; -1 for any other character.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// n in decimal, at least minDigits digits (zeros in front), appended to out
// with no format string to parse: for the texts written on every request.
template <std::integral Number>
void AppendDecimal(std::string& out, Number n, std::size_t minDigits = 1) {
  char digits[24];  // a sign and the 20 digits of the largest 64-bit value
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  char* first = digits;
  if constexpr (std::is_signed_v<Number>) {
    if (n < 0) out += *first++;
  }
  const auto count = static_cast<std::size_t>(end - first);
  if (count < minDigits) out.append(minDigits - count, '0');
  out.append(first, count);
}

}  // namespace ascii
