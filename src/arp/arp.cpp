#include "arp/arp.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

const Error ArpEntryNotFound("arp entry not found");

namespace {

// Longest line accepted, its line break included; a longer one ends the table.
constexpr std::size_t maxLineBytes = 65536;

// Lines of a file read through one buffer of maxLineBytes. A line longer than
// the buffer, or a read error, ends the lines as if the file ended there.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd), buf_(std::make_unique_for_overwrite<char[]>(maxLineBytes)) {}

  // The next line without its "\n" (and without one "\r" before it), valid
  // until the following call; none when no further line can be read.
  std::optional<std::string_view> Next() {
    for (;;) {
      const char* begin = buf_.get() + start_;
      if (const void* nl = std::memchr(begin, '\n', end_ - start_)) {
        std::size_t len = static_cast<std::size_t>(static_cast<const char*>(nl) - begin);
        start_ += len + 1;
        if (len > 0 && begin[len - 1] == '\r') --len;
        return std::string_view(begin, len);
      }
      if (eof_) {
        if (start_ == end_) return std::nullopt;
        std::size_t len = end_ - start_;
        start_ = end_;
        return std::string_view(begin, len);
      }
      if (!fill()) return std::nullopt;
    }
  }

 private:
  // Moves the partial line to the front and reads more after it.
  bool fill() {
    if (start_ > 0) {
      std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == maxLineBytes) return false;  // a line without its end fills the buffer
    for (;;) {
      ssize_t got = ::read(fd_, buf_.get() + end_, maxLineBytes - end_);
      if (got > 0) {
        end_ += static_cast<std::size_t>(got);
        return true;
      }
      if (got == 0) {
        eof_ = true;
        return true;
      }
      if (errno != EINTR) return false;
    }
  }

  int fd_;
  std::unique_ptr<char[]> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n'; }

// Cuts the next field off the front of rest; empty when none is left.
std::string_view nextField(std::string_view& rest) {
  std::size_t i = 0;
  while (i < rest.size() && isBlank(rest[i])) ++i;
  std::size_t j = i;
  while (j < rest.size() && !isBlank(rest[j])) ++j;
  std::string_view field = rest.substr(i, j - i);
  rest.remove_prefix(j);
  return field;
}

}  // namespace

Result<std::string> lookupArpEntry(const char* path, const std::string& ip) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failure(Error::FromErrno(std::string("open ") + path, errno));
  LoudIgnoreOnExit closeTable([fd, path]() -> Result<> {
    if (::close(fd) != 0) return Failure(Error::FromErrno(std::string("close ") + path, errno));
    return {};
  });

  LineReader lines(fd);
  if (!lines.Next()) return Failure(ArpEntryNotFound);  // the header, never compared
  while (const auto line = lines.Next()) {
    std::string_view rest = *line;
    if (nextField(rest) != ip) continue;
    std::string_view field;
    for (std::size_t i = f_IPAddr + 1; i <= f_HWAddr; ++i) field = nextField(rest);
    if (field.empty()) continue;  // too few fields to hold an address
    return std::string(field);
  }
  return Failure(ArpEntryNotFound);
}

Result<std::string> GetArpEntry(const std::string& ip) { return lookupArpEntry(arpTablePath, ip); }
