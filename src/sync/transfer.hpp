// One HTTP request of the sync exchange on the wire, through libcurl: the
// proxy of its target, the trusted certificate authorities, the time limits,
// and only the final answer's status and Location read back.
//
//   auto answer = websync::sendRequest("POST", *target, &key);
//   if (answer && answer->location) ... follow it ...
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sync/url.hpp"
#include "util.hpp"

namespace websync {

// The final answer to one request; its body is never read.
struct Answer {
  long status;
  std::optional<std::string> location;
};

// Sends one request without a body and returns its final answer, or the
// exchange's error. `key` is null when the key must not go out.
[[nodiscard]] Result<Answer> sendRequest(std::string_view method, const Target& target,
                                         const std::string* key);

// None when libcurl's process-wide set-up, done once before main, succeeded.
[[nodiscard]] Result<> httpClientReady();

// The failure of an exchange names the request: Post "<URL>": <cause>, the
// URL with any password masked; `err` is the cause's errno, if it has one.
std::unexpected<Error> exchangeFailure(std::string_view method, std::string_view url, std::string_view cause,
                                       int err = 0);

}  // namespace websync
