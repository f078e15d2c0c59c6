/*
 * Scans the text listing once, left to right, keeping the first token of each element and skipping
 * the rest.
 */
#include "sets/nft/listing.hpp"

namespace nft {
namespace {
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

Result<std::vector<std::string>> ParseSetElements(std::string_view listing) {
  if (listing.find("\tset ") == std::string_view::npos)
    return Failure("nft listing holds no set: " + std::string(listing.substr(0, 80)));
  std::vector<std::string> members;
  constexpr std::string_view kStart = "elements = {";
  const auto start = listing.find(kStart);
  if (start == std::string_view::npos) return members;
  std::string_view rest = listing.substr(start + kStart.size());
  for (;;) {
    while (!rest.empty() && (space(rest.front()) || rest.front() == ',')) rest.remove_prefix(1);
    // An unclosed quote ends here too, as the skip below then runs past the brace to the end.
    if (rest.empty()) return Failure("nft listing: elements not closed by }");
    if (rest.front() == '}') return members;
    std::size_t n = 0;
    while (n < rest.size() && !space(rest[n]) && rest[n] != ',' && rest[n] != '}') ++n;
    // n is at least 1, since separators and the brace were ruled out above, so each round
    // advances.
    members.emplace_back(rest.substr(0, n));
    rest.remove_prefix(n);
    // Whatever follows a member up to the next one, quoted comments whole.
    bool quoted = false;
    // In x comment "a, b", y } the quoted comma is passed over; the next one stops the skip.
    while (!rest.empty() && (quoted || (rest.front() != ',' && rest.front() != '}'))) {
      if (rest.front() == '"') quoted = !quoted;
      rest.remove_prefix(1);
    }
  }
}

}  // namespace nft
