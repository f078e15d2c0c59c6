#include "text/quote.hpp"

#include <cctype>
#include <cstdio>
#include <ostream>

#include <gtest/gtest.h>
#include "support/table.hpp"

namespace {

struct QuoteCase {
  const char* name;
  std::string_view in;
  std::string_view quoted;   // Quote(in)
  std::string_view escaped;  // EscapeControls(in)
};
PRINT_TABLE_ROW_AS(QuoteCase, name)

const QuoteCase kQuoteCases[] = {
    {"empty", "", R"("")", ""},
    {"plain ascii", "/allowed-ip/10.0.0.1", R"("/allowed-ip/10.0.0.1")", "/allowed-ip/10.0.0.1"},
    {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")", R"(a"b\c)"},
    {"named escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")", R"(\a\b\f\n\r\t\v)"},
    {"other controls and DEL", std::string_view("\x00\x01\x1b[31m\x1f\x7f", 9),
     R"("\x00\x01\x1b[31m\x1f\x7f")", R"(\x00\x01\x1b[31m\x1f\x7f)"},
    {"C1 control", "\u0085", R"("\u0085")", R"(\u0085)"},
    {"lone invalid byte",
     "a\xff"
     "b",
     R"("a\xffb")", R"(a\xffb)"},
    {"truncated sequence", "\xe6\x97", R"("\xe6\x97")", R"(\xe6\x97)"},
    {"overlong form", "\xc0\x80", R"("\xc0\x80")", R"(\xc0\x80)"},
    {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")", R"(\xed\xa0\x80)"},
    {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")", R"(\xf4\x90\x80\x80)"},
    {"no-break space", "a\u00a0b", R"("a\u00a0b")", R"(a\u00a0b)"},
    {"ideographic space", "\u3000", R"("\u3000")", R"(\u3000)"},
    {"zero-width space", "\u200b", R"("\u200b")", R"(\u200b)"},
    {"byte order mark", "\ufeff", R"("\ufeff")", R"(\ufeff)"},
    {"line separator", "\u2028\u2029", R"("\u2028\u2029")", R"(\u2028\u2029)"},
    {"private use", "\ue000", R"("\ue000")", R"(\ue000)"},
    {"unassigned", "\u0378", R"("\u0378")", R"(\u0378)"},
    {"last code point", "\U0010ffff", R"("\U0010ffff")", R"(\U0010ffff)"},
    {"astral format char", "\U000e0001", R"("\U000e0001")", R"(\U000e0001)"},
    {"printable non-ascii kept", "é日本😀e\u0301€", "\"é日本😀e\u0301€\"", "é日本😀e\u0301€"},
    {"valid U+FFFD kept", "\ufffd", "\"\ufffd\"", "\ufffd"},
};

class QuoteTable : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTable, QuoteEscapesOnlyWhatIsNotPrintable) {
  EXPECT_EQ(text::Quote(GetParam().in), GetParam().quoted);
}

TEST_P(QuoteTable, EscapeControlsLeavesQuotesAndBackslashes) {
  EXPECT_EQ(text::EscapeControls(GetParam().in), GetParam().escaped);
}

INSTANTIATE_TEST_SUITE_P(Cases, QuoteTable, testing::ValuesIn(kQuoteCases),
                         [](const testing::TestParamInfo<QuoteCase>& p) {
                           std::string name = p.param.name;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// Escapes between long plain runs: the bulk copy must resume at the right byte.
TEST(Quote, EscapesBetweenLongPlainRuns) {
  const std::string a(300, 'a'), b(300, 'b');
  EXPECT_EQ(text::Quote(a + "\n" + b + "\xff" + a), "\"" + a + "\\n" + b + "\\xff" + a + "\"");
}

// Every code point from U+0080 on, surrogates excepted, decodes as one
// character: it stands as it is or is escaped as that code point, never as
// separate bytes.
TEST(Quote, EveryValidCodePointIsOneCharacter) {
  char buf[16];
  int failures = 0;
  for (char32_t cp = 0x80; cp <= 0x10FFFF && failures < 5; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string utf8;
    if (cp < 0x800) {
      utf8 = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    } else if (cp < 0x10000) {
      utf8 = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
              static_cast<char>(0x80 | (cp & 0x3F))};
    } else {
      utf8 = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
              static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    }
    const std::string out = text::EscapeControls(utf8);
    if (out == utf8) continue;
    std::snprintf(buf, sizeof buf, cp < 0x10000 ? "\\u%04x" : "\\U%08x", static_cast<unsigned>(cp));
    if (out != buf) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(cp) << " gave " << out;
      ++failures;
    }
  }
}

}  // namespace
