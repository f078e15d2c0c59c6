#include "text/json.hpp"

#include <gtest/gtest.h>

namespace {

struct JsonStringCase {
  const char* what;
  std::string_view in;
  std::string_view json;
};

const JsonStringCase kJsonStringCases[] = {
    {"plain", "10.0.0.1", R"("10.0.0.1")"},
    {"empty", "", R"("")"},
    {"standard escapes", "\"\\\n\r\t\b\f", R"("\"\\\n\r\t\b\f")"},
    {"other controls", std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
    {"DEL stays", "\x7f", "\"\x7f\""},
    {"html-safe", "<a href=x>&amp;</a>", R"("\u003ca href=x\u003e\u0026amp;\u003c/a\u003e")"},
    {"JS line terminators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
    {"non-ascii kept", "é日本😀", "\"é日本😀\""},
    {"valid U+FFFD kept", "\ufffd", "\"\ufffd\""},
    {"invalid byte",
     "a\xff"
     "b",
     R"("a\ufffdb")"},
    {"truncated sequence, one per byte",
     "\xe6\x97"
     "x",
     R"("\ufffd\ufffdx")"},
    {"overlong, one per byte", "\xc0\xaf", R"("\ufffd\ufffd")"},
    {"overlong three-byte", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
    {"overlong four-byte", "\xf0\x8f\xbf\xbf", R"("\ufffd\ufffd\ufffd\ufffd")"},
    {"encoded surrogate, one per byte", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
    {"stray continuation byte", "\x80", R"("\ufffd")"},
};

TEST(JsonString, EscapesTable) {
  for (const auto& c : kJsonStringCases) {
    std::string out = "prefix:";
    text::AppendJsonString(out, c.in);
    EXPECT_EQ(out, "prefix:" + std::string(c.json)) << c.what;
    EXPECT_EQ(text::EncodeJson(c.in), c.json) << c.what;
  }
}

TEST(JsonString, EscapesBetweenLongPlainRuns) {
  const std::string a(500, 'a');
  EXPECT_EQ(text::EncodeJson(a + "<" + a + "\xff" + a), "\"" + a + "\\u003c" + a + "\\ufffd" + a + "\"");
}

TEST(JsonValues, ScalarsAndLists) {
  EXPECT_EQ(text::EncodeJson(true), "true");
  EXPECT_EQ(text::EncodeJson(false), "false");
  // A literal must be a string, not the bool its pointer converts to.
  EXPECT_EQ(text::EncodeJson("x"), R"("x")");
  EXPECT_EQ(text::EncodeJson(std::string("a&b")), R"("a\u0026b")");
  EXPECT_EQ(text::EncodeJson(std::vector<std::string>{}), "[]");
  EXPECT_EQ(text::EncodeJson(std::vector<std::string>{"10.0.0.1", "", "<"}), R"(["10.0.0.1","","\u003c"])");
  EXPECT_EQ(text::EncodeJson(std::vector<std::string>{"\xff", "a", "\n"}), R"(["\ufffd","a","\n"])")
      << "an escaped string first, plain ones after";
}

// A list is checked sixteen bytes at a time for anything to escape: every
// such byte, in a whole block or in the short tail, in the first string or
// a later one, gives what escaping each string on its own gives.
TEST(JsonValues, ListsEscapeWhateverTheByteAndItsPlace) {
  const std::string edgeBytes = std::string("\x01\x1f\"\\<>&\x7f\x80\xff ~", 13);
  for (char c : edgeBytes) {
    for (std::size_t at : {0u, 5u, 15u, 16u, 40u}) {
      std::string odd(48, 'x');
      odd.insert(at, 1, c);
      for (std::size_t index : {0u, 2u}) {
        std::vector<std::string> list = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(index), odd);
        std::string expected = "[";
        for (std::size_t i = 0; i < list.size(); ++i) {
          if (i > 0) expected += ',';
          text::AppendJsonString(expected, list[i]);
        }
        expected += ']';
        EXPECT_EQ(text::EncodeJson(list), expected)
            << "byte 0x" << std::hex << (static_cast<unsigned>(c) & 0xff) << " at " << std::dec << at
            << " in string " << index;
      }
    }
  }
}

TEST(JsonWriter, NestingPlacesCommasOnlyBetweenValues) {
  text::JsonWriter w;
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.BeginObject();
  w.EndObject();
  w.Null();
  w.BeginArray();
  w.EndArray();
  w.String("s");
  w.EndArray();
  w.Key("k\"<");
  w.Bool(false);
  w.EndObject();
  EXPECT_EQ(w.Take(), R"({"a":[{},null,[],"s"],"k\"\u003c":false})");
  // The writer starts afresh after Take: no comma carried over.
  w.Bool(true);
  EXPECT_EQ(w.Take(), "true");
}

}  // namespace
