#include "settings.hpp"

#include <cerrno>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "arp.hpp"
#include "text/quote.hpp"
#include "util.hpp"

void checkSupport() {
  struct stat info {};
  // Only a definite "does not exist" refuses; any other answer lets start-up go on.
  if (::stat(arpTablePath, &info) != 0 && errno == ENOENT) {
    WriteErr("ERROR: /proc/net/arp does not exist\n");
    std::exit(1);
  }
}

namespace {
// Returns whether the variable is present, and applies its value if so.
bool applyEnv(const char* name, std::string& setting) {
  const char* value = std::getenv(name);
  if (value == nullptr) return false;
  setting = value;
  return true;
}

// Whether some request could carry the key: header values lose their
// surrounding blanks and tabs and never hold control characters (a tab
// between other bytes is allowed).
bool matchableKey(std::string_view key) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  if (!key.empty() && (blank(key.front()) || blank(key.back()))) return false;
  for (char c : key) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7f) return false;
  }
  return true;
}
}  // namespace

void envSetup() {
  applyEnv("LISTEN_IP", listenIp);
  applyEnv("LISTEN_PORT", listenPort);
  applyEnv("IPSET_NAME", ipsetName);
  const bool haveKey = applyEnv("API_KEY", apiKey);
  applyEnv("WEB_HOST", webAppAddress);
  std::string bulk;
  applyEnv("IPSET_BULK", bulk);
  if (!haveKey) {
    WriteErr("ERROR: API_KEY not set, to disable set API_KEY=''\n");
    std::exit(1);
  }
  if (!matchableKey(apiKey)) {
    // The key itself never reaches a log.
    WriteErr(
        "ERROR: API_KEY starts or ends with a blank or tab, or holds a control character; "
        "no request could ever match it\n");
    std::exit(1);
  }
  if (bulk != "" && bulk != "0" && bulk != "1") {
    WriteErr(fmt::format("ERROR: IPSET_BULK must be empty, 0 or 1, not {}\n", text::Quote(bulk)));
    std::exit(1);
  }
  ipsetBulk = bulk == "1";
}
