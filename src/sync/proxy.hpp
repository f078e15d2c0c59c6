// The proxy choice of the sync request: which proxy, if any, a request to a
// given target goes through, from the conventional environment variables.
//
//   HTTP_PROXY=http://proxy:3128 NO_PROXY=.internal
//   websync::proxyForTarget("http", "webapp.example", "80")  == "http://proxy:3128"
//   websync::proxyForTarget("http", "api.internal", "80")    == ""  (direct)
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace websync {

// The proxy URL that a request to scheme://host:port goes through, chosen
// from HTTP_PROXY / HTTPS_PROXY / NO_PROXY (upper case first, then lower
// case); empty means direct. "localhost" and loopback addresses are always
// direct. The transfer asks it for every request of the exchange.
std::string proxyForTarget(std::string_view scheme, std::string_view host, std::string_view port);

// The value of the first of the variables that is set and not empty; empty
// when none is.
std::string firstEnv(std::initializer_list<const char*> names);

}  // namespace websync
