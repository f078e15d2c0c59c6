#include "text/json.hpp"

#include <array>
#include <cstring>
#include <utility>

#include "text/escape.hpp"
#include "text/utf8.hpp"

namespace text {
namespace {

// Bytes that stand as they are inside a JSON string: printable ASCII apart
// from the quote, the backslash and the HTML-sensitive '<', '>' and '&'.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size() && kPlain[static_cast<unsigned char>(s[run])]) ++run;
    out.append(s, i, run - i);
    i = run;
    if (i == s.size()) break;

    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (const auto control = ControlEscape(c); !control.empty() && c != '\a' && c != '\v') {
        out += control;
      } else {
        AppendHexEscape(out, 'u', c, 4);  // other controls and '<', '>', '&'
      }
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s, i);
    if (!d.valid) {
      AppendHexEscape(out, 'u', 0xFFFD, 4);
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      // Line terminators in JavaScript, though not in JSON.
      AppendHexEscape(out, 'u', d.rune, 4);
    } else {
      out.append(s, i, d.width);
    }
    i += d.width;
  }
  out += '"';
}

void JsonWriter::Separate() {
  if (needComma_) out_ += ',';
}

void JsonWriter::Null() {
  Separate();
  out_ += "null";
  needComma_ = true;
}

void JsonWriter::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
  needComma_ = true;
}

void JsonWriter::String(std::string_view v) {
  Separate();
  AppendJsonString(out_, v);
  needComma_ = true;
}

void JsonWriter::BeginObject() {
  Separate();
  out_ += '{';
  needComma_ = false;
}

void JsonWriter::Key(std::string_view k) {
  Separate();
  AppendJsonString(out_, k);
  out_ += ':';
  needComma_ = false;
}

void JsonWriter::EndObject() {
  out_ += '}';
  needComma_ = true;
}

void JsonWriter::BeginArray() {
  Separate();
  out_ += '[';
  needComma_ = false;
}

void JsonWriter::EndArray() {
  out_ += ']';
  needComma_ = true;
}

void JsonWriter::StringArray(std::span<const std::string> v) {
  Separate();
  // Brackets, quotes and commas: the exact size when nothing needs escaping.
  std::size_t size = 2;
  for (const auto& s : v) size += s.size() + 3;
  std::size_t done = 0;  // strings written by the fast pass
  const std::size_t before = out_.size();
  out_.resize_and_overwrite(before + size, [&](char* buf, std::size_t) {
    char* d = buf + before;
    *d++ = '[';
    for (; done < v.size(); ++done) {
      const std::string& s = v[done];
      char* start = d;
      if (done > 0) *d++ = ',';
      *d++ = '"';
      bool plain = true;
      for (char c : s) plain &= kPlain[static_cast<unsigned char>(c)];
      std::memcpy(d, s.data(), s.size());
      d += s.size();
      if (!plain) {
        d = start;  // this one and the rest take the escaping path
        break;
      }
      *d++ = '"';
    }
    return static_cast<std::size_t>(d - buf);
  });
  for (std::size_t i = done; i < v.size(); ++i) {
    if (i > 0) out_ += ',';
    AppendJsonString(out_, v[i]);
  }
  out_ += ']';
  needComma_ = true;
}

std::string JsonWriter::Take() {
  needComma_ = false;
  return std::exchange(out_, std::string());
}

void ToJson(JsonWriter& w, bool v) { w.Bool(v); }
void ToJson(JsonWriter& w, std::string_view v) { w.String(v); }
void ToJson(JsonWriter& w, const std::string& v) { w.String(v); }
void ToJson(JsonWriter& w, const char* v) { w.String(v); }

void ToJson(JsonWriter& w, const std::vector<std::string>& v) { w.StringArray(v); }

}  // namespace text
