#include "sync.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include "settings.hpp"

#ifndef AGENT_VERSION
#define AGENT_VERSION "0"
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kStartDelay = std::chrono::milliseconds(500);
constexpr int kMaxRequests = 10;
constexpr long kConnectTimeoutSeconds = 30;
constexpr auto kTlsHandshakeLimit = std::chrono::seconds(10);
constexpr long kKeepAliveSeconds = 30;
constexpr std::string_view kMaskedPassword = "xxxxx";

// Once, before main and before any other thread: libcurl's global set-up is
// not to be raced. There is deliberately no curl_global_cleanup: the sync
// thread may still be inside libcurl when the process exits.
const CURLcode curlGlobalInit = curl_global_init(CURL_GLOBAL_DEFAULT);

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct UrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlCleanup>;

struct SlistCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistCleanup>;

struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};

// ---- small text helpers ----

std::string toLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) { return toLower(a) == toLower(b); }

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string_view withoutBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// The value of the first of the variables that is set and not empty.
std::string firstEnv(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

// A URL as it may be logged: a password in the user-info is replaced, so a
// secret in WEB_HOST (or a redirect target, or a proxy) never reaches a log.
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

// "POST" -> "Post", the way the failure names the request.
std::string methodWord(std::string_view method) {
  std::string word = toLower(method);
  if (!word.empty()) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
  return word;
}

std::unexpected<Error> exchangeFailure(std::string_view method, std::string_view url,
                                       std::string_view cause) {
  return Failure(fmt::format("{} \"{}\": {}", methodWord(method), maskPassword(url), cause));
}

// ---- addresses and the proxy choice ----

// IPv4 addresses are held in their IPv4-mapped IPv6 form so that one
// comparison serves both families.
std::optional<in6_addr> parseIp(std::string_view text) {
  const std::string host(withoutBrackets(text));
  in6_addr out{};
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    out.s6_addr[10] = 0xff;
    out.s6_addr[11] = 0xff;
    std::memcpy(&out.s6_addr[12], &v4, sizeof v4);
    return out;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &out) == 1) return out;
  return std::nullopt;
}

bool isV4Mapped(const in6_addr& ip) {
  static constexpr std::array<unsigned char, 12> prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(prefix.begin(), prefix.end(), ip.s6_addr);
}

bool isLoopback(const in6_addr& ip) {
  if (isV4Mapped(ip)) return ip.s6_addr[12] == 127;
  return IN6_IS_ADDR_LOOPBACK(&ip);
}

bool inPrefix(const in6_addr& ip, const in6_addr& net, unsigned bits) {
  for (unsigned i = 0; i < 16 && bits > 0; ++i) {
    const unsigned take = std::min(bits, 8u);
    const auto mask = static_cast<unsigned char>(0xff << (8 - take));
    if ((ip.s6_addr[i] & mask) != (net.s6_addr[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

bool cidrMatches(std::string_view entry, const std::optional<in6_addr>& hostIp) {
  const std::size_t slash = entry.find('/');
  const auto net = parseIp(entry.substr(0, slash));
  const std::string bitsText(entry.substr(slash + 1));
  if (!net || !hostIp || bitsText.empty() ||
      !std::all_of(bitsText.begin(), bitsText.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const unsigned long given = std::strtoul(bitsText.c_str(), nullptr, 10);
  const unsigned long limit = isV4Mapped(*net) ? 32 : 128;
  if (given > limit) return false;
  const auto bits = static_cast<unsigned>(given + (isV4Mapped(*net) ? 96 : 0));
  return inPrefix(*hostIp, *net, bits);
}

// One NO_PROXY entry (lower case, trimmed) against the target. Entries are
// "*", an address, an address prefix "net/bits", or a domain ("example.com"
// matches it and its subdomains, ".example.com" and "*.example.com" only the
// subdomains); an address or domain may carry ":port" to match that port only.
bool noProxyEntryMatches(std::string_view entry, std::string_view host, const std::optional<in6_addr>& hostIp,
                         std::string_view port) {
  if (entry == "*") return true;
  if (entry.find('/') != std::string_view::npos) return cidrMatches(entry, hostIp);

  std::string_view name = entry;
  std::string_view entryPort;
  if (entry.front() == '[') {
    const std::size_t close = entry.find(']');
    if (close == std::string_view::npos) return false;
    name = entry.substr(1, close - 1);
    if (close + 1 < entry.size() && entry[close + 1] == ':') entryPort = entry.substr(close + 2);
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    const std::size_t colon = entry.find(':');
    name = entry.substr(0, colon);
    entryPort = entry.substr(colon + 1);
  }
  if (!entryPort.empty() && entryPort != port) return false;

  if (const auto ip = parseIp(name)) return hostIp && std::memcmp(&*ip, &*hostIp, sizeof(in6_addr)) == 0;

  if (name.starts_with("*.")) name.remove_prefix(1);
  if (name.starts_with('.')) return host.size() > name.size() && host.ends_with(name);
  return host == name ||
         (host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.');
}

bool noProxyMatches(std::string_view list, std::string_view host, std::string_view port) {
  const auto hostIp = parseIp(host);
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string entry = toLower(trimBlanks(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (!entry.empty() && noProxyEntryMatches(entry, host, hostIp, port)) return true;
  }
  return false;
}

// ---- the URL of one request ----

struct Target {
  UrlHandle url;
  std::string text;  // as it is reported
  std::string scheme;
  std::string host;
  std::string port;  // the scheme's default when none is given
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
Result<Target> completeTarget(UrlHandle url, std::string text) {
  Target target{std::move(url), std::move(text), {}, {}, {}};
  target.scheme = toLower(urlPart(target.url.get(), CURLUPART_SCHEME).value_or(""));
  if (target.scheme != "http" && target.scheme != "https") return Failure(unsupportedScheme(target.scheme));
  target.host = toLower(urlPart(target.url.get(), CURLUPART_HOST).value_or(""));
  if (target.host.empty()) return Failure(std::string("no host in the URL"));
  target.port = urlPart(target.url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  return target;
}

// The URL formed from WEB_HOST. libcurl's parser would guess a missing
// scheme and let "http:/host" or "http:///path" pass, so the scheme and the
// "//host" are checked on the text first; the path is kept exactly as given.
Result<Target> parseSyncUrl(const std::string& text) {
  const std::size_t colon = text.find(':');
  std::string_view scheme;
  if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(text[0])) &&
      std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      }))
    scheme = std::string_view(text).substr(0, colon);
  if (!equalsIgnoreCase(scheme, "http") && !equalsIgnoreCase(scheme, "https"))
    return Failure(unsupportedScheme(toLower(scheme)));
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

// A Location, relative ones resolved against the URL that was answered.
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

// ---- one request on the wire ----

// What the callbacks of one transfer see and record.
struct Transfer {
  CURL* easy = nullptr;
  std::optional<Clock::time_point> handshakeStart;  // of the latest TLS handshake
  bool tlsTimedOut = false;
  bool headComplete = false;
  long status = 0;
  std::optional<std::string> location;
};

struct Answer {
  long status;
  std::optional<std::string> location;
};

// Sees each header line. At the blank line that ends the final head the
// transfer is stopped: only the status is used, the body is never read.
std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {  // a new head (after an interim 1xx answer)
    transfer.location.reset();
    return length;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return length;  // interim answer: its final one follows
    transfer.status = code;
    transfer.headComplete = true;
    return 0;
  }
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos && equalsIgnoreCase(line.substr(0, colon), "location") &&
      !transfer.location) {
    const std::string_view value = trimBlanks(line.substr(colon + 1));
    if (!value.empty()) transfer.location = std::string(value);
  }
  return length;
}

// Not reached while the head callback stops every transfer; should a body
// still come, it is refused rather than read.
std::size_t onBody(char*, std::size_t, std::size_t, void*) { return 0; }

// libcurl has no separate limit for the TLS handshake (its connect time-out
// covers it along with resolving and connecting), so the handshake gets its
// own. It starts when libcurl sets up the TLS context, which it does once the
// TCP connection (and any proxy tunnel) stands, and ends when the request is
// about to go out. Progress calls come at least about once a second.
CURLcode onTlsSetUp(CURL*, void*, void* user) {
  static_cast<Transfer*>(user)->handshakeStart = Clock::now();
  return CURLE_OK;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (!transfer.handshakeStart) return 0;
  curl_off_t readyUs = 0;
  curl_easy_getinfo(transfer.easy, CURLINFO_PRETRANSFER_TIME_T, &readyUs);
  if (readyUs != 0 || Clock::now() - *transfer.handshakeStart <= kTlsHandshakeLimit) return 0;
  transfer.tlsTimedOut = true;
  return 1;
}

// Collects the first failing option, so a missing feature is a clear error.
class Options {
 public:
  explicit Options(CURL* easy) : easy_(easy) {}
  template <class T>
  void set(CURLoption option, T value) {
    const CURLcode rc = curl_easy_setopt(easy_, option, value);
    if (first_ == CURLE_OK) first_ = rc;
  }
  CURLcode result() const { return first_; }

 private:
  CURL* easy_;
  CURLcode first_ = CURLE_OK;
};

std::string failureCause(CURL* easy, CURLcode rc, const char* errorBuffer) {
  std::string cause = *errorBuffer != '\0' ? errorBuffer : curl_easy_strerror(rc);
  while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r')) cause.pop_back();
  long osError = 0;
  if (curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osError) == CURLE_OK && osError != 0) {
    const std::string system = std::error_code(static_cast<int>(osError), std::generic_category()).message();
    if (cause.find(system) == std::string::npos) cause += fmt::format(" ({})", system);
  }
  return cause;
}

// The trusted certificate authorities of a TLS connection; an empty part is
// switched off, not left to libcurl's built-in default.
struct TrustStore {
  std::string file;       // a bundle of certificates
  std::string directory;  // a directory of hashed certificates
};

std::string builtInDefault(CURL* easy, CURLINFO info) {
  char* path = nullptr;
  if (curl_easy_getinfo(easy, info, &path) != CURLE_OK || path == nullptr) return {};
  return path;
}

// Why the path can't serve as a bundle (or a directory), or nothing.
std::optional<std::string> unusable(const std::string& path, bool wantDirectory) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::error_code(errno, std::generic_category()).message();
  if (wantDirectory && !S_ISDIR(status.st_mode))
    return std::make_error_code(std::errc::not_a_directory).message();
  if (!wantDirectory && S_ISDIR(status.st_mode))
    return std::make_error_code(std::errc::is_a_directory).message();
  return std::nullopt;
}

// Exactly what the operator names: SSL_CERT_FILE only that file,
// SSL_CERT_DIR only that directory, both both; a named one must exist. With
// neither, libcurl's built-in bundle and directory, each only where it
// exists, so that a host without the bundle fails verification instead of
// failing over a file nobody named.
Result<TrustStore> trustedAuthorities(CURL* easy) {
  TrustStore trust{firstEnv({"SSL_CERT_FILE"}), firstEnv({"SSL_CERT_DIR"})};
  if (trust.file.empty() && trust.directory.empty()) {
    trust.file = builtInDefault(easy, CURLINFO_CAINFO);
    trust.directory = builtInDefault(easy, CURLINFO_CAPATH);
    if (!trust.file.empty() && unusable(trust.file, false)) trust.file.clear();
    if (!trust.directory.empty() && unusable(trust.directory, true)) trust.directory.clear();
    return trust;
  }
  if (!trust.file.empty())
    if (const auto why = unusable(trust.file, false))
      return Failure(fmt::format("SSL_CERT_FILE \"{}\": {}", trust.file, *why));
  if (!trust.directory.empty())
    if (const auto why = unusable(trust.directory, true))
      return Failure(fmt::format("SSL_CERT_DIR \"{}\": {}", trust.directory, *why));
  return trust;
}

const char* orNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

// Sends one request and returns its final status and Location, or the
// exchange's error. `key` is null when the key must not go out.
Result<Answer> sendRequest(std::string_view method, const Target& target, const std::string* key) {
  EasyHandle easy(curl_easy_init());
  if (!easy) return exchangeFailure(method, target.text, "cannot create an HTTP client handle");
  const std::string proxy = proxyForTarget(target.scheme, target.host, target.port);
  TrustStore trust;
  if (target.scheme == "https" || toLower(proxy).starts_with("https://")) {
    auto named = trustedAuthorities(easy.get());
    if (!named) return exchangeFailure(method, target.text, named.error().Text());
    trust = std::move(*named);
  }

  // No "Accept", "Content-Type" or "Expect" of libcurl's own: the request
  // carries only Host, User-Agent, Accept-Encoding, the key and the length.
  std::vector<std::string> lines{"Accept:", "Content-Type:", "Expect:"};
  if (key != nullptr) {
    // "Name;" is libcurl's way to send a header with an empty value; a value
    // of blanks only would otherwise read as "remove this header".
    lines.push_back(trimBlanks(*key).empty() ? std::string("X-Api-Key;")
                                             : fmt::format("X-Api-Key: {}", *key));
  }
  HeaderList headers;
  for (const std::string& line : lines) {
    curl_slist* head = curl_slist_append(headers.get(), line.c_str());
    if (head == nullptr) return exchangeFailure(method, target.text, "out of memory");
    if (!headers) headers.reset(head);  // later appends keep the same head
  }

  Transfer transfer;
  transfer.easy = easy.get();
  const std::string userAgent =
      fmt::format("agent/{} libcurl/{}", AGENT_VERSION, curl_version_info(CURLVERSION_NOW)->version);
  std::array<char, CURL_ERROR_SIZE> errorBuffer{};

  Options set(easy.get());
  set.set(CURLOPT_ERRORBUFFER, errorBuffer.data());
  set.set(CURLOPT_CURLU, target.url.get());
  set.set(CURLOPT_PATH_AS_IS, 1L);
  set.set(CURLOPT_PROTOCOLS_STR, "http,https");
  set.set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set.set(CURLOPT_FOLLOWLOCATION, 0L);
  set.set(CURLOPT_NOSIGNAL, 1L);
  set.set(CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  set.set(CURLOPT_TCP_KEEPALIVE, 1L);
  set.set(CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  set.set(CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  set.set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set.set(CURLOPT_USERAGENT, userAgent.c_str());
  set.set(CURLOPT_ACCEPT_ENCODING, "gzip");
  set.set(CURLOPT_HTTPHEADER, headers.get());
  if (method == "POST") {
    set.set(CURLOPT_POST, 1L);
    set.set(CURLOPT_POSTFIELDS, "");
    set.set(CURLOPT_POSTFIELDSIZE, 0L);
  } else {
    set.set(CURLOPT_HTTPGET, 1L);
  }
  set.set(CURLOPT_HEADERFUNCTION, onHeaderLine);
  set.set(CURLOPT_HEADERDATA, &transfer);
  set.set(CURLOPT_WRITEFUNCTION, onBody);
  set.set(CURLOPT_NOPROGRESS, 0L);
  set.set(CURLOPT_XFERINFOFUNCTION, onProgress);
  set.set(CURLOPT_XFERINFODATA, &transfer);
  set.set(CURLOPT_SSL_CTX_FUNCTION, onTlsSetUp);
  set.set(CURLOPT_SSL_CTX_DATA, &transfer);
  set.set(CURLOPT_SSL_VERIFYPEER, 1L);
  set.set(CURLOPT_SSL_VERIFYHOST, 2L);
  set.set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  set.set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  set.set(CURLOPT_CAINFO, orNull(trust.file));
  set.set(CURLOPT_PROXY_CAINFO, orNull(trust.file));
  set.set(CURLOPT_CAPATH, orNull(trust.directory));
  set.set(CURLOPT_PROXY_CAPATH, orNull(trust.directory));
  // The proxy is chosen here, not by libcurl's own reading of the
  // environment (which differs, e.g. it ignores HTTP_PROXY in upper case):
  // "" means direct, and an empty no-proxy list keeps libcurl from
  // second-guessing the choice.
  set.set(CURLOPT_PROXY, proxy.c_str());
  set.set(CURLOPT_NOPROXY, "");
  set.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (set.result() != CURLE_OK)
    return exchangeFailure(method, target.text,
                           fmt::format("setting up the HTTP client: {}", curl_easy_strerror(set.result())));

  const CURLcode rc = curl_easy_perform(easy.get());
  if (transfer.headComplete && (rc == CURLE_WRITE_ERROR || rc == CURLE_OK))
    return Answer{transfer.status, std::move(transfer.location)};

  std::string cause = transfer.tlsTimedOut ? std::string("TLS handshake timeout")
                                           : failureCause(easy.get(), rc, errorBuffer.data());
  if (rc == CURLE_OK) cause = "the answer ended before its head was complete";
  if (!proxy.empty()) cause = fmt::format("through proxy \"{}\": {}", maskPassword(proxy), cause);
  return exchangeFailure(method, target.text, cause);
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Any C0 control character or DEL would end or split the header line.
bool isValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// The whole exchange: the POST and the redirects it leads to, at most
// kMaxRequests requests. Returns the final answer's status.
Result<long> exchange(const std::string& url, const std::string& key) {
  if (curlGlobalInit != CURLE_OK)
    return exchangeFailure("POST", url,
                           fmt::format("HTTP client set-up failed: {}", curl_easy_strerror(curlGlobalInit)));
  auto target = parseSyncUrl(url);
  if (!target) return exchangeFailure("POST", url, target.error().Text());
  if (!isValidHeaderValue(key))
    return exchangeFailure("POST", url,
                           "invalid value for header \"X-Api-Key\": it holds a control character");

  const std::string keyScheme = target->scheme;
  const std::string keyHost = target->host;
  const std::string keyPort = target->port;
  bool sendKey = true;
  std::string method = "POST";
  for (int request = 1;; ++request) {
    // Once the exchange leaves the original host and port, or falls from
    // https to plain http (even on the same host and port), the key stays off.
    sendKey = sendKey && target->host == keyHost && target->port == keyPort &&
              !(keyScheme == "https" && target->scheme != "https");
    auto answer = sendRequest(method, *target, sendKey ? &key : nullptr);
    if (!answer) return Failure(answer.error());
    if (!isRedirect(answer->status) || !answer->location) return answer->status;
    if (request == kMaxRequests)
      return exchangeFailure(
          method, target->text,
          fmt::format("stopped after {} requests: the last answer ({}) redirects again, to \"{}\"",
                      kMaxRequests, answer->status, maskPassword(*answer->location)));
    auto next = resolveLocation(*target, *answer->location);
    if (!next) return exchangeFailure(method, target->text, next.error().Text());
    if (answer->status == 301 || answer->status == 302 || answer->status == 303) method = "GET";
    target = std::move(next);
  }
}

}  // namespace

std::string proxyForTarget(std::string_view scheme, std::string_view host, std::string_view port) {
  const std::string name = toLower(withoutBrackets(host));
  if (name == "localhost") return {};
  if (const auto ip = parseIp(name); ip && isLoopback(*ip)) return {};
  const std::string kind = toLower(scheme);
  std::string proxy;
  if (kind == "http") proxy = firstEnv({"HTTP_PROXY", "http_proxy"});
  if (kind == "https") proxy = firstEnv({"HTTPS_PROXY", "https_proxy"});
  if (proxy.empty() || noProxyMatches(firstEnv({"NO_PROXY", "no_proxy"}), name, port)) return {};
  return proxy;
}

namespace {
struct SyncOutcomes {
  metrics::Counter ok, badStatus, failed, skipped;
} syncOutcomes;
}  // namespace

Result<> requestWebAppSync() {
  if (webAppAddress.empty()) {
    syncOutcomes.skipped.Inc();
    WriteErr("WARN: WEB_HOST='' not sending sync request\n");
    return {};
  }
  auto status = exchange(webAppAddress + "/agent/sync", apiKey);
  if (!status) {
    syncOutcomes.failed.Inc();
    return Failure(status.error());
  }
  if (*status != 200) {
    syncOutcomes.badStatus.Inc();
    WriteErr("WARN: server did not respond successfully to the sync request\n");
    return {};
  }
  syncOutcomes.ok.Inc();
  return {};
}

void WriteSyncMetrics(metrics::Writer& w) {
  w.Family("agent_sync_requests_total", "counter", "Sync requests to the web application, by outcome.");
  for (const auto& [outcome, counter] :
       {std::pair{"ok", &syncOutcomes.ok}, std::pair{"bad_status", &syncOutcomes.badStatus},
        std::pair{"failed", &syncOutcomes.failed}, std::pair{"skipped", &syncOutcomes.skipped}})
    w.Sample("agent_sync_requests_total", {{"outcome", outcome}}, counter->Value());
}

void notifyWebApp() {
  std::this_thread::sleep_for(kStartDelay);
  loudIgnore(requestWebAppSync());
}
