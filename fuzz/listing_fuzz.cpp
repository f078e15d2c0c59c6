// The XML listing the ipset tool prints, parsed as a stream with libxml2. Any
// bytes give either a list of addresses or an error, never a fault, and never
// anything fetched from outside (entities and DTDs stay unloaded).
#include <string_view>

#include "fuzz.hpp"
#include "sets/ipset/ipset.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto members = parseIpsetListing(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)members;
  return 0;
}
