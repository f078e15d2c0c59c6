#include "checks.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "settings.hpp"
#include "text/quote.hpp"
#include "util.hpp"

namespace {
// Compares digests, so that neither the key's bytes nor its length show in
// the time the comparison takes.
bool sameKey(std::string_view given, std::string_view expected) {
  unsigned char a[SHA256_DIGEST_LENGTH];
  unsigned char b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(given.data()), given.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(expected.data()), expected.size(), b);
  return CRYPTO_memcmp(a, b, sizeof a) == 0;
}
}  // namespace

engine::HandlerFunc RequireApiKey() {
  return [](engine::Context& c) {
    if (apiKey.empty() || sameKey(c.Header("X-Api-Key"), apiKey)) {
      c.MarkTrusted();
      c.Next();
      return;
    }
    // A refused key is a failure and is answered as one (401), never as 200.
    c.SetStatus(401);
    c.Abort();
    WriteErr(fmt::format("WARN: bad or missing API key from {}\n", c.PeerHost()));
  };
}

void badAddressReply(engine::Context& c, BadAddressWarning warning, std::string_view address) {
  c.AbortWithStatus(400);
  const std::string client = c.ClientIp();
  // Caller input goes into the operator's log: no line breaks or terminal
  // escapes may pass through unescaped.
  const std::string shown = text::EscapeControls(address);
  WriteOut(fmt::format(warning, std::string_view(shown), std::string_view(client)));
}
