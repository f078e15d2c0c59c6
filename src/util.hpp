// Shared basics: the error value, whole-line output, the ignored-error report
// and the random names of temporary sets.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

// An error is a text that can also be recognised by identity: copies of one
// shared value (such as ArpEntryNotFound) compare equal with Is(), while two
// errors made separately never do, whatever their texts. An error that came
// from a system call keeps its errno, so callers decide by the number, never
// by searching the text.
class Error {
 public:
  explicit Error(std::string text, int err = 0)
      : text_(std::make_shared<const std::string>(std::move(text))), errno_(err) {}

  const std::string& Text() const { return *text_; }
  bool Is(const Error& other) const { return text_ == other.text_; }
  // The errno it came from; 0 when it did not come from a system call.
  int Errno() const { return errno_; }

  // "<what>: <strerror(err)>", the usual wording of a failed system call.
  static Error FromErrno(std::string_view what, int err);

 private:
  std::shared_ptr<const std::string> text_;
  int errno_ = 0;
};

// A value or an error; Result<> is "an error or none".
template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Failure(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> Failure(Error error) { return std::unexpected<Error>(std::move(error)); }

// Owns one file descriptor: closed when replaced or at the end of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Close(); }

  int Get() const { return fd_; }
  bool Open() const { return fd_ >= 0; }
  void Close() { Reset(-1); }
  void Reset(int fd);
  // Gives up ownership, for a caller that closes it and checks the result.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Writes the whole text to the descriptor under the process's one output
// lock: a short write is continued, an interrupted or would-block one tried
// again, and no other thread's text comes in between, at any length (a pipe
// keeps one write(2) whole only up to 4,096 bytes). One lock for both
// streams, as 2>&1 and the journal make them one.
void WriteAll(int fd, std::string_view text);
inline void WriteOut(std::string_view text) { WriteAll(1, text); }
inline void WriteErr(std::string_view text) { WriteAll(2, text); }

// Everything left to read from the descriptor, EINTR retried; a failed read
// is what's error, with its errno.
[[nodiscard]] Result<std::string> ReadAll(int fd, std::string_view what);

// Opens the null device on each of descriptors 0, 1 and 2 that is closed, so
// that lines meant for a closed output go nowhere instead of into whatever
// the process opens next.
void HoldStandardStreams();

// The ignored-error report: given an error, writes "\nIGNORED ERROR: <text>\n"
// to standard error in one write; given none, does nothing.
void loudIgnore(const Result<>& result);

// Runs the step at once and hands its result to loudIgnore.
void loudIgnoreFn(const std::function<Result<>()>& step);

// Runs a clean-up step through loudIgnoreFn on every way out of a scope,
// an exception included; the step's failure never changes the outcome.
class LoudIgnoreOnExit {
 public:
  explicit LoudIgnoreOnExit(std::function<Result<>()> step) : step_(std::move(step)) {}
  LoudIgnoreOnExit(const LoudIgnoreOnExit&) = delete;
  LoudIgnoreOnExit& operator=(const LoudIgnoreOnExit&) = delete;
  ~LoudIgnoreOnExit();

 private:
  std::function<Result<>()> step_;
};

// How many different texts there are among the items: a replace's lines
// counted against a set's capacity, or for its member gauge. An open table
// over the items themselves (no allocation per item): 65,536 lines in a few
// milliseconds, where a std::unordered_set took several times as long.
std::size_t CountDistinct(std::span<const std::string_view> items);

// n letters drawn uniformly from a-z and A-Z by the process-wide generator,
// which is seeded unpredictably; safe to call from any thread.
std::string RandStringBytes(std::size_t n);
