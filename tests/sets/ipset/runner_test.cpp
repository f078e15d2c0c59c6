// The runner and every IpSet operation against the scripted fake tool.
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_tool.hpp"
#include "sets/ipset/ipset.hpp"
#include "support/addresses.hpp"
#include "support/table.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

namespace {

// One outcome as text, so a table can state what each operation returns.
std::string outcome(const Result<>& r) { return r ? "ok" : "error: " + r.error().Text(); }
std::string outcome(const Result<bool>& r) {
  return r ? (*r ? "true" : "false") : "error: " + r.error().Text();
}
std::string outcome(const Result<std::vector<std::string>>& r) {
  return r ? fmt::format("[{}]", fmt::join(*r, ",")) : "error: " + r.error().Text();
}
template <class T>
std::string outcome(const Result<std::unique_ptr<T>>& r) {
  return r ? "ok" : "error: " + r.error().Text();
}

// The tool was started and its end collected (whatever that end was).
bool ran(const IpsetRun& r) { return !std::holds_alternative<NeverRan>(r.Outcome); }

void touch(const fs::path& file) { std::ofstream out(file); }

constexpr const char* notFound = "exec: \"ipset\": executable file not found in $PATH";
constexpr const char* relativeRefused =
    "exec: \"ipset\": cannot run executable found relative to current directory";

class IpSetFake : public FakeToolTest {
 protected:
  void SetUp() override {
    FakeToolTest::SetUp();
    auto p = NewIpSet("allowedIps");
    auto t = NewIpSet("tmpSetName");
    ASSERT_TRUE(p && t);
    prod_ = std::move(*p);
    tmp_ = std::move(*t);
    ClearRuns();
  }

  std::unique_ptr<IpSet> prod_;
  std::unique_ptr<IpSet> tmp_;
};

struct OpCase {
  const char* name;
  std::function<std::string(IpSet& prod, IpSet& tmp)> op;
  Args args;            // after "ipset"
  const char* onExit0;  // outcome when the tool succeeds
  const char* onExit1;  // outcome when it exits with status 1
};

const OpCase opCases[] = {
    {"NewIpSet",
     [](IpSet&, IpSet&) { return outcome(NewIpSet("fresh")); },
     {"create", "fresh", "hash:ip", "-exist"},
     "ok",
     "error: exit status 1"},
    {"Create",
     [](IpSet& p, IpSet&) { return outcome(p.Create()); },
     {"create", "allowedIps", "hash:ip", "-exist"},
     "ok",
     "error: exit status 1"},
    {"List",
     [](IpSet& p, IpSet&) { return outcome(p.List()); },
     {"list", "allowedIps", "-output", "xml"},
     "[]",
     "error: exit status 1"},
    {"HasIp",
     [](IpSet& p, IpSet&) { return outcome(p.HasIp("10.0.0.1")); },
     {"test", "allowedIps", "10.0.0.1"},
     "true",
     "false"},
    {"AddIp",
     [](IpSet& p, IpSet&) { return outcome(p.AddIp("10.0.0.2")); },
     {"add", "allowedIps", "10.0.0.2", "-exist"},
     "ok",
     "error: exit status 1"},
    {"RemoveIp",
     [](IpSet& p, IpSet&) { return outcome(p.RemoveIp("10.0.0.3")); },
     {"del", "allowedIps", "10.0.0.3", "-exist"},
     "ok",
     "error: exit status 1"},
    {"Swap",
     [](IpSet& p, IpSet& t) { return outcome(p.Swap(t)); },
     {"swap", "tmpSetName", "allowedIps"},
     "ok",
     "error: exit status 1"},
    {"Destroy",
     [](IpSet&, IpSet& t) { return outcome(t.Destroy()); },
     {"destroy", "tmpSetName"},
     "ok",
     "error: exit status 1"},
};

TEST_F(IpSetFake, EveryOperationRunsItsExactArgumentsAndReportsTheToolsEnd) {
  for (const char* exit : {"0", "1"}) {
    SetFake("FAKE_IPSET_EXIT", exit);
    for (const auto& c : opCases) {
      SCOPED_TRACE(fmt::format("{} with exit {}", c.name, exit));
      ClearRuns();
      EXPECT_EQ(c.op(*prod_, *tmp_), exit[0] == '0' ? c.onExit0 : c.onExit1);
      EXPECT_EQ(Runs(), std::vector<Args>{c.args});
    }
  }
}

TEST_F(IpSetFake, TemporarySetsGetFreshRandomNames) {
  auto a = NewTemporaryIpSet();
  auto b = NewTemporaryIpSet();
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->Name(), (*b)->Name());
  EXPECT_EQ(Runs(), (std::vector<Args>{{"create", (*a)->Name(), "hash:ip", "-exist"},
                                       {"create", (*b)->Name(), "hash:ip", "-exist"}}));

  SetFake("FAKE_IPSET_EXIT", "1");
  auto failed = NewTemporaryIpSet();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "exit status 1");
}

TEST_F(FakeToolTest, ArgumentsArriveWholeWithoutAShell) {
  const Args args = {"list", "a b", "'q'", "\"dq\"", "$HOME", "*", "", "x;echo y", "\xc3\xbc", "-exist"};
  IpsetRun run = runIpsetCommand(args);
  ASSERT_TRUE(run.Err()) << run.Err().error().Text();
  EXPECT_EQ(Runs(), std::vector<Args>{args});
}

TEST_F(FakeToolTest, OutputsAreCollectedAndStdoutDroppedOnFailure) {
  fs::path listing = dir_ / "listing";
  std::ofstream(listing) << "line one\nline two\n";
  SetFake("FAKE_IPSET_LIST_FILE", listing.string());
  SetFake("FAKE_IPSET_STDERR", "a warning");

  IpsetRun ok = runIpsetCommand({"list"});
  EXPECT_TRUE(ok.Err());
  EXPECT_TRUE(ran(ok));
  EXPECT_EQ(ok.Stdout, "line one\nline two\n");
  EXPECT_EQ(ok.Stderr, "a warning");

  SetFake("FAKE_IPSET_EXIT", "3");
  IpsetRun failed = runIpsetCommand({"list"});
  ASSERT_FALSE(failed.Err());
  EXPECT_EQ(failed.Err().error().Text(), "exit status 3");
  EXPECT_TRUE(ran(failed));
  EXPECT_EQ(failed.Stdout, "");
  EXPECT_EQ(failed.Stderr, "a warning");
}

TEST_F(IpSetFake, ToolKilledBySignal) {
  const struct {
    const char* signal;
    const char* text;
  } cases[] = {{"KILL", "signal: killed"}, {"TERM", "signal: terminated"}, {"HUP", "signal: hangup"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    SetFake("FAKE_IPSET_SIGNAL", c.signal);
    IpsetRun run = runIpsetCommand({"add", "s", "1.2.3.4"});
    EXPECT_EQ(outcome(run.Err()), std::string("error: ") + c.text);
    EXPECT_TRUE(ran(run));
    EXPECT_EQ(outcome(prod_->AddIp("1.2.3.4")), std::string("error: ") + c.text);
    EXPECT_EQ(outcome(prod_->HasIp("1.2.3.4")), "false") << "a tool that ended is an answer";
  }
}

TEST_F(IpSetFake, ToolMissingFromPath) {
  fs::create_directories(dir_ / "empty");
  fs::create_directories(dir_ / "dironly" / "ipset");  // a directory is no tool
  fs::create_directories(dir_ / "noexec");
  std::ofstream(dir_ / "noexec" / "ipset") << "#!/bin/sh\n";
  fs::permissions(dir_ / "noexec" / "ipset", fs::perms(0644));
  SetEnv("PATH", fmt::format("{0}/empty:{0}/dironly:{0}/noexec:/nonexistent", dir_.string()));

  IpsetRun run = runIpsetCommand({"list"});
  EXPECT_EQ(outcome(run.Err()), std::string("error: ") + notFound);
  EXPECT_FALSE(ran(run));
  EXPECT_EQ(outcome(prod_->HasIp("10.0.0.1")), std::string("error: ") + notFound)
      << "failing to run the tool is no answer";
  EXPECT_EQ(outcome(prod_->List()), std::string("error: ") + notFound);
  EXPECT_EQ(outcome(NewIpSet("x")), std::string("error: ") + notFound);
  EXPECT_TRUE(Runs().empty());
}

TEST_F(IpSetFake, ToolThatCannotStart) {
  const struct {
    const char* name;
    const char* content;
    const char* reason;
  } cases[] = {
      {"not a program", "\x01\x02 garbage\n", "Exec format error"},
      {"missing interpreter", "#!/nonexistent/sh\n", "No such file or directory"},
  };
  fs::path broken = dir_ / "broken";
  fs::create_directories(broken);
  SetEnv("PATH", broken.string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(broken / "ipset", std::ios::trunc) << c.content;
    fs::permissions(broken / "ipset", fs::perms(0755));
    const std::string want = "error: exec " + (broken / "ipset").string() + ": " + c.reason;
    IpsetRun run = runIpsetCommand({"list"});
    EXPECT_EQ(outcome(run.Err()), want);
    EXPECT_FALSE(ran(run));
    EXPECT_EQ(outcome(prod_->HasIp("10.0.0.1")), want);
  }
}

// Which entry of PATH wins, with a working directory that holds a fake too
// (so empty, "." and relative entries would find one there).
TEST_F(FakeToolTest, PathSearch) {
  fs::path cwd = dir_ / "cwd";
  fs::create_directories(cwd / "bin");
  fs::create_directories(dir_ / "empty");
  InstallFake(cwd);
  InstallFake(cwd / "bin");
  fs::current_path(cwd);
  const std::string abs = bin_.string();
  const std::string empty = (dir_ / "empty").string();

  const struct {
    const char* name;
    std::string path;    // "<unset>" removes PATH
    const char* result;  // "ran", or the error text
  } cases[] = {
      {"unset", "<unset>", notFound},
      {"empty", "", notFound},
      {"absolute", abs, "ran"},
      {"absolute after a directory without it", empty + ":" + abs, "ran"},
      {"leading empty entry", ":" + abs, relativeRefused},
      {"trailing empty entry wins after a miss", empty + ":", relativeRefused},
      {"empty entry between", empty + "::" + abs, relativeRefused},
      {"dot", ".:" + abs, relativeRefused},
      {"relative directory", "bin:" + abs, relativeRefused},
      {"relative entry without the tool is passed over", "nothere:" + abs, "ran"},
      {"absolute before relative", abs + "::.:bin", "ran"},
      {"a colon alone", ":", relativeRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearRuns();
    if (c.path == "<unset>") {
      ::unsetenv("PATH");
    } else {
      SetEnv("PATH", c.path);
    }
    IpsetRun run = runIpsetCommand({"test", "s", "1.2.3.4"});
    if (std::string(c.result) == "ran") {
      EXPECT_TRUE(run.Err()) << run.Err().error().Text();
      EXPECT_EQ(Runs().size(), 1u);
    } else {
      EXPECT_EQ(outcome(run.Err()), std::string("error: ") + c.result);
      EXPECT_FALSE(ran(run));
      EXPECT_TRUE(Runs().empty()) << "nothing may have been started";
    }
  }
}

TEST_F(FakeToolTest, LargeOutputOnBothStreamsAtOnce) {
  constexpr std::size_t mib = 8;
  SetFake("FAKE_IPSET_SPEW", std::to_string(mib));
  IpsetRun run = runIpsetCommand({"add", "s", "1.2.3.4"});
  ASSERT_TRUE(run.Err()) << run.Err().error().Text();
  EXPECT_EQ(run.Stdout.size(), mib << 20);
  EXPECT_EQ(run.Stderr.size(), mib << 20);
  EXPECT_EQ(run.Stdout.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(run.Stderr.find_first_not_of('e'), std::string::npos);
}

TEST_F(FakeToolTest, ChildGetsNullInputAndNoDescriptorOfTheAgent) {
  fs::path fds = dir_ / "fds";
  SetFake("FAKE_IPSET_FDS", fds.string());
  // Descriptors the agent may hold without close-on-exec must stay behind.
  int leaky = ::open((dir_ / "canary").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(leaky, 0);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  IpsetRun run = runIpsetCommand({"list"});
  ::close(leaky);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  ASSERT_TRUE(run.Err()) << run.Err().error().Text();

  std::istringstream lines(ReadFile(fds));
  std::map<int, std::string> open;
  for (std::string line; std::getline(lines, line) && !line.empty();) {
    std::size_t space = line.find(' ');
    open[std::stoi(line.substr(0, space))] = line.substr(space + 1);
  }
  ASSERT_TRUE(open.contains(0) && open.contains(1) && open.contains(2)) << ReadFile(fds);
  EXPECT_EQ(open[0], "/dev/null");
  EXPECT_TRUE(open[1].starts_with("pipe:")) << open[1];
  EXPECT_TRUE(open[2].starts_with("pipe:")) << open[2];
  EXPECT_NE(open[1], open[2]) << "stdout and stderr are collected apart";
  for (const auto& [fd, target] : open) {
    // bash keeps the script it runs open on a high descriptor of its own
    if (fd > 2) {
      EXPECT_EQ(target, (bin_ / "ipset").string()) << "descriptor " << fd << " leaked";
    }
  }
}

// The agent may run with standard streams closed; its pipes then take those
// numbers, and the child must still get input, output and error right, none
// placed over another and none closed by its exec.
TEST_F(FakeToolTest, AgentWithStandardStreamsClosed) {
  const struct {
    const char* name;
    std::vector<int> closed;
    std::optional<std::string_view> input;
  } cases[] = {
      {"input closed, the run's input through a pipe", {0}, "add s 10.0.0.1\n"},
      {"input and error closed, null input", {0, 2}, std::nullopt},
      {"all three closed, the run's input through a pipe", {0, 1, 2}, "add s 10.0.0.2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path in = dir_ / fmt::format("stdin{}", c.closed.size());
    SetFake("FAKE_IPSET_STDIN", in.string());
    SetFake("FAKE_IPSET_STDERR", "said on stderr");
    SetFake("FAKE_IPSET_LIST_FILE", (dir_ / "listing").string());
    std::ofstream(dir_ / "listing") << "said on stdout";
    std::map<int, int> saved;
    for (int fd : c.closed) {
      saved[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
      ASSERT_GE(saved[fd], 0);
      ::close(fd);
    }
    RunOptions options;
    options.Input = c.input;
    IpsetRun run = runIpsetCommand({"list"}, options);
    for (auto [fd, copy] : saved) {
      ::dup2(copy, fd);
      ::close(copy);
    }
    ASSERT_TRUE(run.Err()) << run.Err().error().Text();
    EXPECT_EQ(run.Stdout, "said on stdout");
    EXPECT_EQ(ReadFile(in), c.input.value_or(""));
    EXPECT_EQ(run.Stderr, "said on stderr");
  }
}

// Two runs on one set never overlap, and a swap overlaps no run on either
// of its sets; runs on different sets go on side by side. A run is kept
// going (the fake waits for a release file) while the other operation is
// tried.
struct OverlapCase {
  const char* name;
  const char* holdSubcommand;
  std::function<Result<>(IpSet& prod, IpSet& tmp)> hold;
  const char* tryCommand;
  std::function<Result<>(IpSet& prod, IpSet& tmp)> attempt;
  bool waits;
};

Result<> listOf(IpSet& s) {
  auto r = s.List();
  return r ? Result<>() : Failure(r.error());
}
Result<> hasOf(IpSet& s) {
  auto r = s.HasIp("10.0.0.1");
  return r ? Result<>() : Failure(r.error());
}

const OverlapCase overlapCases[] = {
    {"an add after a list of the same set", "list", [](IpSet& p, IpSet&) { return listOf(p); }, "add",
     [](IpSet& p, IpSet&) { return p.AddIp("10.0.0.1"); }, true},
    {"a removal after a list", "list", [](IpSet& p, IpSet&) { return listOf(p); }, "del",
     [](IpSet& p, IpSet&) { return p.RemoveIp("10.0.0.1"); }, true},
    {"a test after a list", "list", [](IpSet& p, IpSet&) { return listOf(p); }, "test",
     [](IpSet& p, IpSet&) { return hasOf(p); }, true},
    {"a list after an add", "add", [](IpSet& p, IpSet&) { return p.AddIp("10.0.0.1"); }, "list",
     [](IpSet& p, IpSet&) { return listOf(p); }, true},
    {"a swap after a list of its own set", "list", [](IpSet& p, IpSet&) { return listOf(p); }, "swap",
     [](IpSet& p, IpSet& t) { return p.Swap(t); }, true},
    {"a swap after an add to the other set", "add", [](IpSet&, IpSet& t) { return t.AddIp("10.0.0.1"); },
     "swap", [](IpSet& p, IpSet& t) { return p.Swap(t); }, true},
    {"another set's runs go on", "list", [](IpSet& p, IpSet&) { return listOf(p); }, "add",
     [](IpSet&, IpSet& t) { return t.AddIp("10.0.0.1"); }, false},
};

TEST_F(IpSetFake, RunsOnOneSetNeverOverlap) {
  for (const auto& c : overlapCases) {
    SCOPED_TRACE(c.name);
    ClearRuns();
    fs::path release = dir_ / "release";
    fs::remove(release);
    SetFake("FAKE_IPSET_HOLD_ON", c.holdSubcommand);
    SetFake("FAKE_IPSET_HOLD_UNTIL", release.string());

    std::future<Result<>> holder, attempt;
    struct Release {  // lets the held run end on every way out of this case
      fs::path file;
      ~Release() { touch(file); }
    } releaseOnExit{release};
    holder = std::async(std::launch::async, [&] { return c.hold(*prod_, *tmp_); });
    ASSERT_TRUE(WaitForRun(c.holdSubcommand, 10s));
    attempt = std::async(std::launch::async, [&] { return c.attempt(*prod_, *tmp_); });

    if (c.waits) {
      EXPECT_EQ(attempt.wait_for(300ms), std::future_status::timeout);
      EXPECT_FALSE(WaitForRun(c.tryCommand, 0ms)) << "ran while the other run went on";
      touch(release);
      ASSERT_EQ(attempt.wait_for(20s), std::future_status::ready);
    } else {
      ASSERT_EQ(attempt.wait_for(20s), std::future_status::ready) << "waited for a run on another set";
      EXPECT_EQ(holder.wait_for(0ms), std::future_status::timeout);
      touch(release);
    }
    EXPECT_TRUE(attempt.get());
    EXPECT_TRUE(holder.get());
  }
}

}  // namespace

namespace {

// The bulk fill: one "restore -exist" run whose input holds one add per line.
TEST_F(IpSetFake, RestoreIpsFeedsOneAddPerAddress) {
  const auto input = dir_ / "stdin";
  SetFake("FAKE_IPSET_STDIN", input.string());
  const std::vector<std::string_view> ips{"10.0.0.1", "10.0.0.2", "10.0.0.1"};
  EXPECT_EQ(outcome(tmp_->RestoreIps(AsAddresses(ips))), "ok");
  EXPECT_EQ(Runs(), (std::vector<Args>{{"restore", "-exist"}}));
  EXPECT_EQ(ReadFile(input), "add tmpSetName 10.0.0.1\nadd tmpSetName 10.0.0.2\nadd tmpSetName 10.0.0.1\n");
}

// Text that would start a second command line never reaches the tool.
TEST_F(IpSetFake, RestoreIpsRefusesWhiteSpace) {
  for (std::string_view bad : {"10.0.0.1\ndestroy allowedIps", "10.0.0.1 x", "10.0.0.1\t"}) {
    const std::vector<std::string_view> ips{"10.0.0.2", bad};
    EXPECT_FALSE(tmp_->RestoreIps(AsAddresses(ips))) << bad;
  }
  EXPECT_TRUE(Runs().empty());
}

// From packed addresses, the script is written into the tool's input piece
// by piece as it reads: whole and in order across the pieces' seams, one add
// line per address; and a tool that reads nothing still gives its outcome.
TEST_F(IpSetFake, RestoreIpsStreamsPackedAddresses) {
  const auto input = dir_ / "stdin";
  SetFake("FAKE_IPSET_STDIN", input.string());
  for (const int count : {0, 3, 20'000}) {
    SCOPED_TRACE(count);
    std::filesystem::remove(input);
    ClearRuns();
    sets::PackedAddresses ips(IpFamily::V4);
    std::string want;
    for (int i = 0; i < count; ++i) {
      const std::string text = fmt::format("10.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255);
      ASSERT_TRUE(ips.PushText(text));
      want += "add tmpSetName " + text + "\n";
    }
    EXPECT_EQ(outcome(tmp_->RestoreIps(ips)), "ok");
    EXPECT_EQ(Runs(), (std::vector<Args>{{"restore", "-exist"}}));
    EXPECT_EQ(ReadFile(input), want);
  }
  SetFake("FAKE_IPSET_EXIT", "1");
  sets::PackedAddresses many(IpFamily::V4);
  for (int i = 0; i < 65536; ++i) ASSERT_TRUE(many.PushText(fmt::format("10.0.{}.{}", i >> 8, i & 255)));
  EXPECT_EQ(outcome(tmp_->RestoreIps(many)), "error: exit status 1");
}

// The listing of several sets, packed: each member in the family's bytes,
// in the listing's order; a member that is no address of the set's family
// fails the whole listing rather than reaching a reply.
TEST_F(IpSetFake, ListAllPacksTheMembers) {
  const auto listing = dir_ / "listing";
  SetFake("FAKE_IPSET_LIST_FILE", listing.string());
  auto xml = [](const std::string& members) {
    return "<ipsets><ipset name=\"x\"><members>" + members + "</members></ipset></ipsets>";
  };
  IpSet* const both[] = {prod_.get(), tmp_.get()};
  std::ofstream(listing) << xml("<member><elem>10.0.0.2</elem></member><member><elem>10.0.0.1</elem></member>");
  auto listed = IpSet::ListAll(both);
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->size(), 2u);
  for (const auto& set : *listed) EXPECT_EQ(set.Texts(), (std::vector<std::string>{"10.0.0.2", "10.0.0.1"}));

  for (const std::string bad : {"2001:db8::1", "10.0.0.1 x", ""}) {
    std::ofstream(listing) << xml("<member><elem>10.0.0.1</elem></member><member><elem>" + bad + "</elem></member>");
    auto refused = IpSet::ListAll(both);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().Text(), "ipset list allowedIps: member " + bad + " is no inet address");
  }
}

// A tool that fails without reading a large input: its exit status is the
// outcome; the agent neither hangs on the full pipe nor dies of SIGPIPE.
TEST_F(IpSetFake, RestoreIpsWithAToolThatReadsNothing) {
  SetFake("FAKE_IPSET_EXIT", "1");
  std::vector<std::string> many;
  for (int i = 0; i < 65536; ++i)
    many.push_back(fmt::format("10.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255));
  std::vector<std::string_view> views(many.begin(), many.end());
  EXPECT_EQ(outcome(tmp_->RestoreIps(AsAddresses(views))), "error: exit status 1");
}

}  // namespace

namespace {

// A run that outlives its limit: killed, reported as a run ended by SIGKILL,
// no answer even from HasIp, and the handle's lock free for the next run,
// whether or not the tool still holds its output pipes.
struct LimitCase {
  const char* name;
  const char* hangOn;
  bool detached;  // the tool hands its outputs to /dev/null first
  std::function<std::string(IpSet& set)> op;
};

const LimitCase limitCases[] = {
    {"test", "test", false, [](IpSet& s) { return outcome(s.HasIp("10.0.0.1")); }},
    {"list", "list", false, [](IpSet& s) { return outcome(s.List()); }},
    {"add", "add", false, [](IpSet& s) { return outcome(s.AddIp("10.0.0.1")); }},
    {"restore, whose limit grows with its lines", "restore", false,
     [](IpSet& s) {
       const std::vector<std::string_view> ips{"10.0.0.1", "10.0.0.2"};
       return outcome(s.RestoreIps(AsAddresses(ips)));
     }},
    {"test with its outputs closed", "test", true, [](IpSet& s) { return outcome(s.HasIp("10.0.0.1")); }},
    {"list with its outputs closed", "list", true, [](IpSet& s) { return outcome(s.List()); }},
    {"restore with its outputs closed", "restore", true,
     [](IpSet& s) {
       const std::vector<std::string_view> ips{"10.0.0.1"};
       return outcome(s.RestoreIps(AsAddresses(ips)));
     }},
};

TEST_F(FakeToolTest, RunsOutlivingTheirLimitAreKilled) {
  auto set = NewIpSet("s", {.Single = 200ms, .PerLine = 1ms});
  ASSERT_TRUE(set) << set.error().Text();
  // The lock check goes through a handle with the default limits: a swap
  // takes the other handle's lock too, and a slow start cannot fail it.
  auto other = NewIpSet("t");
  ASSERT_TRUE(other) << other.error().Text();
  SetFake("FAKE_IPSET_HOLD_UNTIL", (dir_ / "never").string());
  for (const auto& c : limitCases) {
    SCOPED_TRACE(c.name);
    SetFake("FAKE_IPSET_HOLD_ON", c.hangOn);
    SetFake("FAKE_IPSET_DETACH", c.detached ? "1" : "0");
    EXPECT_EQ(c.op(**set), "error: signal: killed");
    UnsetFake("FAKE_IPSET_HOLD_ON");
    auto swap = std::async(std::launch::async, [&] { return outcome((*other)->Swap(**set)); });
    ASSERT_EQ(swap.wait_for(20s), std::future_status::ready) << "the lock is still held";
    EXPECT_EQ(swap.get(), "ok");
  }
}

// The values docs/operations.md gives, where the binary takes them from.
TEST_F(FakeToolTest, DefaultToolLimitsAreTheDocumentedOnes) {
  const ToolLimits limits;
  EXPECT_EQ(limits.Single, 10s);
  EXPECT_EQ(limits.PerLine, 200us);
  EXPECT_EQ(limits.ForLines(0), 10s);
  EXPECT_EQ(limits.ForLines(65536), 23107ms) << "65,536 addresses get 23 s";
  EXPECT_EQ(RunOptions{}.Limit, 10s);
  auto set = NewIpSet("s");
  auto temporary = NewTemporaryIpSet();
  ASSERT_TRUE(set && temporary);
  for (const IpSet* s : {set->get(), temporary->get()}) {
    EXPECT_EQ(s->Limits().Single, limits.Single) << s->Name();
    EXPECT_EQ(s->Limits().PerLine, limits.PerLine) << s->Name();
  }
}

// A bulk fill's limit is the single limit plus a term per line: a run far
// longer than the single limit passes when it has lines enough, and is cut
// off with few of them.
TEST_F(FakeToolTest, ARestoresLimitGrowsWithItsLines) {
  auto set = NewIpSet("s", {.Single = 100ms, .PerLine = 2ms});
  ASSERT_TRUE(set) << set.error().Text();
  SetFake("FAKE_IPSET_STDIN", (dir_ / "stdin").string());
  SetFake("FAKE_IPSET_SLEEP", "1");
  std::vector<std::string> many;
  for (int i = 0; i < 5000; ++i) many.push_back(fmt::format("10.0.{}.{}", i >> 8, i & 255));
  const std::vector<std::string_view> all(many.begin(), many.end());
  const struct {
    const char* name;
    std::function<std::string()> op;
    const char* outcome;
  } cases[] = {
      {"one command: the single limit", [&] { return outcome((*set)->AddIp("10.0.0.1")); },
       "error: signal: killed"},
      {"2 lines: 104 ms", [&] { return outcome((*set)->RestoreIps(AsAddresses(std::span(all).first(2)))); },
       "error: signal: killed"},
      {"5,000 lines: 10.1 s", [&] { return outcome((*set)->RestoreIps(AsAddresses(all))); }, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.op(), c.outcome);
  }
}

// Every run is counted once, under its sub-command and the way it ended.
struct CountCase {
  const char* name;
  std::map<std::string, std::string> env;  // PATH "broken": see below
  Args args;
  const char* command;  // the label it is counted under
  const char* outcome;
};
PRINT_TABLE_ROW_AS(CountCase, name)

// The runs counted so far, by "command outcome", and the durations observed
// for each command.
std::map<std::string, std::string> runMetrics() {
  metrics::Writer w;
  WriteIpsetMetrics(w);
  std::map<std::string, std::string> out;
  std::istringstream in(w.Text());
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("agent_ipset_runs_total{") ||
        line.starts_with("agent_ipset_run_duration_seconds_count{"))
      out[line.substr(0, line.rfind(' '))] = line.substr(line.rfind(' ') + 1);
  }
  return out;
}

class RunCounts : public FakeToolTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(RunCounts, CountsTheRunUnderItsCommandAndEnd) {
  const auto& tc = GetParam();
  // "broken": a directory whose ipset is no program.
  fs::create_directories(dir_ / "broken");
  std::ofstream(dir_ / "broken" / "ipset") << "\x01\x02 garbage\n";
  fs::permissions(dir_ / "broken" / "ipset", fs::perms(0755));
  for (const auto& [name, value] : tc.env) {
    if (name.starts_with("FAKE_IPSET_")) {
      SetFake(name, value);
    } else {
      SetEnv(name.c_str(), value == "broken" ? (dir_ / "broken").string() : value);
    }
  }
  auto want = runMetrics();
  const std::string runs =
      fmt::format("agent_ipset_runs_total{{command=\"{}\",outcome=\"{}\"}}", tc.command, tc.outcome);
  const std::string durations =
      fmt::format("agent_ipset_run_duration_seconds_count{{command=\"{}\"}}", tc.command);
  want[runs] = std::to_string(std::stoull(want.at(runs)) + 1);
  want[durations] = std::to_string(want.contains(durations) ? std::stoull(want[durations]) + 1 : 1);

  // Only the row about the limit cuts its run short; the others keep the
  // default, which no slow start reaches.
  RunOptions options;
  if (std::string_view(tc.outcome) == "time_limit") options.Limit = 300ms;
  runIpsetCommand(tc.args, options);
  EXPECT_EQ(runMetrics(), want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunCounts,
    ::testing::Values(
        CountCase{"Succeeded", {}, {"add", "s", "10.0.0.1"}, "add", "ok"},
        CountCase{
            "ExitedWithAStatus", {{"FAKE_IPSET_EXIT", "1"}}, {"del", "s", "10.0.0.1"}, "del", "exit_status"},
        CountCase{
            "EndedBySignal", {{"FAKE_IPSET_SIGNAL", "TERM"}}, {"test", "s", "10.0.0.1"}, "test", "signal"},
        CountCase{"NotOnPath", {{"PATH", "/nonexistent"}}, {"list", "s"}, "list", "not_found"},
        CountCase{"CannotStart", {{"PATH", "broken"}}, {"swap", "a", "b"}, "swap", "not_started"},
        CountCase{"OutlivedItsLimit",
                  {{"FAKE_IPSET_HOLD_ON", "destroy"}, {"FAKE_IPSET_HOLD_UNTIL", "/nonexistent/never"}},
                  {"destroy", "s"},
                  "destroy",
                  "time_limit"},
        CountCase{"UnknownSubcommand", {}, {"flush", "s"}, "other", "ok"}),
    [](const auto& row) { return std::string(row.param.name); });

// The tool's own children die with it, so none keeps the set busy or the
// output pipe open.
TEST_F(FakeToolTest, AKilledRunTakesItsChildrenAlong) {
  const fs::path childPid = dir_ / "child.pid";
  std::ofstream(bin_ / "ipset", std::ios::trunc)
      << "#!/bin/bash\n/bin/sleep 60 &\necho $! >" << childPid.string() << "\nwait\n";
  RunOptions options;
  options.Limit = 200ms;
  IpsetRun run = runIpsetCommand({"add", "s", "10.0.0.1"}, options);
  EXPECT_EQ(outcome(run.Err()), "error: signal: killed");
  EXPECT_FALSE(ran(run)) << "a run cut off gives no answer";

  const std::string pid = ReadFile(childPid);
  ASSERT_FALSE(pid.empty());
  // Killed at once; it may stay a zombie until its new parent reaps it.
  auto alive = [&] {
    std::ifstream stat("/proc/" + std::to_string(std::stoi(pid)) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    return !text.empty() && text.substr(text.rfind(')') + 2, 1) != "Z";
  };
  for (int i = 0; i < 500 && alive(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive()) << "the tool's child outlived the killed run";
}

// Waiters take the lock in the order they arrived: a reader that came after
// one writer runs right after it, before the writers that came later.
TEST(FairMutex, ServesWaitersInArrivalOrder) {
  FairMutex m;
  std::vector<std::string> order;
  std::vector<std::thread> waiters;
  m.lock();  // the first writer's run
  for (const char* who : {"list", "add", "test", "del", "add"}) {
    const std::size_t before = m.Waiting();
    waiters.emplace_back([&m, &order, who] {
      std::lock_guard guard(m);
      order.push_back(who);
    });
    while (m.Waiting() == before) std::this_thread::yield();
  }
  m.unlock();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<std::string>{"list", "add", "test", "del", "add"}));
}

}  // namespace
