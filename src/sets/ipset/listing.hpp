// The tool's XML listing turned into the member addresses: the text of every
// //members/member/elem, in order, parsed as the tool's output arrives.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util.hpp"

// A strict streaming parse that holds only the addresses, never the
// document: syntax errors fail it, the declared encoding is honoured,
// nothing is fetched from outside, and a document that declares entities of
// its own is refused. The result is the whole list or an error.
class ListingParser {
 public:
  ListingParser();
  // Each member handed to onMember as soon as its element ends (in the
  // document's order), none kept: Finish then gives an empty list.
  explicit ListingParser(std::function<void(std::string_view)> onMember);
  ListingParser(const ListingParser&) = delete;
  ListingParser& operator=(const ListingParser&) = delete;
  ~ListingParser();

  // The next piece of the listing; pieces after a failure are dropped.
  void Feed(std::string_view piece);
  // Ends the document. Nothing written (or only line ends) is an empty list.
  [[nodiscard]] Result<std::vector<std::string>> Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The same for a listing held whole.
[[nodiscard]] Result<std::vector<std::string>> parseIpsetListing(std::string_view xml);
