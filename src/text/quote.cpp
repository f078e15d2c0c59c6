/*
 * Turns arbitrary bytes into text that can stand in a log line or message. Quote, AppendQuoted and
 * EscapeControls share AppendEscaped, which copies plain ASCII runs whole and decodes the rest one
 * sequence at a time. Its escapeQuotes flag decides whether quotes and backslashes are escaped
 * too. No state is kept between calls.
 */
#include "text/quote.hpp"

#include <utf8proc.h>

#include "text/escape.hpp"
#include "text/utf8.hpp"

namespace text {
namespace {

// Letters, marks, numbers, punctuation, symbols and the ASCII space; every
// other space, format and control character, private use and unassigned
// code points are not printable.
bool IsPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  // One range is enough because utf8proc numbers letters through symbols consecutively: unassigned
  // lies below, separators, controls and private use above.
  return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO;
}

bool IsPlainAscii(unsigned char c, bool escapeQuotes) {
  if (c < 0x20 || c >= 0x7F) return false;
  return !escapeQuotes || (c != '"' && c != '\\');
}

void AppendEscaped(std::string& out, std::string_view s, bool escapeQuotes) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of plain printable ASCII are copied whole.
    std::size_t run = i;
    while (run < s.size() && IsPlainAscii(static_cast<unsigned char>(s[run]), escapeQuotes)) ++run;
    out.append(s, i, run - i);
    i = run;
    if (i == s.size()) break;

    const DecodedRune d = DecodeRune(s, i);
    if (!d.valid) {
      // The rune is meaningless here, so the raw byte is written: a lone 0x80 becomes \x80.
      AppendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    const char32_t r = d.rune;
    // Reached only with escapeQuotes set; otherwise the run above has already taken both
    // characters.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintable(r)) {
      out.append(s, i, d.width);
    } else {
      if (const std::string_view control = ControlEscape(r); !control.empty()) {
        out += control;
      } else if (r < 0x20 || r == 0x7F) {
        AppendHexEscape(out, 'x', r, 2);
      } else if (r < 0x10000) {
        AppendHexEscape(out, 'u', r, 4);
      } else {
        AppendHexEscape(out, 'U', r, 8);
      }
    }
    i += d.width;
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  AppendEscaped(out, s, true);
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s, false);
  return out;
}

}  // namespace text
