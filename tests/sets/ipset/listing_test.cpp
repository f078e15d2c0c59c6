// The tool's XML listing turned into member addresses, and List through the
// fake tool.
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_tool.hpp"
#include "sets/ipset/ipset.hpp"

using Members = std::vector<std::string>;

namespace {

// The header says two entries whatever members holds. A row with no members or with three still
// expects just the elements present, so the parser can't be going by that count.
std::string wrap(const std::string& members) {
  return "<?xml version=\"1.0\"?>\n<ipsets>\n<ipset name=\"s\">\n<type>hash:ip</type>\n<header>"
         "<family>inet</family><numentries>2</numentries></header>\n<members>\n" +
         members + "</members>\n</ipset>\n</ipsets>\n";
}

// An empty error is what marks a row as one that must parse; want is not looked at in the other
// rows.
struct ListingCase {
  const char* name;
  std::string xml;
  Members want;       // when error is empty
  std::string error;  // the start of the parser's message, when it must fail
};

// An elem counts when it sits directly in a member that sits directly in a members element, at
// whatever depth that is. In "elem outside member" the first address lacks the member and the
// second has x in between, so neither is taken. Text is joined across CDATA, comments and nested
// elements, and neither trimmed nor checked to be an address. Results are UTF-8: byte e9 becomes
// c3 a9 when ISO-8859-1 is declared, and is an error when no encoding is.
const ListingCase listingCases[] = {
    {"empty output", "", {}, ""},
    {"only line ends", "\n\n", {}, ""},
    {"tool's listing, order kept",
     wrap("<member><elem>10.0.0.2</elem></member>\n<member><elem>10.0.0.1</elem></member>\n"
          "<member><elem>10.0.0.2</elem></member>\n"),
     {"10.0.0.2", "10.0.0.1", "10.0.0.2"},
     ""},
    {"set without members", wrap(""), {}, ""},
    {"no members path", "<ipsets><ipset name=\"s\"><header/></ipset></ipsets>", {}, ""},
    {"elem outside member",
     "<members><elem>1.1.1.1</elem><x><member><elem>2.2.2.2</elem></member></x></members>",
     {},
     ""},
    {"member per-member data ignored",
     wrap("<member><elem>1.1.1.1</elem><timeout>5</timeout><comment>c</comment></member>\n"),
     {"1.1.1.1"},
     ""},
    {"members nested deeper and in two places",
     "<a><b><members><member><elem>1</elem></member></members></b><members><member><elem>2</elem>"
     "</member></members></a>",
     {"1", "2"},
     ""},
    {"white space kept",
     wrap("<member><elem> 10.0.0.1\n\t</elem></member><member><elem> </elem></member>"),
     {" 10.0.0.1\n\t", " "},
     ""},
    {"empty elem", wrap("<member><elem/></member>"), {""}, ""},
    {"CDATA", wrap("<member><elem>10.<![CDATA[0.<0>]]>.1</elem></member>"), {"10.0.<0>.1"}, ""},
    {"entities and character references",
     wrap("<member><elem>a&amp;b&lt;&gt;&quot;&apos;&#49;&#x32;</elem></member>"),
     {"a&b<>\"'12"},
     ""},
    {"comments and processing instructions skipped",
     wrap("<member><elem>10.0<!-- no -->.0.1<?pi no?></elem></member>"),
     {"10.0.0.1"},
     ""},
    {"text of nested elements", wrap("<member><elem>10.<i>0.0</i>.1</elem></member>"), {"10.0.0.1"}, ""},
    {"ISO-8859-1 declared",
     "<?xml version=\"1.0\" "
     "encoding=\"ISO-8859-1\"?><members><member><elem>caf\xe9</elem></member></members>",
     {"caf\xc3\xa9"},
     ""},
    {"UTF-8 kept", "<members><member><elem>caf\xc3\xa9</elem></member></members>", {"caf\xc3\xa9"}, ""},
    {"mismatched end tag", wrap("<member><elem>10.0.0.1</member>"), {}, "Opening and ending tag mismatch"},
    {"unclosed element",
     "<ipsets><members><member><elem>10.0.0.1</elem></member>",
     {},
     "Premature end of data"},
    {"not XML", "ipset v7.17: The set with the given name does not exist\n", {}, "Start tag expected"},
    {"text after the root", wrap("") + "trailing", {}, "Extra content at the end of the document"},
    {"entity declared by the document",
     "<!DOCTYPE members [<!ENTITY x \"10.0.0.1\">]><members><member><elem>1&x;</elem></member></members>",
     {},
     "Entity 'x' declared by the document"},
    {"undefined entity", wrap("<member><elem>&nope;</elem></member>"), {}, "Entity 'nope' not defined"},
    {"invalid UTF-8",
     "<members><member><elem>caf\xe9</elem></member></members>",
     {},
     "Input is not proper UTF-8"},
    {"unknown declared encoding",
     "<?xml version=\"1.0\" encoding=\"no-such\"?><members/>",
     {},
     "Unsupported encoding no-such"},
};

TEST(ParseIpsetListing, Table) {
  for (const auto& c : listingCases) {
    SCOPED_TRACE(c.name);
    // Each capture has to be ended by GetCapturedStderr before the next one starts, as googletest
    // allows one at a time. It is therefore read right after the parse, ahead of assertions that
    // may leave the test.
    testing::internal::CaptureStderr();
    auto got = parseIpsetListing(c.xml);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the parser must not print";
    if (c.error.empty()) {
      // An ASSERT, because the next line dereferences the result; a failure here also ends the
      // table, leaving later rows unchecked.
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << "got " << got->size() << " members";
      const std::string& text = got.error().Text();
      // Just the start is compared, so whatever detail follows the message may vary.
      EXPECT_TRUE(text.starts_with(c.error)) << text;
      EXPECT_FALSE(text.ends_with("\n")) << text;
    }
  }
}

// The listing never reaches outside itself: no external entity, no external DTD.
TEST(ParseIpsetListing, LoadsNoExternalEntities) {
  // Three ways to point outside: a general entity with a file behind it, an external DTD, and a
  // parameter entity that pulls that DTD in. FIXTURES_DIR must be a string literal for the pieces
  // to join.
  const std::string inputs[] = {
      "<!DOCTYPE members [<!ENTITY x SYSTEM \"file://" FIXTURES_DIR
      "/xxe-canary.txt\">]><members><member><elem>1&x;</elem></member></members>",
      "<!DOCTYPE members SYSTEM \"file://" FIXTURES_DIR
      "/xxe-canary.dtd\"><members><member><elem>1&y;</elem></member></members>",
      "<!DOCTYPE members [<!ENTITY % p SYSTEM \"file://" FIXTURES_DIR
      "/xxe-canary.dtd\"> %p;]><members><member><elem>1&y;</elem></member></members>",
  };
  for (const auto& xml : inputs) {
    SCOPED_TRACE(xml);
    testing::internal::CaptureStderr();
    auto got = parseIpsetListing(xml);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Whether the parse succeeds or fails is left open here. Members or message, whichever came
    // back, must not hold the canary's text.
    std::string seen = got ? fmt::format("{}", fmt::join(*got, "|")) : got.error().Text();
    EXPECT_EQ(seen.find("LEAKED"), std::string::npos) << seen;
  }
}

TEST(ParseIpsetListing, ManyMembersInOrder) {
  std::string members;
  Members want;
  for (int i = 0; i < 65536; ++i) {
    want.push_back(fmt::format("10.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255));
    members += "<member><elem>" + want.back() + "</elem></member>\n";
  }
  auto got = parseIpsetListing(wrap(members));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, want);
}

// Parses on several threads at once each get their own result and error.
TEST(ParseIpsetListing, ConcurrentParsesKeepTheirErrorsApart) {
  const std::string good = wrap("<member><elem>10.0.0.1</elem></member>");
  const std::string bad = wrap("<member><elem>10.0.0.1</member>");
  // Standard error belongs to the whole process, so one capture covers all the threads. It starts
  // before the first of them and is read after the last has joined.
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  // The threads just count their misses, and the main thread makes the one check at the end.
  std::atomic<int> wrong = 0;
  for (int t = 0; t < 4; ++t) {
    // The loop variable t is copied because it changes while the thread runs; the rest is taken by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Good and bad input alternate within a thread and are offset between neighbours: at i =
        // 0, threads 0 and 2 parse the bad text while 1 and 3 parse the good one. An error kept in
        // shared state would then be likely to turn up in another thread's result.
        bool failing = (i + t) % 2 == 0;
        auto got = parseIpsetListing(failing ? bad : good);
        bool right = failing ? (!got && got.error().Text().starts_with("Opening and ending tag mismatch"))
                             : (got && *got == Members{"10.0.0.1"});
        if (!right) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(FakeToolTest, ListParsesTheToolsOutput) {
  // Creating the handle already runs the fake once, with "create", so the fixture's PATH must be
  // in place by now.
  auto set = NewIpSet("s");
  ASSERT_TRUE(set);
  const std::filesystem::path listing = dir_ / "listing";
  // Set once for both listings: the setting holds the path, and the file behind it is replaced
  // between the calls.
  SetFake("FAKE_IPSET_LIST_FILE", listing.string());

  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // List starts the tool.
  std::ofstream(listing) << wrap(
      "<member><elem>10.0.0.9</elem></member><member><elem>10.0.0.1</elem></member>");
  auto got = (*set)->List();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (Members{"10.0.0.9", "10.0.0.1"}));

  std::ofstream(listing) << "<ipsets><members><member><elem>10.0.0.9</elem></member><member><elem>10.0";
  got = (*set)->List();
  ASSERT_FALSE(got) << "never a partial list";
  EXPECT_TRUE(got.error().Text().starts_with("Premature end of data")) << got.error().Text();
}

}  // namespace
