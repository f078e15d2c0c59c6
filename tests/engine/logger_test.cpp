// The access logger: two records per request in the right order, the noted
// errors below each, and colours only on a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "support.hpp"
#include "support/table.hpp"

namespace {

using namespace enginetest;

// Sends requests through a listening server and checks what the engine's loggers write to standard
// output. Both tests redirect the output before they build the engine, because the loggers decide
// about colours at that moment. The first test splits the captured text into lines, dropping a
// last piece without a newline. The second runs a table of outputs and TERM values, with helper
// objects that put both back when they go out of scope.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t lf = text.find('\n'); lf != std::string::npos; lf = text.find('\n', start)) {
    out.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return out;
}

// Both records leave in one piece when the request ends, after the output
// of every layer, so another request's records never fall between them.
TEST(AccessLog, BothRecordsAgreeAndLeaveTogetherAtTheEnd) {
  CapturedFd out(STDOUT_FILENO);
  engine::Engine e;  // logger 1, recovery 2
  e.Use([](engine::Context& c) {
    c.Next();
    WriteOut("between\n");  // after the inner logger, before the outer one
  });
  e.Use(engine::Logger());
  e.GET("/allowed-ip/", [](engine::Context& c) {
    c.NoteError(Error("first problem"));
    c.NoteError(Error("second problem"));
    c.Data(200, "text/plain", "ok");
  });
  TestServer server(e);
  ASSERT_TRUE(Exchange(server.Port(), "GET /allowed-ip/?a=1 HTTP/1.1\r\nHost: a\r\n\r\n"));
  // Each record ends with this line, so the output is complete only after its second appearance.
  // The reply alone doesn't prove that the records are written.
  ASSERT_TRUE(out.WaitFor("second problem\n", 2));
  const std::vector<std::string> got = lines(out.Text());
  // One line from the middleware plus two records of three lines, 1 + 2 * 3 = 7, so the records
  // start at indexes 1 and 4.
  ASSERT_EQ(got.size(), 7u) << out.Text();
  EXPECT_EQ(got[0], "between");
  for (std::size_t record : {1u, 4u}) {
    EXPECT_NE(got[record].find("| 200 |"), std::string::npos) << got[record];
    EXPECT_NE(got[record].find("|       127.0.0.1 | GET      \"/allowed-ip/?a=1\""), std::string::npos)
        << got[record];
    EXPECT_EQ(got[record + 1], "Error #01: first problem");
    EXPECT_EQ(got[record + 2], "Error #02: second problem");
  }
}

enum class Sink { Pty, Pipe };

struct ColourCase {
  const char* name;
  Sink sink;
  const char* term;  // nullptr: unset
  bool colours;
};
PRINT_TABLE_ROW_AS(ColourCase, name)

class ColourTest : public ::testing::TestWithParam<ColourCase> {};

// Restores TERM as it was.
class TermSetting {
 public:
  explicit TermSetting(const char* value) {
    // Copied, because setenv may overwrite or free what getenv returned. An empty optional means
    // TERM was unset, which is not the same as set to nothing.
    if (const char* old = std::getenv("TERM")) old_ = old;
    if (value != nullptr) {
      ::setenv("TERM", value, 1);
    } else {
      ::unsetenv("TERM");
    }
  }
  ~TermSetting() {
    if (old_) {
      ::setenv("TERM", old_->c_str(), 1);
    } else {
      ::unsetenv("TERM");
    }
  }

 private:
  std::optional<std::string> old_;
};

// Standard output into a pipe for the object's life.
class PipeStdout {
 public:
  PipeStdout() {
    // Text buffered earlier must reach the old output before descriptor 1 changes.
    std::fflush(nullptr);
    ::pipe2(ends_, O_CLOEXEC);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(ends_[1], STDOUT_FILENO);
  }
  ~PipeStdout() {
    std::fflush(nullptr);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(ends_[0]);
    ::close(ends_[1]);
  }
  std::string ReadUntil(std::string_view needle) {
    // At most 500 waits of 10 ms, about 5 s of silence. This object keeps a write end open, so a
    // read on the empty pipe would block without the poll. The text comes back even if the needle
    // never arrived, so the caller must check.
    for (int i = 0; i < 500 && text_.find(needle) == std::string::npos; ++i) {
      pollfd p{ends_[0], POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(ends_[0], chunk, sizeof chunk);
      if (n > 0) text_.append(chunk, static_cast<std::size_t>(n));
    }
    return text_;
  }

 private:
  int ends_[2] = {-1, -1};
  int saved_ = -1;
  std::string text_;
};

TEST_P(ColourTest, ColoursOnlyOnATerminalThatIsNotDumb) {
  const ColourCase& tc = GetParam();
  TermSetting term(tc.term);
  std::optional<PtyStdout> pty;
  std::optional<PipeStdout> pipe;
  if (tc.sink == Sink::Pty) {
    pty.emplace();
  } else {
    pipe.emplace();
  }
  std::string text;
  {
    engine::Engine e;  // the loggers decide now
    e.GET("/x", [](engine::Context& c) { c.Data(200, "text/plain", "x"); });
    TestServer server(e);
    ASSERT_TRUE(Exchange(server.Port(), "GET /x HTTP/1.1\r\nHost: a\r\n\r\n"));
    text = pty ? pty->ReadUntil("\"/x\"\n") : pipe->ReadUntil("\"/x\"\n");
  }
  // Without this check, missing output would pass as uncoloured in the rows that expect no
  // colours.
  ASSERT_NE(text.find("\"/x\"\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\x1b[97;42m 200 \x1b[0m") != std::string::npos, tc.colours) << text;
  EXPECT_EQ(text.find("\x1b[97;44m GET     \x1b[0m") != std::string::npos, tc.colours) << text;
  EXPECT_EQ(text.find('\x1b') == std::string::npos, !tc.colours) << text;
}

// An unset TERM still gives colours on a terminal. The value dumb turns them off, and a pipe gets
// none even with xterm.
INSTANTIATE_TEST_SUITE_P(Outputs, ColourTest,
                         ::testing::Values(ColourCase{"Terminal", Sink::Pty, "xterm", true},
                                           ColourCase{"TerminalWithoutTerm", Sink::Pty, nullptr, true},
                                           ColourCase{"DumbTerminal", Sink::Pty, "dumb", false},
                                           ColourCase{"Pipe", Sink::Pipe, "xterm", false}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
