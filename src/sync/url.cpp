#include "sync/url.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "text/ascii.hpp"

namespace websync {

namespace {

constexpr std::string_view kMaskedPassword = "xxxxx";

struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};

std::optional<std::string> urlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  const std::unique_ptr<char, CurlFree> owned(raw);
  return std::string(raw);
}

std::string unsupportedScheme(std::string_view scheme) {
  return fmt::format("unsupported protocol scheme \"{}\" (only http and https are supported)", scheme);
}

// Fills scheme, host and port from the parsed URL and refuses other schemes.
[[nodiscard]] Result<Target> completeTarget(UrlHandle url, std::string text) {
  Target target{std::move(url), std::move(text), {}, {}, {}};
  target.scheme = ascii::ToLower(urlPart(target.url.get(), CURLUPART_SCHEME).value_or(""));
  if (target.scheme != "http" && target.scheme != "https") return Failure(unsupportedScheme(target.scheme));
  target.host = ascii::ToLower(urlPart(target.url.get(), CURLUPART_HOST).value_or(""));
  if (target.host.empty()) return Failure(std::string("no host in the URL"));
  target.port = urlPart(target.url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  return target;
}

}  // namespace

std::string maskPassword(std::string_view url) {
  std::size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  const std::string_view authority = url.substr(start, end - start);
  const std::size_t at = authority.rfind('@');
  const std::size_t colon = authority.find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos || colon > at) return std::string(url);
  return fmt::format("{}{}{}", url.substr(0, start + colon + 1), kMaskedPassword, url.substr(start + at));
}

// libcurl's parser would guess a missing scheme and let "http:/host" or
// "http:///path" pass, so the scheme and the "//host" are checked on the text
// first.
Result<Target> parseSyncUrl(const std::string& text) {
  const std::size_t colon = text.find(':');
  std::string_view scheme;
  if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(text[0])) &&
      std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      }))
    scheme = std::string_view(text).substr(0, colon);
  if (!ascii::IEquals(scheme, "http") && !ascii::IEquals(scheme, "https"))
    return Failure(unsupportedScheme(ascii::ToLower(scheme)));
  if (text.compare(colon + 1, 2, "//") != 0) return Failure(std::string("no host in the URL"));
  std::string_view authority = std::string_view(text).substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  if (authority.empty() || authority.front() == ':') return Failure(std::string("no host in the URL"));

  UrlHandle url(curl_url());
  if (!url) return Failure(std::string("out of memory"));
  const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) return Failure(fmt::format("malformed URL: {}", curl_url_strerror(rc)));
  return completeTarget(std::move(url), text);
}

Result<Target> resolveLocation(const Target& from, const std::string& location) {
  UrlHandle url(curl_url_dup(from.url.get()));
  if (!url) return Failure(std::string("out of memory"));
  const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK)
    return Failure(fmt::format("failed to follow the redirect to \"{}\": {}", maskPassword(location),
                               curl_url_strerror(rc)));
  std::string text = urlPart(url.get(), CURLUPART_URL).value_or(location);
  auto target = completeTarget(std::move(url), text);
  if (!target)
    return Failure(fmt::format("failed to follow the redirect to \"{}\": {}", maskPassword(text),
                               target.error().Text()));
  return target;
}

}  // namespace websync
