/*
 * Decides from a parsed request head alone whether to refuse the request, and with what status.
 * refusal runs the Host, framing and expectation checks in that order, and the first status found
 * wins; splitTarget separately cuts the request target into path and query. The views it returns
 * point into the target passed in, so that text must outlive them.
 */
#include "engine/refusals.hpp"

#include "text/ascii.hpp"

namespace engine::detail {

namespace {

bool validHostByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!$%&'()*+,-.:;=[]_~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

}  // namespace

std::optional<http::status> hostRefusal(const http::request_header<>& head) {
  int hosts = 0;
  std::string_view host;
  for (const auto& field : head) {
    if (field.name() == http::field::host && ++hosts == 1) host = field.value();
  }
  // A Host field with an empty value passes, as the loop below then has nothing to test.
  if (hosts > 1 || (hosts == 0 && head.version() >= 11)) return http::status::bad_request;
  for (char c : host) {
    if (!validHostByte(static_cast<unsigned char>(c))) return http::status::bad_request;
  }
  return std::nullopt;
}

std::optional<http::status> framingRefusal(const http::request_header<>& head) {
  bool transferEncoding = false;
  int chunked = 0;
  bool chunkedLast = false;
  bool unknownCoding = false;
  // Repeated fields are read as one list, so "gzip" in one and "chunked" in the next count as
  // "gzip, chunked".
  for (const auto& field : head) {
    if (field.name() != http::field::transfer_encoding) continue;
    transferEncoding = true;
    std::string_view list = field.value();
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      const std::string_view coding = ascii::TrimBlanks(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      // Empty elements do not count, so "chunked," still ends in chunked.
      if (coding.empty()) continue;
      chunkedLast = ascii::IEquals(coding, "chunked");
      if (chunkedLast) {
        ++chunked;
      } else {
        unknownCoding = true;
      }
    }
  }
  if (!transferEncoding) return std::nullopt;
  if (head.count(http::field::content_length) != 0) return http::status::bad_request;
  // Tested before the unknown coding: "chunked, gzip" gives 400 here, while "gzip, chunked" gets
  // past and gives 501.
  if (chunked != 1 || !chunkedLast) return http::status::bad_request;
  if (unknownCoding) return http::status::not_implemented;
  return std::nullopt;
}

std::optional<http::status> expectationRefusal(const http::request_header<>& head) {
  auto expect = head.find(http::field::expect);
  if (expect == head.end() || ascii::IEquals(ascii::TrimBlanks(expect->value()), "100-continue"))
    return std::nullopt;
  return http::status::expectation_failed;
}

std::optional<http::status> refusal(const http::request_header<>& head) {
  if (auto status = hostRefusal(head)) return status;
  if (auto status = framingRefusal(head)) return status;
  return expectationRefusal(head);
}

std::optional<Target> splitTarget(std::string_view method, std::string_view target) {
  if (method == "CONNECT" && !target.starts_with('/')) return Target{};
  if (target == "*") return Target{target, {}};
  Target out;
  const std::size_t mark = target.find('?');
  std::string_view rest = target.substr(0, mark);
  if (mark != std::string_view::npos) out.query = target.substr(mark + 1);
  if (rest.starts_with('/')) {
    out.path = rest;
    return out;
  }
  if (rest.empty() || !((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z')))
    return std::nullopt;
  std::size_t i = 0;
  while (i < rest.size() && isSchemeChar(rest[i])) ++i;
  if (i == rest.size() || rest[i] != ':') return std::nullopt;
  rest.remove_prefix(i + 1);
  if (!rest.starts_with('/')) return out;  // opaque: no path
  if (rest.starts_with("//")) {
    const std::size_t slash = rest.find('/', 2);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  out.path = rest;
  return out;
}

}  // namespace engine::detail
