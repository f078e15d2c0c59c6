#include "sets/packed.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <arpa/inet.h>

namespace sets {
namespace {

// The distinct n-byte keys among those end to end, by sort and unique on a
// copy made of arrays (the byte buffer can't be viewed as one).
template <std::size_t N>
std::size_t countDistinct(std::span<const std::uint8_t> bytes) {
  std::vector<std::array<std::uint8_t, N>> keys(bytes.size() / N);
  if (!keys.empty()) std::memcpy(keys.data(), bytes.data(), keys.size() * N);
  std::sort(keys.begin(), keys.end());
  return static_cast<std::size_t>(std::unique(keys.begin(), keys.end()) - keys.begin());
}

}  // namespace

bool PackedAddresses::PushText(std::string_view text) {
  char buffer[INET6_ADDRSTRLEN];
  if (text.size() >= sizeof buffer) return false;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  std::array<std::uint8_t, 16> key{};
  if (::inet_pton(family_ == IpFamily::V4 ? AF_INET : AF_INET6, buffer, key.data()) != 1) return false;
  Push(std::span(key.data(), KeyLen()));
  return true;
}

std::size_t PackedAddresses::CountDistinct() const {
  return family_ == IpFamily::V4 ? countDistinct<4>(bytes_) : countDistinct<16>(bytes_);
}

void PackedAddresses::AppendText(std::string& out, std::size_t i) const {
  const auto key = At(i);
  if (family_ == IpFamily::V4) {
    // By hand: the library's goes through a formatted print, several times
    // the cost, which a listing of a million pays a million times.
    char buffer[16];
    char* p = buffer;
    for (std::size_t b = 0; b < 4; ++b) {
      const unsigned v = key[b];
      if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
      if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
      *p++ = static_cast<char>('0' + v % 10);
      if (b < 3) *p++ = '.';
    }
    out.append(buffer, p);
    return;
  }
  char buffer[INET6_ADDRSTRLEN];
  ::inet_ntop(AF_INET6, key.data(), buffer, sizeof buffer);
  out.append(buffer);
}

std::vector<std::string> PackedAddresses::Texts() const {
  std::vector<std::string> texts;
  texts.reserve(Size());
  for (std::size_t i = 0; i < Size(); ++i) texts.push_back(Text(i));
  return texts;
}

}  // namespace sets
