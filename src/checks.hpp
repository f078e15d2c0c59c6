// The checks between a caller and the production sets: the API-key layer and
// the reply to an address the agent does not take.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/context.hpp"

// The API-key layer for the key given: empty lets everything through;
// otherwise the first "X-Api-Key" field must equal it byte for byte,
// or the request is answered 401 with an empty body and a warning is printed.
// A request that passes marks its connection trusted, so the cap on
// untrusted connections never closes it.
engine::HandlerFunc RequireApiKey(std::string apiKey);

// A route's warning for a bad address: {0} is the address as received (its
// control characters escaped), {1} the client address.
using BadAddressWarning = fmt::format_string<std::string_view, std::string_view>;

// Answers 400 with an empty body at once, aborts the request and prints the
// route's warning on standard output.
void badAddressReply(engine::Context& c, BadAddressWarning warning, std::string_view address);
