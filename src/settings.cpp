#include "settings.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "arp/arp.hpp"
#include "sets/sets.hpp"
#include "text/ascii.hpp"
#include "text/quote.hpp"
#include "util.hpp"

Result<> checkSupport() {
  struct stat info {};
  // Only a definite "does not exist" refuses; any other answer lets start-up go on.
  if (::stat(arpTablePath, &info) != 0 && errno == ENOENT) return Failure("/proc/net/arp does not exist");
  return {};
}

namespace {
// The name of a variable envSetup reads: one of kSettingVariables, or the
// build fails, so that the list the docs are checked against is the one read.
class SettingVariable {
 public:
  // Implicit, so that envSetup names each variable by a plain literal.
  consteval SettingVariable(const char* name) : name_(name) {
    if (std::ranges::find(kSettingVariables, std::string_view(name)) == kSettingVariables.end())
      throw "a variable envSetup reads is missing from kSettingVariables";
  }
  const char* Name() const { return name_; }

 private:
  const char* name_;
};

// Returns whether the variable is present, and applies its value if so.
bool applyEnv(SettingVariable variable, std::string& setting) {
  const char* value = std::getenv(variable.Name());
  if (value == nullptr) return false;
  setting = value;
  return true;
}

// "host:port" with a host (an IPv6 one in brackets) and a port from 1 to
// 65535: the metrics are never put on every address by omission.
bool isHostPort(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const auto host = address.substr(0, colon);
  const auto port = address.substr(colon + 1);
  if (port.empty() || port.size() > 5 ||
      !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  if (const int n = std::stoi(std::string(port)); n < 1 || n > 65535) return false;
  if (host.front() == '[')
    return host.size() > 2 && host.back() == ']' && host.find_first_of("[]", 1) == host.size() - 1;
  return host.find_first_of(":[]") == std::string_view::npos;
}

// Whether some request could carry the key: header values lose their
// surrounding blanks and tabs, and hold only the bytes the sync request may
// send (a tab between other bytes is allowed).
bool matchableKey(std::string_view key) {
  return ascii::TrimBlanks(key) == key && ascii::FieldValueBytes(key);
}

constexpr std::string_view kUnmatchableKey =
    "starts or ends with a blank or tab, or holds a control character; no request could ever match it";

// A file that holds the key, as its refusals name it, and the permission
// bits that refuse it: whoever else may read the file has the key, and
// whoever else may write it chooses the next one.
struct KeyFile {
  std::string name;  // API_KEY_FILE "<path>", or credential api-key "<path>"
  std::string path;
  mode_t othersBits;
  const char* others;  // who those bits let in
};

// A secret a file holds: its whole content but one line end at its end
// ("\n" or "\r\n", as an editor or echo leaves it), refused when the file
// is no regular file or not its owner's alone. Read once, at start-up; the
// secret itself never reaches a log.
Result<std::string> readSecretFile(const KeyFile& file, std::string_view secret) {
  // Not blocked by a FIFO in its place: it is refused below.
  UniqueFd fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.Open()) return Failure(Error::FromErrno(file.name, errno));
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0) return Failure(Error::FromErrno(file.name, errno));
  if (!S_ISREG(info.st_mode)) return Failure(fmt::format("{}: not a regular file", file.name));
  if ((info.st_mode & file.othersBits) != 0)
    return Failure(fmt::format("{}: {} may read or write it (mode {:04o}); the {} must be its owner's alone",
                               file.name, file.others, info.st_mode & 07777, secret));
  auto read = ReadAll(fd.Get(), file.name);
  if (!read) return Failure(read.error());
  std::string text = std::move(*read);
  if (text.ends_with('\n')) {
    text.pop_back();
    if (text.ends_with('\r')) text.pop_back();
  }
  return text;
}

// The key a file holds, with the same refusals as API_KEY's and the file's own.
Result<std::string> readKeyFile(const KeyFile& file) {
  auto read = readSecretFile(file, "key");
  if (!read) return read;
  std::string key = std::move(*read);
  if (key.empty())
    return Failure(
        fmt::format("{}: holds no key; API_KEY='' is the way to switch the key check off", file.name));
  if (!matchableKey(key)) return Failure(fmt::format("{}: the key {}", file.name, kUnmatchableKey));
  return key;
}

// The key from exactly one place: API_KEY (present, even empty), the file
// API_KEY_FILE names (not empty), or the credential api-key in
// CREDENTIALS_DIRECTORY (systemd's LoadCredential=api-key:...). Two places
// refuse the start rather than pick one behind the operator's back.
Result<std::string> apiKey(const std::optional<std::string>& variable, const std::string& keyFile,
                           const std::string& credentials) {
  std::vector<std::string_view> places;
  std::optional<KeyFile> file;
  if (variable) places.push_back("API_KEY");
  if (!keyFile.empty()) {
    places.push_back("API_KEY_FILE");
    // The group's bits included: an operator's file has no business being
    // shared, and an ACL shows as group bits.
    file = KeyFile{fmt::format("API_KEY_FILE {}", text::Quote(keyFile)), keyFile,
                   S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH, "its group or others"};
  }
  if (!credentials.empty()) {
    const std::string path = credentials + "/api-key";
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 || (errno != ENOENT && errno != ENOTDIR)) {
      places.push_back("the credential api-key");
      // systemd gives the service user read access through an ACL where it
      // can, which shows as mode 0440 on a file owned by root: only the
      // others' bits say something here.
      file =
          KeyFile{fmt::format("credential api-key {}", text::Quote(path)), path, S_IROTH | S_IWOTH, "others"};
    }
  }
  if (places.size() > 1)
    return Failure(
        fmt::format("the key is given in more than one place ({}); keep one", fmt::join(places, ", ")));
  if (file) return readKeyFile(*file);
  if (!variable) return Failure("API_KEY not set, to disable set API_KEY=''");
  // The key itself never reaches a log.
  if (!matchableKey(*variable)) return Failure(fmt::format("API_KEY {}", kUnmatchableKey));
  return *variable;
}

// "", "0" or "1" of a switch; none for any other value.
std::optional<bool> switchValue(std::string_view value) {
  if (value.empty() || value == "0") return false;
  if (value == "1") return true;
  return std::nullopt;
}

// A set's capacity as the tool takes it: a whole number from 1 to 2^32 - 1.
std::optional<std::size_t> maxelemValue(std::string_view value) {
  if (value.empty() || value.size() > 10 || value.front() == '0' ||
      !std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const auto n = std::stoull(std::string(value));
  if (n > 0xffff'ffffull) return std::nullopt;
  return static_cast<std::size_t>(n);
}

// The set names in use, each with the variable that gives it: IPSET_NAME,
// and IPSET_NAME6 with IPv6 on.
std::vector<std::pair<std::string_view, const std::string*>> setNames(const Settings& s) {
  std::vector<std::pair<std::string_view, const std::string*>> names{{"IPSET_NAME", &s.ipsetName}};
  if (s.ipv6) names.emplace_back("IPSET_NAME6", &s.ipsetName6);
  return names;
}

// ETCD_ENDPOINTS: comma-separated http:// or https:// URLs of a host and
// port, nothing after (a closing "/" is dropped).
Result<std::vector<std::string>> etcdEndpoints(std::string_view list) {
  std::vector<std::string> endpoints;
  for (;;) {
    const auto comma = list.find(',');
    std::string_view url = list.substr(0, comma);
    if (url.ends_with('/')) url.remove_suffix(1);
    const bool https = url.starts_with("https://");
    const auto host = url.substr(url.find("://") == std::string_view::npos ? 0 : url.find("://") + 3);
    const bool fine = (https || url.starts_with("http://")) && !host.empty() &&
                      host.find_first_of("/?#@ \t\r\n") == std::string_view::npos &&
                      std::ranges::all_of(host, [](char c) { return c > ' ' && c < 0x7f; });
    if (!fine)
      return Failure(
          fmt::format("ETCD_ENDPOINTS must be comma-separated http:// or https:// URLs such as "
                      "http://127.0.0.1:2379, not {}",
                      text::Quote(std::string(list.substr(0, comma)))));
    endpoints.emplace_back(url);
    if (comma == std::string_view::npos) return endpoints;
    list.remove_prefix(comma + 1);
  }
}

// Whether "host:port" names this host's loopback.
bool onThisHost(std::string_view hostPort) {
  const auto host = hostPort.starts_with('[') ? hostPort.substr(0, hostPort.find(']') + 1)
                                              : hostPort.substr(0, hostPort.rfind(':'));
  return host.starts_with("127.") || host == "localhost" || host == "[::1]";
}

// The etcd settings, read only with ETCD_ENDPOINTS set: a prefix, files that
// can be read, a client certificate with its key, a user with a password.
Result<> etcdSettings(Settings& s, const std::string& endpoints, const std::string& passwordFile) {
  const std::pair<std::string_view, const std::string*> others[] = {
      {"ETCD_PREFIX", &s.etcdPrefix},      {"ETCD_CA_FILE", &s.etcdCaFile},
      {"ETCD_CERT_FILE", &s.etcdCertFile}, {"ETCD_KEY_FILE", &s.etcdKeyFile},
      {"ETCD_USER", &s.etcdUser},          {"ETCD_PASSWORD_FILE", &passwordFile}};
  if (endpoints.empty()) {
    for (const auto& [variable, value] : others)
      if (!value->empty()) return Failure(fmt::format("{} is set but ETCD_ENDPOINTS is not", variable));
    return {};
  }
  auto urls = etcdEndpoints(endpoints);
  if (!urls) return Failure(urls.error());
  s.etcdEndpoints = std::move(*urls);
  if (s.etcdPrefix.empty())
    return Failure(
        "ETCD_PREFIX must name the keys to follow, such as /allowlist/web/, when ETCD_ENDPOINTS is set");
  if (s.etcdCertFile.empty() != s.etcdKeyFile.empty())
    return Failure("ETCD_CERT_FILE and ETCD_KEY_FILE go together: set both or neither");
  if (s.etcdUser.empty() != passwordFile.empty())
    return Failure("ETCD_USER and ETCD_PASSWORD_FILE go together: set both or neither");
  const bool anyPlain =
      std::ranges::any_of(s.etcdEndpoints, [](const std::string& u) { return u.starts_with("http://"); });
  for (const auto& [variable, value] : {others[1], others[2], others[3]}) {
    if (value->empty()) continue;
    if (anyPlain)
      return Failure(fmt::format("{} is set, so every ETCD_ENDPOINTS URL must be https://", variable));
    UniqueFd fd(::open(value->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.Open())
      return Failure(Error::FromErrno(fmt::format("{} {}", variable, text::Quote(*value)), errno));
  }
  if (!passwordFile.empty()) {
    // The password, and the token it buys, go in every request: only over
    // TLS, or to a member on this very host.
    for (const auto& url : s.etcdEndpoints)
      if (url.starts_with("http://") && !onThisHost(std::string_view(url).substr(7)))
        return Failure(fmt::format(
            "ETCD_PASSWORD_FILE is set, so every ETCD_ENDPOINTS URL off this host must be https://, "
            "not {}: the password would cross the network in the clear",
            text::Quote(url)));
    // Its group may read it: a service's group is the usual way to hand it over.
    auto password = readSecretFile(KeyFile{fmt::format("ETCD_PASSWORD_FILE {}", text::Quote(passwordFile)),
                                           passwordFile, S_IROTH | S_IWOTH, "others"},
                                   "password");
    if (!password) return Failure(password.error());
    if (password->empty())
      return Failure(fmt::format("ETCD_PASSWORD_FILE {}: holds no password", text::Quote(passwordFile)));
    s.etcdPassword = std::move(*password);
  }
  return {};
}

}  // namespace

Result<Settings> envSetup() {
  Settings s;
  applyEnv("LISTEN_IP", s.listenIp);
  applyEnv("LISTEN_PORT", s.listenPort);
  applyEnv("IPSET_NAME", s.ipsetName);
  const bool haveKey = applyEnv("API_KEY", s.apiKey);
  applyEnv("WEB_HOST", s.webAppAddress);
  std::string bulk, maxelem, retry, ipv6;
  applyEnv("IPSET_BULK", bulk);
  applyEnv("METRICS_LISTEN", s.metricsListen);
  applyEnv("TLS_CERT_FILE", s.tlsCertFile);
  applyEnv("TLS_KEY_FILE", s.tlsKeyFile);
  applyEnv("TLS_CLIENT_CA_FILE", s.tlsClientCaFile);
  applyEnv("IPSET_MAXELEM", maxelem);
  applyEnv("STATE_DIRECTORY", s.stateDirectory);
  applyEnv("WEB_SYNC_RETRY", retry);
  applyEnv("IPV6", ipv6);
  applyEnv("IPSET_NAME6", s.ipsetName6);
  std::string backend;
  applyEnv("SET_BACKEND", backend);
  applyEnv("NFT_TABLE", s.nftTable);
  std::string keyFile;
  applyEnv("API_KEY_FILE", keyFile);
  std::string etcdEndpointList, etcdPasswordFile;
  applyEnv("ETCD_ENDPOINTS", etcdEndpointList);
  applyEnv("ETCD_PREFIX", s.etcdPrefix);
  applyEnv("ETCD_CA_FILE", s.etcdCaFile);
  applyEnv("ETCD_CERT_FILE", s.etcdCertFile);
  applyEnv("ETCD_KEY_FILE", s.etcdKeyFile);
  applyEnv("ETCD_USER", s.etcdUser);
  applyEnv("ETCD_PASSWORD_FILE", etcdPasswordFile);
  // Set by systemd for a unit with credentials, not by the operator.
  const char* credentialsDirectory = std::getenv("CREDENTIALS_DIRECTORY");
  const std::string credentials = credentialsDirectory != nullptr ? credentialsDirectory : "";
  auto key = apiKey(haveKey ? std::optional(s.apiKey) : std::nullopt, keyFile, credentials);
  if (!key) return Failure(key.error());
  s.apiKey = std::move(*key);
  const auto bulkOn = switchValue(bulk);
  if (!bulkOn) return Failure(fmt::format("IPSET_BULK must be empty, 0 or 1, not {}", text::Quote(bulk)));
  s.ipsetBulk = *bulkOn;
  if (!s.metricsListen.empty() && !isHostPort(s.metricsListen)) {
    return Failure(fmt::format("METRICS_LISTEN must be host:port, such as 127.0.0.1:9496, not {}",
                               text::Quote(s.metricsListen)));
  }
  if (!maxelem.empty()) {
    s.ipsetMaxelem = maxelemValue(maxelem);
    if (!s.ipsetMaxelem)
      return Failure(fmt::format("IPSET_MAXELEM must be empty or a whole number from 1 to 4294967295, not {}",
                                 text::Quote(maxelem)));
  }
  const auto ipv6On = switchValue(ipv6);
  if (!ipv6On) return Failure(fmt::format("IPV6 must be empty, 0 or 1, not {}", text::Quote(ipv6)));
  s.ipv6 = *ipv6On;
  if (s.ipsetName6.empty()) s.ipsetName6 = s.ipsetName + "6";
  if (s.ipv6 && s.ipsetName6 == s.ipsetName)
    return Failure(
        fmt::format("IPSET_NAME6 must differ from IPSET_NAME, not both {}", text::Quote(s.ipsetName)));
  if (!s.stateDirectory.empty()) {
    // systemd gives one absolute path per StateDirectory= entry; the snapshot
    // is named after the set and must stay inside the directory.
    if (s.stateDirectory.front() != '/' || s.stateDirectory.find(':') != std::string::npos)
      return Failure(
          fmt::format("STATE_DIRECTORY must be one absolute path, not {}", text::Quote(s.stateDirectory)));
    const auto fileName = [](const std::string& name) {
      return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
    };
    for (const auto& [variable, name] : setNames(s)) {
      if (!fileName(*name))
        return Failure(fmt::format("{} {} can't name a snapshot file in STATE_DIRECTORY", variable,
                                   text::Quote(*name)));
    }
  }
  const auto retryOn = switchValue(retry);
  if (!retryOn || retry == "0")
    return Failure(fmt::format("WEB_SYNC_RETRY must be empty or 1, not {}", text::Quote(retry)));
  s.webSyncRetry = *retryOn;
  if (backend == "nft") {
    s.backend = Settings::Backend::Nft;
  } else if (!backend.empty() && backend != "ipset") {
    return Failure(fmt::format("SET_BACKEND must be empty, ipset or nft, not {}", text::Quote(backend)));
  }
  s.backendNamed = !backend.empty();
  // Like IPSET_NAME6 without IPv6, NFT_TABLE is no setting of the ipset
  // backend: left over in an env file, it is not checked there.
  if (s.backend == Settings::Backend::Nft) {
    if (!sets::IsNftName(s.nftTable))
      return Failure(fmt::format(
          "NFT_TABLE must be an nft identifier (a letter or _ first, then letters, digits, _ - .), not {}",
          text::Quote(s.nftTable)));
    for (const auto& [variable, name] : setNames(s)) {
      if (!sets::IsNftName(*name))
        return Failure(fmt::format("{} must be an nft identifier with SET_BACKEND=nft, not {}", variable,
                                   text::Quote(*name)));
    }
  }
  if (auto etcd = etcdSettings(s, etcdEndpointList, etcdPasswordFile); !etcd) return Failure(etcd.error());
  return s;
}
