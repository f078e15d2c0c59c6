// The URL checks of the sync request: the URL formed from WEB_HOST, checked
// stricter than libcurl alone would, the targets of redirects, and the form
// in which a URL may be logged.
//
//   auto target = websync::parseSyncUrl("https://user:pw@webapp.example/app/agent/sync");
//   target->scheme == "https", target->host == "webapp.example", target->port == "443"
//   websync::maskPassword(target->text) == "https://user:xxxxx@webapp.example/app/agent/sync"
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "util.hpp"

namespace websync {

struct UrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlCleanup>;

// The URL of one request of the exchange, http or https only.
struct Target {
  UrlHandle url;
  std::string text;    // as it is reported
  std::string scheme;  // lower case
  std::string host;    // lower case
  std::string port;    // the scheme's default when none is given
};

// The URL formed from WEB_HOST. Fails with "unsupported protocol scheme ..."
// for a scheme other than http or https (or none), "no host in the URL" or
// "malformed URL: ..."; the path is kept exactly as given.
[[nodiscard]] Result<Target> parseSyncUrl(const std::string& text);

// A redirect's Location, a relative one resolved against the URL that was
// answered; fails with "failed to follow the redirect to ...".
[[nodiscard]] Result<Target> resolveLocation(const Target& from, const std::string& location);

// A URL as it may be logged: a password in the user-info is replaced, so a
// secret in WEB_HOST (or a redirect target, or a proxy) never reaches a log.
std::string maskPassword(std::string_view url);

}  // namespace websync
