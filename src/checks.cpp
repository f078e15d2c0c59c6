#include "checks.hpp"

#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "text/quote.hpp"
#include "util.hpp"

namespace {
using Digest = std::array<unsigned char, 32>;

// SHA-256 through an algorithm fetched once and a context kept per thread:
// the one-shot calls look the algorithm up, or make and free a context, on
// every request.
Digest sha256(std::string_view text) {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                                 &EVP_MD_CTX_free);
  Digest out{};
  if (md == nullptr || ctx == nullptr || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
  return out;
}

// Compares digests, so that neither the key's bytes nor its length show in
// the time the comparison takes; the expected key's is made once.
bool sameKey(std::string_view given, const std::optional<Digest>& expected) {
  const Digest a = sha256(given);  // throws, as making expected did, without SHA-256
  return expected && CRYPTO_memcmp(a.data(), expected->data(), a.size()) == 0;
}
}  // namespace

engine::HandlerFunc RequireApiKey(std::string apiKey) {
  const bool open = apiKey.empty();
  // Should SHA-256 be missing, every check fails as a fault (500), not start-up.
  std::optional<Digest> expected;
  try {
    if (!open) expected = sha256(apiKey);
  } catch (const std::runtime_error&) {
  }
  return [open, expected](engine::Context& c) {
    if (open || sameKey(c.Header("X-Api-Key"), expected)) {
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
