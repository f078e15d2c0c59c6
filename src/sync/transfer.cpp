#include "sync/transfer.hpp"

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "sync/proxy.hpp"
#include "text/ascii.hpp"

#ifndef AGENT_VERSION
#define AGENT_VERSION "0"
#endif

namespace websync {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kConnectTimeoutSeconds = 30;
constexpr auto kTlsHandshakeLimit = std::chrono::seconds(10);
constexpr long kKeepAliveSeconds = 30;

// Once, before main and before any other thread: libcurl's global set-up is
// not to be raced. There is deliberately no curl_global_cleanup: the sync
// thread may still be inside libcurl when the process exits.
const CURLcode curlGlobalInit = curl_global_init(CURL_GLOBAL_DEFAULT);

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct SlistCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistCleanup>;

// "POST" -> "Post", the way the failure names the request.
std::string methodWord(std::string_view method) {
  std::string word = ascii::ToLower(method);
  if (!word.empty()) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
  return word;
}

// What the callbacks of one transfer see and record.
struct Transfer {
  CURL* easy = nullptr;
  std::optional<Clock::time_point> handshakeStart;  // of the latest TLS handshake
  bool tlsTimedOut = false;
  bool headComplete = false;
  long status = 0;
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
  if (colon != std::string_view::npos && ascii::IEquals(line.substr(0, colon), "location") &&
      !transfer.location) {
    const std::string_view value = ascii::TrimBlanks(line.substr(colon + 1));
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

// libcurl's wording of a failed transfer, with the errno of the system call
// that failed under it (a connect, say), if any.
Error failureCause(CURL* easy, CURLcode rc, const char* errorBuffer) {
  std::string cause = *errorBuffer != '\0' ? errorBuffer : curl_easy_strerror(rc);
  while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r')) cause.pop_back();
  long osError = 0;
  if (curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osError) != CURLE_OK) osError = 0;
  if (osError != 0) {
    const std::string system = std::error_code(static_cast<int>(osError), std::generic_category()).message();
    if (cause.find(system) == std::string::npos) cause += fmt::format(" ({})", system);
  }
  return Error(std::move(cause), static_cast<int>(osError));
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

// Why the path can't serve as a bundle (or a directory), as an errno, or
// nothing.
std::optional<int> unusable(const std::string& path, bool wantDirectory) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return errno;
  if (wantDirectory && !S_ISDIR(status.st_mode)) return ENOTDIR;
  if (!wantDirectory && S_ISDIR(status.st_mode)) return EISDIR;
  return std::nullopt;
}

// Exactly what the operator names: SSL_CERT_FILE only that file,
// SSL_CERT_DIR only that directory, both both; a named one must exist. With
// neither, libcurl's built-in bundle and directory, each only where it
// exists, so that a host without the bundle fails verification instead of
// failing over a file nobody named.
[[nodiscard]] Result<TrustStore> trustedAuthorities(CURL* easy) {
  TrustStore trust{firstEnv({"SSL_CERT_FILE"}), firstEnv({"SSL_CERT_DIR"})};
  if (trust.file.empty() && trust.directory.empty()) {
    trust.file = builtInDefault(easy, CURLINFO_CAINFO);
    trust.directory = builtInDefault(easy, CURLINFO_CAPATH);
    if (!trust.file.empty() && unusable(trust.file, false)) trust.file.clear();
    if (!trust.directory.empty() && unusable(trust.directory, true)) trust.directory.clear();
    return trust;
  }
  if (!trust.file.empty())
    if (const auto err = unusable(trust.file, false))
      return Failure(Error::FromErrno(fmt::format("SSL_CERT_FILE \"{}\"", trust.file), *err));
  if (!trust.directory.empty())
    if (const auto err = unusable(trust.directory, true))
      return Failure(Error::FromErrno(fmt::format("SSL_CERT_DIR \"{}\"", trust.directory), *err));
  return trust;
}

const char* orNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

}  // namespace

Result<> httpClientReady() {
  if (curlGlobalInit != CURLE_OK)
    return Failure(fmt::format("HTTP client set-up failed: {}", curl_easy_strerror(curlGlobalInit)));
  return {};
}

std::unexpected<Error> exchangeFailure(std::string_view method, std::string_view url, std::string_view cause,
                                       int err) {
  return Failure(Error(fmt::format("{} \"{}\": {}", methodWord(method), maskPassword(url), cause), err));
}

Result<Answer> sendRequest(std::string_view method, const Target& target, const std::string* key) {
  EasyHandle easy(curl_easy_init());
  if (!easy) return exchangeFailure(method, target.text, "cannot create an HTTP client handle");
  const std::string proxy = proxyForTarget(target.scheme, target.host, target.port);
  TrustStore trust;
  if (target.scheme == "https" || ascii::ToLower(proxy).starts_with("https://")) {
    auto named = trustedAuthorities(easy.get());
    if (!named) return exchangeFailure(method, target.text, named.error().Text(), named.error().Errno());
    trust = std::move(*named);
  }

  // No "Accept", "Content-Type" or "Expect" of libcurl's own: the request
  // carries only Host, User-Agent, Accept-Encoding, the key and the length.
  std::vector<std::string> lines{"Accept:", "Content-Type:", "Expect:"};
  if (key != nullptr) {
    // "Name;" is libcurl's way to send a header with an empty value; a value
    // of blanks only would otherwise read as "remove this header".
    lines.push_back(ascii::TrimBlanks(*key).empty() ? std::string("X-Api-Key;")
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

  Error cause = transfer.tlsTimedOut ? Error("TLS handshake timeout")
                                     : failureCause(easy.get(), rc, errorBuffer.data());
  if (rc == CURLE_OK) cause = Error("the answer ended before its head was complete");
  std::string text = cause.Text();
  if (!proxy.empty()) text = fmt::format("through proxy \"{}\": {}", maskPassword(proxy), text);
  return exchangeFailure(method, target.text, text, cause.Errno());
}

}  // namespace websync
