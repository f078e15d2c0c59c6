// Compact, HTML-safe JSON encoding of replies: a small streaming writer and
// ToJson overloads for the values the agent sends.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace text {

// Writes compact JSON (no whitespace, no trailing line feed) into one string.
// Commas between values are placed by the writer itself; callers only open,
// name and close.
//
// A record type declares its own ToJson next to it, in its own namespace
// (usually the global one), writing its fields in declared order:
//
//   struct Reply { bool ok; std::string ip; };
//   inline void ToJson(text::JsonWriter& w, const Reply& r) {
//     w.BeginObject();
//     w.Key("ok"); text::ToJson(w, r.ok);
//     w.Key("ip"); text::ToJson(w, r.ip);
//     w.EndObject();
//   }
//
// EncodeJson(reply) then finds it by argument-dependent lookup.
class JsonWriter {
 public:
  void Null();
  void Bool(bool v);
  void String(std::string_view v);
  void BeginObject();
  void Key(std::string_view k);
  void EndObject();
  void BeginArray();
  void EndArray();
  // The whole array of strings, copied into one buffer sized ahead and then
  // checked as a whole; escaped string by string only if it needs it.
  void StringArray(std::span<const std::string> v);
  // Hands over the text written so far and leaves the writer empty.
  std::string Take();

 private:
  // Writes the comma that separates this value from the previous one.
  void Separate();

  std::string out_;
  // True when the next value in the current array or object needs a comma
  // first; false right after an opening bracket or a key.
  bool needComma_ = false;
};

void ToJson(JsonWriter& w, bool v);
void ToJson(JsonWriter& w, std::string_view v);
void ToJson(JsonWriter& w, const std::string& v);
// Without it a string literal would pick the bool overload.
void ToJson(JsonWriter& w, const char* v);
void ToJson(JsonWriter& w, const std::vector<std::string>& v);

template <class T>
std::string EncodeJson(const T& value) {
  JsonWriter w;
  ToJson(w, value);
  return w.Take();
}

// Appends s as a JSON string, quoted and escaped: control characters, '"',
// '\\', the HTML-sensitive '<', '>', '&' and U+2028/U+2029 escaped, and each
// byte that is not part of valid UTF-8 replaced by U+FFFD.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace text
