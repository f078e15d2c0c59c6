// What a crash may find of the snapshot: the old text or the new, each whole.
// The writer puts the new text in a file of its own and renames it over the
// snapshot, so the old file is never opened for writing: a second name of it
// (a hard link, as a reader that opened it holds) keeps the old text, and a
// write that fails leaves it as it was with nothing beside it. The syncs
// around the rename are checked on the agent's system calls by
// tests/packaging/restricted_run_test.sh.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "snapshot/snapshot.hpp"
#include "support/capture.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Names = std::set<std::string>;

namespace {

const std::string kOld = "the old snapshot\n";

// The file's text; a long one cut short, so that a failure stays readable.
std::string textOf(const fs::path& file) {
  auto text = snapshot::ReadFile(file);
  if (!text) return "(" + text.error().Text() + ")";
  if (text->size() > 100) return text->substr(0, 40) + "... (" + std::to_string(text->size()) + " bytes)";
  return *text;
}

ino_t inodeOf(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

Result<> anyText(std::string_view) { return {}; }

// A snapshot already on disk, with a second name that holds on to its inode.
struct OldSnapshot {
  TempDir dir{"snapshot-durability-"};
  fs::path file = dir / "s.save";
  fs::path held = dir / "held";
  ino_t inode = 0;

  OldSnapshot() {
    std::ofstream(file, std::ios::binary) << kOld;
    fs::create_hard_link(file, held);
    inode = inodeOf(file);
  }
  Names names() const {
    Names out;
    for (const auto& entry : fs::directory_iterator(dir.Path())) out.insert(entry.path().filename());
    return out;
  }
};

// Writes past limit bytes fail with EFBIG, as they would on a full disk
// (SIGXFSZ, which would end the process, ignored meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    const rlimit lowered{limit, saved_.rlim_max};
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
    handler_ = std::signal(SIGXFSZ, SIG_IGN);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*handler_)(int) = SIG_DFL;
};

TEST(SnapshotDurability, TheNewTextIsANewFileRenamedOverTheOld) {
  const OldSnapshot old;
  const std::string text = "the new snapshot\n";
  {
    snapshot::Writer writer({"test save", [&] { return Result<std::string>(text); }, anyText}, old.file,
                            {.delay = 0ms});
    ASSERT_TRUE(Eventually([&] { return writer.Written() == 1; }, 10s, 2ms));
  }
  EXPECT_EQ(textOf(old.file), text);
  EXPECT_EQ(textOf(old.held), kOld) << "the old file was written in place";
  EXPECT_NE(inodeOf(old.file), old.inode);
  EXPECT_EQ(old.names(), (Names{"s.save", "held"})) << "a temporary file was left behind";
}

TEST(SnapshotDurability, AFailedWriteLeavesTheOldFileAsItWasAndNothingBeside) {
  struct Case {
    std::string name;
    std::function<Result<std::string>()> save;
    std::function<Result<>(std::string_view)> check;
    rlim_t sizeLimit;  // 0: none
  };
  const std::string big(256 << 10, 'x');
  const Case cases[] = {
      {"the save fails", [] { return Result<std::string>(Failure("no tool")); }, anyText, 0},
      {"the save's text is refused", [] { return Result<std::string>("garbage\n"); },
       [](std::string_view) -> Result<> { return Failure("not a snapshot"); }, 0},
      {"the disk refuses the text part-way", [&] { return Result<std::string>(big); }, anyText, 64 << 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OldSnapshot old;
    const CapturedFd err(2);
    {
      std::optional<FileSizeLimit> limit;
      if (c.sizeLimit != 0) limit.emplace(c.sizeLimit);
      snapshot::Writer writer({"test save", c.save, c.check}, old.file, {.delay = 0ms, .retry = 1h});
      ASSERT_TRUE(Eventually([&] { return writer.Failed() == 1; }, 10s, 2ms));
    }
    EXPECT_EQ(textOf(old.file), kOld);
    EXPECT_EQ(inodeOf(old.file), old.inode);
    EXPECT_EQ(old.names(), (Names{"s.save", "held"})) << "a temporary file was left behind";
    EXPECT_THAT(err.Text(), HasSubstr("WARN: snapshot " + old.file.string() + " not written: "));
  }
}

}  // namespace
