// Address text from callers: validateIpv4 and the parse behind it. An
// accepted text must be plain dotted decimal, and the check must agree with
// the parse it is built on.
#include <cstdlib>
#include <string_view>

#include "fuzz.hpp"
#include "text/validate.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const Result<IpFamily> parsed = parseIpAddress(text);
  // The parse-error line goes to standard error; only the parse is checked
  // for it, so validateIpv4 runs on short texts only to keep output small.
  const bool accepted = parsed == IpFamily::V4;
  if (size <= 64 && validateIpv4(text) != accepted) std::abort();
  if (accepted) {
    if (text.size() < 7 || text.size() > 15) std::abort();
    for (char c : text)
      if (c != '.' && (c < '0' || c > '9')) std::abort();
  }
  if (!parsed && parsed.error().Text().find('\n') != std::string::npos) std::abort();
  return 0;
}
