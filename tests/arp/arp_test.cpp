// The ARP table lookup on table files written by the test.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "arp/arp.hpp"

namespace fs = std::filesystem;

namespace {

// Lookups drop the first line of a table by position, whatever it says, so tables here start with
// this one unless the header itself is being tested.
const std::string header = "IP address       HW type     Flags       HW address            Mask     Device\n";

// One table line of six blank-separated fields: the lookup matches the first and returns the
// fourth. The other fields only have to be present.
std::string entry(const std::string& ip, const std::string& mac, const std::string& flags = "0x2") {
  return ip + "        0x1         " + flags + "         " + mac + "     *        eth0\n";
}

// The line padded with trailing blanks to n bytes.
std::string padded(const std::string& line, std::size_t n) {
  // n must be at least the line's length, or the unsigned subtraction wraps round. It does not
  // count a line feed the caller adds afterwards.
  return line + std::string(n - line.size(), ' ');
}

// Gives each test its own new directory, so no table file is left over from another test, and
// turns lookup results into text that one EXPECT_EQ can compare.
class ArpTable : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "arp-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so tmpl holds the real path only after
    // this call. If it fails, the test body does not run.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload reports a failed removal in ignored instead of throwing, so clean-up
    // can't fail a test.
    fs::remove_all(dir_, ignored);
  }

  // The lookup's answer as text: the address, "not found", or "error: ...".
  std::string lookup(const std::string& table, const std::string& ip) {
    fs::path file = dir_ / "arp";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the lookup opens it. Each call replaces the previous table.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << table;
    return answer(lookupArpEntry(file.c_str(), ip));
  }
  static std::string answer(const Result<std::string>& r) {
    if (r) return *r;
    // Is() compares identity, not wording: a separately made error with the same text would come
    // out as "error: ..." and fail the comparison.
    if (r.error().Is(ArpEntryNotFound)) return "not found";
    return "error: " + r.error().Text();
  }

  fs::path dir_;
};

const std::string notFound = "not found";

TEST_F(ArpTable, Lookups) {
  // 65,537 bytes with its line feed, one more than the longest line the lookup reads. Such a line
  // ends the search, so entries after it are not found while earlier ones still are.
  const std::string tooLong = std::string(65536, 'x') + "\n";
  // Each case is a whole table, the address asked for and the expected answer. The size cases pin
  // the limit from both sides: 65,536 bytes including the line feed are read, but a last line
  // without one may hold only 65,535.
  const struct {
    const char* name;
    std::string table;
    std::string ip;
    std::string want;
  } cases[] = {
      {"empty file", "", "10.0.0.1", notFound},
      {"header only", header, "10.0.0.1", notFound},
      {"header without line end", "IP address HW type", "IP", notFound},
      {"match", header + entry("10.0.0.1", "aa:bb:cc:dd:ee:01"), "10.0.0.1", "aa:bb:cc:dd:ee:01"},
      {"no match", header + entry("10.0.0.1", "aa:bb:cc:dd:ee:01"), "10.0.0.2", notFound},
      {"first of duplicates wins",
       header + entry("10.0.0.1", "aa:bb:cc:dd:ee:01") + entry("10.0.0.1", "aa:bb:cc:dd:ee:02"), "10.0.0.1",
       "aa:bb:cc:dd:ee:01"},
      {"later line", header + entry("10.0.0.1", "aa:01") + entry("10.0.0.2", "aa:02"), "10.0.0.2", "aa:02"},
      {"query a prefix of the entry", header + entry("10.9.0.50", "aa:50"), "10.9.0.5", notFound},
      {"entry a prefix of the query", header + entry("10.9.0.5", "aa:05"), "10.9.0.50", notFound},
      {"prefix line before the real one", header + entry("10.9.0.50", "aa:50") + entry("10.9.0.5", "aa:05"),
       "10.9.0.5", "aa:05"},
      {"incomplete entry: all-zero address returned", header + entry("10.0.0.1", "00:00:00:00:00:00", "0x0"),
       "10.0.0.1", "00:00:00:00:00:00"},
      {"header never compared", entry("10.0.0.1", "aa:01"), "10.0.0.1", notFound},
      {"header compared as nothing else either", entry("10.0.0.1", "aa:01") + entry("10.0.0.1", "aa:02"),
       "10.0.0.1", "aa:02"},
      {"short lines skipped", header + "10.0.0.1 0x1 0x2\n10.0.0.1\n\n   \n" + entry("10.0.0.1", "aa:01"),
       "10.0.0.1", "aa:01"},
      {"short last line", header + "10.0.0.1 0x1 0x2", "10.0.0.1", notFound},
      {"exactly four fields", header + "10.0.0.1 0x1 0x2 aa:01\n", "10.0.0.1", "aa:01"},
      {"more than six fields", header + "10.0.0.1 0x1 0x2 aa:01 * eth0 extra more\n", "10.0.0.1", "aa:01"},
      {"tabs and runs of blanks", header + "  \t10.0.0.1\t0x1  \t 0x2\t\taa:01 \t\n", "10.0.0.1", "aa:01"},
      {"CRLF", header + "10.0.0.1 0x1 0x2 aa:01\r\n10.0.0.2 0x1 0x2 aa:02 * eth0\r\n", "10.0.0.1", "aa:01"},
      {"CRLF header", "IP address\r\n10.0.0.1 0x1 0x2 aa:01\r\n", "10.0.0.1", "aa:01"},
      {"last line without line end", header + "10.0.0.1 0x1 0x2 aa:01 * eth0", "10.0.0.1", "aa:01"},
      {"last line ends in CR only", header + "10.0.0.1 0x1 0x2 aa:01\r", "10.0.0.1", "aa:01"},
      {"field compared byte for byte", header + entry("10.0.0.1 ", "aa:01"), "10.0.0.1 ", notFound},
      {"line of 65536 bytes with its break is read", header + padded("10.0.0.1 0x1 0x2 aa:01", 65535) + "\n",
       "10.0.0.1", "aa:01"},
      {"line of 65537 bytes with its break is not", header + padded("10.0.0.1 0x1 0x2 aa:01", 65536) + "\n",
       "10.0.0.1", notFound},
      {"too long line ends the table",
       header + entry("10.0.0.1", "aa:01") + tooLong + entry("10.0.0.2", "aa:02"), "10.0.0.2", notFound},
      {"entry before a too long line is found",
       header + entry("10.0.0.1", "aa:01") + tooLong + entry("10.0.0.2", "aa:02"), "10.0.0.1", "aa:01"},
      {"last line of 65535 bytes without break", header + padded("10.0.0.1 0x1 0x2 aa:01", 65535), "10.0.0.1",
       "aa:01"},
      {"last line of 65536 bytes without break", header + padded("10.0.0.1 0x1 0x2 aa:01", 65536), "10.0.0.1",
       notFound},
      {"too long header", std::string(70000, 'h') + "\n" + entry("10.0.0.1", "aa:01"), "10.0.0.1", notFound},
      {"many lines across reads",
       [] {
         std::string t = header;
         // Splitting i by 256 keeps both octets in range and every address different. The last
         // entry, i = 4999, gives 4999 / 256 = 19 and 4999 % 256 = 135, hence 10.1.19.135. With
         // over 300,000 bytes before it, the answer is found only if lines survive being split
         // between reads.
         for (int i = 0; i < 5000; ++i)
           t += entry("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                      "aa:" + std::to_string(i));
         return t;
       }(),
       "10.1.19.135", "aa:4999"},
  };
  for (const auto& c : cases) {
    // Adds the case's name to a failure message; EXPECT_EQ then lets the remaining cases run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lookup(c.table, c.ip), c.want);
  }
}

// Checks the error itself rather than the text made by answer(): callers recognise a missing entry
// by identity, and the wording is fixed separately.
TEST_F(ArpTable, NotFoundIsTheSharedValue) {
  auto r = [&] {
    fs::path file = dir_ / "arp";
    std::ofstream(file) << header;
    return lookupArpEntry(file.c_str(), "10.0.0.1");
  }();
  // Must stop the test here, because error() may not be called on a result that holds a value.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ArpEntryNotFound));
  EXPECT_EQ(r.error().Text(), "arp entry not found");
}

TEST_F(ArpTable, UnreadableTables) {
  // Never created, so the open itself fails and the error carries the path and the system's
  // reason.
  fs::path missing = dir_ / "missing";
  EXPECT_EQ(answer(lookupArpEntry(missing.c_str(), "10.0.0.1")),
            "error: open " + missing.string() + ": No such file or directory")
      << "a missing table is a failure, not a missing entry";
  // Opening a directory works, reading it fails: the table simply ends.
  EXPECT_EQ(answer(lookupArpEntry(dir_.c_str(), "10.0.0.1")), notFound);
}

// Counts the process's open descriptors before and after many lookups, which shows a leak without
// looking inside the lookup.
TEST_F(ArpTable, EachLookupClosesTheTable) {
  fs::path file = dir_ / "arp";
  std::ofstream(file) << header << entry("10.0.0.1", "aa:01");
  auto openCount = [] {
    // Listing the directory opens a descriptor of its own, which appears in both counts and so
    // cancels out.
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
  };
  auto before = openCount();
  // Both ways out are covered, a match that returns early and a search that reaches the end. A
  // descriptor left open by either would raise the count by 50.
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(answer(lookupArpEntry(file.c_str(), "10.0.0.1")), "aa:01");
    ASSERT_EQ(answer(lookupArpEntry(file.c_str(), "10.0.0.9")), notFound);
  }
  EXPECT_EQ(openCount(), before);
}

TEST(GetArpEntry, ReadsTheKernelTable) {
  // Whatever the host's neighbours, the table opens and an unused address
  // is simply not in it.
  auto r = GetArpEntry("0.0.0.255");
  ASSERT_FALSE(r);
  // Prints the error's text on failure, so a table that could not be opened is told apart from a
  // missing entry.
  EXPECT_TRUE(r.error().Is(ArpEntryNotFound)) << r.error().Text();
}

}  // namespace
