#include "engine/limits.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace engine {

Limits DefaultLimits() {
  // Standard streams, the listener, the ARP file's spare and a few tool runs
  // at once (about six descriptors each).
  constexpr rlim_t kReserve = 64;
  Limits limits;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return limits;
  const rlim_t room = files.rlim_cur > kReserve ? (files.rlim_cur - kReserve) / 2 : 1;
  limits.connections = std::clamp<std::size_t>(static_cast<std::size_t>(room), 1, limits.connections);
  limits.untrusted = std::clamp<std::size_t>(limits.connections / 2, 1, limits.untrusted);
  return limits;
}

}  // namespace engine
