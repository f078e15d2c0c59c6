#include "arp/arp.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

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

namespace {
// The link-layer address of a neighbour message for want, if it is one and
// holds an address.
std::optional<std::string> neighbourAddress(const nlmsghdr* message, const in6_addr& want) {
  if (message->nlmsg_type != RTM_NEWNEIGH || message->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg)))
    return std::nullopt;
  const auto* entry = static_cast<const ndmsg*>(NLMSG_DATA(message));
  if (entry->ndm_family != AF_INET6) return std::nullopt;
  bool forWant = false;
  std::optional<std::string> mac;
  int left = static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg)));
  for (auto* attribute =
           reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(entry) + NLMSG_ALIGN(sizeof(ndmsg)));
       RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
    const auto* data = static_cast<const unsigned char*>(RTA_DATA(attribute));
    const std::size_t size = RTA_PAYLOAD(attribute);
    if (attribute->rta_type == NDA_DST) {
      forWant = size == sizeof want && std::memcmp(data, &want, sizeof want) == 0;
    } else if (attribute->rta_type == NDA_LLADDR && size > 0) {
      std::string text;
      for (std::size_t i = 0; i < size; ++i) text += fmt::format("{}{:02x}", i == 0 ? "" : ":", data[i]);
      mac = std::move(text);
    }
  }
  if (!forWant) return std::nullopt;
  return mac;
}
}  // namespace

Result<std::string> GetNeighbourEntry(const std::string& ip) {
  in6_addr want{};
  if (::inet_pton(AF_INET6, ip.c_str(), &want) != 1) return Failure("not an IPv6 address: " + ip);
  const UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd.Open()) return Failure(Error::FromErrno("socket AF_NETLINK", errno));

  struct {
    nlmsghdr header;
    ndmsg body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETNEIGH;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.ndm_family = AF_INET6;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.Get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) < 0)
    return Failure(Error::FromErrno("RTM_GETNEIGH", errno));

  // The dump arrives in datagrams of several messages each, up to a page or
  // two; a buffer this size never truncates one.
  constexpr std::size_t bufferBytes = 65536;
  const auto storage = std::make_unique_for_overwrite<char[]>(bufferBytes);  // aligned for nlmsghdr
  char* const buffer = storage.get();
  for (;;) {
    const ssize_t got = ::recv(fd.Get(), buffer, bufferBytes, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Failure(Error::FromErrno("RTM_GETNEIGH", errno));
    int left = static_cast<int>(got);
    for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
      if (message->nlmsg_type == NLMSG_DONE) return Failure(ArpEntryNotFound);
      if (message->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
        return Failure(Error::FromErrno("RTM_GETNEIGH", -error->error));
      }
      if (auto mac = neighbourAddress(message, want)) return std::move(*mac);
    }
    if (got == 0) return Failure(ArpEntryNotFound);
  }
}
