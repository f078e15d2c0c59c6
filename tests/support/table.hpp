// Shows a row of a test table by one of its fields in test listings, instead
// of gtest's dump of the row's bytes.
#pragma once

#include <ostream>

#define PRINT_TABLE_ROW_AS(Type, field) \
  [[maybe_unused]] inline void PrintTo(const Type& row, std::ostream* os) { *os << row.field; }
