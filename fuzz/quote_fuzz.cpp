// The quoted-string form and the escaping of echoed caller input: whatever
// the bytes, the result is one line, and no control byte passes through.
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz.hpp"
#include "text/quote.hpp"

namespace {
void requireNoControls(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string quoted = text::Quote(text);
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') std::abort();
  requireNoControls(quoted);
  // Inside the quotes every '"' is escaped, so the closing quote is the only
  // bare one.
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    if (quoted[i] == '\\') {
      ++i;
      continue;
    }
    if (quoted[i] == '"') std::abort();
  }
  requireNoControls(text::EscapeControls(text));
  return 0;
}
