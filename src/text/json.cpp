#include "text/json.hpp"

#include <array>
#include <cstdint>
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

// Sixteen bytes at a time, through GCC's vector extension (SSE2 on amd64).
using Bytes = unsigned char __attribute__((vector_size(16)));

// How many lanes of a comparison's result are set (each set lane is 0xff).
std::size_t setLanes(const Bytes& mask) {
  std::uint64_t halves[2];
  std::memcpy(halves, &mask, sizeof halves);
  // One bit per lane, then a multiplication adds the eight bytes of a half.
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  return static_cast<std::size_t>((((halves[0] & kOnes) * kOnes) >> 56) + (((halves[1] & kOnes) * kOnes) >> 56));
}

// Whether a fast pass's text holds only plain bytes apart from exactly
// `quotes` quote marks, the ones it put around its strings: a quote inside a
// string shows as one too many.
bool plainBesideQuotes(std::string_view text, std::size_t quotes) {
  std::size_t seen = 0;
  std::size_t i = 0;
  for (; i + sizeof(Bytes) <= text.size(); i += sizeof(Bytes)) {
    Bytes x;
    std::memcpy(&x, text.data() + i, sizeof x);
    const Bytes other = (x < 0x20) | (x >= 0x80) | (x == '\\') | (x == '<') | (x == '>') | (x == '&');
    if (setLanes(other) != 0) return false;
    seen += setLanes(x == '"');
  }
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      ++seen;
    } else if (!kPlain[c]) {
      return false;
    }
  }
  return seen == quotes;
}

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
  // The fast pass writes every string as it is, into one buffer of the exact
  // size; if any of them needed escaping, the whole array is written again
  // through the escaping path.
  std::size_t size = 2;  // the brackets, and a comma and two quotes per string
  for (const auto& s : v) size += s.size() + 3;
  const std::size_t before = out_.size();
  out_.resize_and_overwrite(before + size, [&](char* buf, std::size_t) {
    char* d = buf + before;
    *d++ = '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) *d++ = ',';
      *d++ = '"';
      std::memcpy(d, v[i].data(), v[i].size());
      d += v[i].size();
      *d++ = '"';
    }
    *d++ = ']';
    return static_cast<std::size_t>(d - buf);
  });
  if (!plainBesideQuotes(std::string_view(out_).substr(before), 2 * v.size())) {
    out_.resize(before);
    out_ += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out_ += ',';
      AppendJsonString(out_, v[i]);
    }
    out_ += ']';
  }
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
