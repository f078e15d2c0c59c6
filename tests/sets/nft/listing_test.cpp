// The members read out of nft's plain listing of a set.
#include <gtest/gtest.h>

#include "sets/nft/listing.hpp"
#include "support/table.hpp"

namespace {

using Members = std::vector<std::string>;

// An empty Members and nullopt are different expectations: the first is a successful parse that
// finds no members, the second a listing that must be refused. The name also becomes the test's
// suffix, so it must be unique and hold only letters, digits and underscores.
struct ListingRow {
  const char* name;
  const char* listing;
  std::optional<Members> members;  // nullopt: an error
};
PRINT_TABLE_ROW_AS(ListingRow, name)

class ParseSetElementsTest : public testing::TestWithParam<ListingRow> {};

TEST_P(ParseSetElementsTest, Members) {
  const auto& row = GetParam();
  auto parsed = nft::ParseSetElements(row.listing);
  // Error rows end here, since row.members holds nothing to compare with below.
  if (!row.members) {
    EXPECT_FALSE(parsed) << "parsed " << (parsed ? parsed->size() : 0) << " members";
    return;
  }
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_EQ(*parsed, *row.members);
}

INSTANTIATE_TEST_SUITE_P(
    Listings, ParseSetElementsTest,
    testing::Values(
        ListingRow{"empty_set_has_no_elements_line",
                   "table inet t {\n\tset s {\n\t\ttype ipv4_addr\n\t\tsize 4\n\t}\n}\n", Members{}},
        ListingRow{"members_wrapped_over_lines_in_order",
                   "table inet t {\n\tset s {\n\t\ttype ipv4_addr\n\t\telements = { 10.0.0.2, 10.0.0.1,\n"
                   "\t\t\t     10.0.0.10 }\n\t}\n}\n",
                   Members{"10.0.0.2", "10.0.0.1", "10.0.0.10"}},
        ListingRow{
            "ipv6_members",
            "table inet t {\n\tset s {\n\t\ttype ipv6_addr\n\t\telements = { ::1, 2001:db8::1 }\n\t}\n}\n",
            Members{"::1", "2001:db8::1"}},
        ListingRow{
            "counters_and_comments_are_not_members",
            "table inet t {\n\tset s {\n\t\ttype ipv4_addr\n\t\tcounter\n\t\telements = { 10.0.0.1 counter "
            "packets 0 bytes 0 comment \"a, b } c\",\n\t\t\t     10.0.0.2 counter packets 3 bytes 180 "
            "}\n\t}\n}\n",
            Members{"10.0.0.1", "10.0.0.2"}},
        ListingRow{"no_set_in_the_listing", "table inet t {\n}\n", std::nullopt},
        ListingRow{"elements_never_closed", "table inet t {\n\tset s {\n\t\telements = { 10.0.0.1,\n",
                   std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
