// The ARP table's text form, read from a memory file as the lookup reads
// /proc/net/arp. The first line of the input is the address looked up, the
// rest is the table.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "arp/arp.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t eol = input.find('\n');
  std::string ip(input.substr(0, eol));
  std::string_view table = eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);

  int fd = ::memfd_create("arp", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  std::size_t done = 0;
  while (done < table.size()) {
    ssize_t n = ::write(fd, table.data() + done, table.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  auto entry = lookupArpEntry(path.c_str(), ip);
  if (!entry && !entry.error().Is(ArpEntryNotFound)) std::abort();  // the file is there: found or not found
  if (entry && entry->find('\n') != std::string::npos) std::abort();
  ::close(fd);
  return 0;
}
