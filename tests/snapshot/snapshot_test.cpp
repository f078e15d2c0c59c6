// The set's snapshot against the real ipset tool and kernel, in the test's
// own network namespace: the file round-trips through the tool, start-up
// restores it only when the set is gone, and the writer keeps it whole and
// current while changes stream in.
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sets/ipset/snapshot.hpp"
#include "snapshot/snapshot.hpp"
#include "support/capture.hpp"
#include "support/eventually.hpp"
#include "support/harness.hpp"
#include "support/netns.hpp"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Addresses = std::vector<std::string>;

namespace {

// A file that is missing or can't be opened gives an empty string. SnapshotMembers refuses empty
// text, so a polling loop that reads too early just goes round again.
std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The stream is a temporary, closed at the end of the statement, so the text can be read by
// another process as soon as this returns. Earlier content is replaced.
void writeText(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// A private state directory and a fresh set name, both removed afterwards.
class Snapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_NETNS();
    // The random part keeps runs that share the temporary directory out of each other's files.
    dir_ = fs::temp_directory_path() / ("snapshot-" + RandStringBytes(8));
    fs::create_directories(dir_);
    name_ = UniqueSetName("s");
    file_ = snapshot::PathFor(dir_, name_, ".save");
  }
  // A test may have destroyed the set itself, so the tool's complaint is discarded; the error_code
  // overload keeps a failed removal from throwing out of the clean-up.
  void TearDown() override {
    Sh("ipset destroy " + name_ + " 2>/dev/null", true);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // A failure is recorded here with its reason and comes back as null, so callers stop with
  // ASSERT_TRUE(set) before they use it.
  std::unique_ptr<IpSet> newSet(const SetOptions& options = {}) {
    auto set = NewIpSet(name_, {}, options);
    EXPECT_TRUE(set) << set.error().Text();
    return set ? std::move(*set) : nullptr;
  }
  bool setExists() { return std::ranges::count(SetNames(), name_) == 1; }

  fs::path dir_, file_;
  std::string name_;
};

// The parser is tried on plain text alone, without the tool or a set. No value means the whole
// text is refused, which differs from an empty list: a create line by itself is a valid snapshot
// of an empty set.
TEST(SnapshotMembers, OnlyTheSetsOwnCreateAndAddLinesAreTaken) {
  struct Case {
    std::string text;
    std::optional<Addresses> members;  // none: refused
  };
  // The last newline may be missing, but a blank line after the last member is refused. The type
  // must match as a whole word (hash:ipx fails), and an add line must hold one address and nothing
  // more, so both "add s " and a trailing "timeout 5" refuse the text.
  const Case cases[] = {
      {"create s hash:ip family inet hashsize 1024 maxelem 65536\nadd s 10.0.0.1\nadd s 10.0.0.2\n",
       Addresses{"10.0.0.1", "10.0.0.2"}},
      {"create s hash:ip family inet\n", Addresses{}},
      {"create s hash:ip", Addresses{}},
      {"", std::nullopt},
      {"add s 10.0.0.1\n", std::nullopt},
      {"create s hash:net family inet\n", std::nullopt},
      {"create s hash:ipx\n", std::nullopt},
      {"create other hash:ip\nadd s 10.0.0.1\n", std::nullopt},
      {"create s hash:ip\nadd other 10.0.0.1\n", std::nullopt},
      {"create s hash:ip\nadd s 10.0.0.1 timeout 5\n", std::nullopt},
      {"create s hash:ip\nadd s \n", std::nullopt},
      {"create s hash:ip\ndestroy s\n", std::nullopt},
      {"create s hash:ip\nadd s 10.0.0.1\n\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto members = ipset::SnapshotMembers(c.text, "s");
    // Stops the test on a mismatch, so that below a value in members means there is one in
    // c.members to dereference.
    ASSERT_EQ(members.has_value(), c.members.has_value()) << c.text;
    if (members) {
      EXPECT_EQ(Addresses(members->begin(), members->end()), *c.members) << c.text;
    }
  }
}

// One file is restored in two ways that differ in who decides the capacity: the tool follows the
// file's create line, while RestoreAtStart follows the options it is given.
TEST_F(Snapshot, RoundTripsThroughTheToolAndIsRestoredWithTheCurrentCapacity) {
  auto set = newSet({.maxelem = 1000});
  ASSERT_TRUE(set);
  for (const char* ip : {"10.0.0.1", "10.0.0.2", "192.168.7.9"}) ASSERT_TRUE(set->AddIp(ip));
  {
    // The writer writes once at its start without any call to Changed(). The block ends its life
    // before the set is destroyed below.
    snapshot::Writer writer(ipset::SnapshotSource(*set), file_, {.delay = 10ms});
    ASSERT_TRUE(Eventually([&] { return writer.Written() == 1; }));
  }
  const Addresses all{"10.0.0.1", "10.0.0.2", "192.168.7.9"};

  // As the boot-time unit restores it.
  Sh("ipset destroy " + name_);
  Sh("ipset restore -exist -file " + file_.string());
  EXPECT_EQ(SetMembers(name_), all);
  // The set was made with 1000 and the tool got no other number, so this shows that the capacity
  // travelled in the file.
  EXPECT_THAT(Sh("ipset list " + name_ + " -terse"), HasSubstr("maxelem 1000"));

  // As start-up restores it: the members, with the capacity set now.
  Sh("ipset destroy " + name_);
  // A restore that succeeds must print nothing, so stderr is captured around the call.
  const CapturedFd err(2);
  const auto restored = ipset::RestoreAtStart(file_, name_, {.maxelem = 500}, {});
  EXPECT_TRUE(restored) << restored.error().Text();
  EXPECT_EQ(err.Text(), "");
  EXPECT_EQ(SetMembers(name_), all);
  // The file still says 1000; the 500 from the options has to win.
  EXPECT_THAT(Sh("ipset list " + name_ + " -terse"), HasSubstr("maxelem 500"));
  EXPECT_EQ(TemporarySets(), Addresses{});
}

TEST_F(Snapshot, StartUpRestoresOnlyAMissingSetFromAWholeFile) {
  const std::string good =
      "create " + name_ + " hash:ip family inet\nadd " + name_ + " 10.1.1.1\nadd " + name_ + " 10.1.1.2\n";
  struct Case {
    std::string name;
    std::optional<std::string> file;    // none: no snapshot
    std::optional<Addresses> existing;  // the set before start-up, if any
    SetOptions options;
    std::optional<Addresses> after;  // the set after; none: no set
    bool keptAside;                  // renamed to .bad, with a WARN line
  };
  // An existing set wins over the file, which then stays under its own name. The good text has two
  // members, so with a capacity of 1 the whole file is refused: a set holding just the first
  // address would be a failure.
  const Case cases[] = {
      {"no file, no set", std::nullopt, std::nullopt, {}, std::nullopt, false},
      {"missing set: restored", good, std::nullopt, {}, Addresses{"10.1.1.1", "10.1.1.2"}, false},
      {"existing set: adopted as it is", good, Addresses{"10.9.9.9"}, {}, Addresses{"10.9.9.9"}, false},
      {"garbage", "\x01\x02 not a snapshot\n", std::nullopt, {}, std::nullopt, true},
      {"another set's lines",
       "create other hash:ip\nadd other 10.1.1.1\n",
       std::nullopt,
       {},
       std::nullopt,
       true},
      {"an address the tool refuses",
       "create " + name_ + " hash:ip\nadd " + name_ + " 10.1.1.300\n",
       std::nullopt,
       {},
       std::nullopt,
       true},
      {"more members than the capacity", good, std::nullopt, {.maxelem = 1}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases share one set name and one path, so what the case before left behind (set, snapshot or
    // .bad file) goes first.
    Sh("ipset destroy " + name_ + " 2>/dev/null", true);
    fs::remove(file_);
    fs::remove(file_.string() + ".bad");
    if (c.file) writeText(file_, *c.file);
    if (c.existing) {
      Sh("ipset create " + name_ + " hash:ip");
      for (const auto& ip : *c.existing) Sh("ipset add " + name_ + " " + ip);
    }
    const CapturedFd err(2);
    const auto restored = ipset::RestoreAtStart(file_, name_, c.options, {});
    const std::string warning = restored ? "" : restored.error().Text();
    EXPECT_EQ(setExists(), c.after.has_value());
    if (c.after) {
      EXPECT_EQ(SetMembers(name_), *c.after);
    }
    EXPECT_EQ(TemporarySets(), Addresses{});
    if (c.keptAside) {
      EXPECT_THAT(warning, HasSubstr("set " + name_ + " not restored from " + file_.string()));
      EXPECT_THAT(warning, HasSubstr("the file is kept as " + file_.string() + ".bad"));
      EXPECT_FALSE(fs::exists(file_));
      // The refused text must survive unchanged under the new name, for someone to look at.
      EXPECT_EQ(readText(file_.string() + ".bad"), *c.file);
    } else {
      EXPECT_EQ(warning, "");
      EXPECT_EQ(err.Text(), "");
      // Restoring or adopting leaves the snapshot in place, and a start without one must not
      // create it.
      EXPECT_EQ(fs::exists(file_), c.file.has_value());
    }
  }
}

TEST_F(Snapshot, TheWriterGathersAStreamOfChangesIntoFewWrites) {
  auto set = newSet();
  ASSERT_TRUE(set);
  snapshot::Writer writer(ipset::SnapshotSource(*set), file_, {.delay = 300ms});
  // The callback holds a reference to writer, so the set must see no change once the writer is
  // gone. Here the last change comes well before the end of the test.
  set->OnChange([&] { writer.Changed(); });
  // Waiting here keeps the start's write apart from the stream, so the second write is the first
  // that can be due to the changes.
  ASSERT_TRUE(Eventually([&] { return writer.Written() == 1; }));  // the start's write

  Addresses added;
  for (int i = 1; i <= 40; ++i) {
    added.push_back("10.2.0." + std::to_string(i));
    ASSERT_TRUE(set->AddIp(added.back()));
  }
  ASSERT_TRUE(set->RemoveIp("10.2.0.40"));
  added.pop_back();
  ASSERT_TRUE(Eventually([&] { return writer.Written() >= 2; }));
  // Forty-one changes in far less than the delay: one write took them all.
  ASSERT_TRUE(Eventually([&] {
    // A write may have caught only part of the stream, so the count of writes isn't enough: the
    // file must reach 39 members, 40 added less the one removed.
    const std::string text = readText(file_);
    auto m = ipset::SnapshotMembers(text, name_);
    return m && m->size() == added.size();
  }));
  // The start's write and one for the stream make two; the third leaves room for a slow run in
  // which the changes straddle two delays.
  EXPECT_LE(writer.Written(), 3u);
  const std::string text = readText(file_);  // the members point into it
  const auto members = ipset::SnapshotMembers(text, name_);
  ASSERT_TRUE(members);
  Addresses saved(members->begin(), members->end());
  std::ranges::sort(saved);
  std::ranges::sort(added);
  EXPECT_EQ(saved, added);
  EXPECT_EQ(writer.Failed(), 0u);
}

// The tool fails part-way through a save (its output cut short): the old
// snapshot stays whole, no temporary file is left, a WARN line tells, and
// the writer tries again until it succeeds.
TEST_F(Snapshot, AFailingToolNeverCostsTheLastWholeSnapshot) {
  // A script named ipset goes first in PATH. While the flag file exists, its save prints a create
  // and an add line and exits with 1; otherwise it hands over to the real tool.
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  const fs::path failing = dir_ / "fail-save";
  // Looked up before PATH changes; afterwards the name would lead to the script, which would then
  // run itself.
  const std::string real = Sh("command -v ipset");
  // The cut-short output reads as a well-formed snapshot, so only the exit status shows that it
  // must not be kept. The script needs nothing but shell builtins and the tool's full path, since
  // PATH holds just bin while it runs.
  writeText(bin / "ipset",
            "#!/bin/sh\nif [ \"$1\" = save ] && [ -e " + failing.string() +
                " ]; then echo \"create $2 hash:ip\"; echo \"add $2 10.3.3.3\"; exit 1; fi\nexec " +
                real.substr(0, real.find('\n')) + " \"$@\"\n");
  // A file written through a stream isn't executable, and the shell would not run it.
  fs::permissions(bin / "ipset", fs::perms::owner_all);
  // Puts PATH back even when an ASSERT leaves the test early, and before TearDown runs the tool.
  struct PathGuard {
    std::string saved = std::getenv("PATH");
    ~PathGuard() { ::setenv("PATH", saved.c_str(), 1); }
  } restorePath;
  ::setenv("PATH", bin.c_str(), 1);

  // A tool that can't even list the sets says nothing about the file, which
  // stays in place for the next start.
  writeText(file_, "create " + name_ + " hash:ip\nadd " + name_ + " 10.3.9.9\n");
  {
    ::setenv("PATH", (dir_ / "nothing-here").c_str(), 1);
    const auto restored = ipset::RestoreAtStart(file_, name_, {}, {});
    ::setenv("PATH", bin.c_str(), 1);
    // Checked only after PATH leads to the script again, as a failed ASSERT returns at once.
    ASSERT_FALSE(restored);
    EXPECT_THAT(restored.error().Text(),
                HasSubstr("set " + name_ + " not restored from " + file_.string() + ": "));
    EXPECT_TRUE(fs::exists(file_));
    EXPECT_FALSE(setExists());
  }

  auto set = newSet();
  ASSERT_TRUE(set);
  ASSERT_TRUE(set->AddIp("10.3.0.1"));
  const CapturedFd err(2);
  {
    // The short retry lets the failures and the recovery below follow each other within the waits.
    snapshot::Writer writer(ipset::SnapshotSource(*set), file_, {.delay = 10ms, .retry = 50ms});
    set->OnChange([&] { writer.Changed(); });
    ASSERT_TRUE(Eventually([&] { return writer.Written() == 1; }));
    const std::string whole = readText(file_);

    // From here on each save fails, while other ipset commands still reach the real tool.
    writeText(failing, "");
    ASSERT_TRUE(set->AddIp("10.3.0.2"));
    ASSERT_TRUE(Eventually([&] { return writer.Failed() >= 2; }));  // and tried again
    EXPECT_EQ(readText(file_), whole);
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir_), {}).size(), 3u)  // bin, flag, snapshot
        << "a temporary file was left behind";
    EXPECT_THAT(err.Text(), HasSubstr("WARN: snapshot " + file_.string() + " not written: ipset save: "));

    // No change follows, so the second write can come only from the writer's own retry.
    fs::remove(failing);
    ASSERT_TRUE(Eventually([&] { return writer.Written() == 2; }));
    const std::string text = readText(file_);
    auto members = ipset::SnapshotMembers(text, name_);
    ASSERT_TRUE(members);
    EXPECT_EQ(members->size(), 2u);
    // The set outlives the writer, so the callback that refers to the writer is taken away before
    // the block ends.
    set->OnChange(nullptr);
  }
}

}  // namespace
