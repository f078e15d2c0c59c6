// The checks a request head must pass before any chain runs, once Beast's
// parser has taken its syntax: pure functions of the head, each giving the
// status to refuse it with, or none when the request may go on.
//
//   if (auto status = engine::detail::refusal(parser.get())) refuse(*status);
//   auto target = engine::detail::splitTarget("GET", "/a?b=1");  // {"/a", "b=1"}
#pragma once

#include <optional>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>

namespace engine::detail {

namespace http = boost::beast::http;

// 400 unless there is one Host field of valid bytes; before HTTP/1.1 there
// may be none.
std::optional<http::status> hostRefusal(const http::request_header<>& head);
// Transfer-Encoding: 400 next to a Content-Length (either framing could be
// the one a proxy in front believed) or unless "chunked" comes once and
// last; 501 for any other coding before it.
std::optional<http::status> framingRefusal(const http::request_header<>& head);
// 417 for any expectation but "100-continue".
std::optional<http::status> expectationRefusal(const http::request_header<>& head);
// The first of the above that refuses the head.
std::optional<http::status> refusal(const http::request_header<>& head);

// The path and raw query of a request target: an origin path, "*", an
// absolute URL, or for CONNECT an authority (no path). None for anything
// else, which is refused with 400.
struct Target {
  std::string_view path;
  std::string_view query;
};
std::optional<Target> splitTarget(std::string_view method, std::string_view target);

}  // namespace engine::detail
