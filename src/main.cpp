// The agent's start-up, read top to bottom. It takes no arguments; everything
// comes from the environment. Nothing here runs again once serving begins.
#include <unistd.h>

#include <fmt/format.h>

#include "ipset.hpp"
#include "settings.hpp"
#include "util.hpp"

namespace {
// The fatal stop: the error's text on standard error, status 2, no clean-up.
[[noreturn]] void fatalStop(const Error& error) {
  WriteErr(fmt::format("ERROR: {}\n", error.Text()));
  ::_exit(2);
}
}  // namespace

int main() {
  checkSupport();
  envSetup();

  // Engine and its chain: arrives with the HTTP engine.

  auto prodSet = NewIpSet(ipsetName);
  if (!prodSet) fatalStop(prodSet.error());

  // server record, routes and the sync task: arrive with the API and sync.

  const std::string listenAddr = fmt::format("{}:{}", listenIp, listenPort);
  WriteOut(fmt::format("Agent listening on {}\n", listenAddr));

  // Serving: arrives with the HTTP engine.
  for (;;) ::pause();
}
