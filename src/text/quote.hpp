// The quoted-string form used in log records and parse errors: printable
// characters as they are, everything else escaped.
#pragma once

#include <string>
#include <string_view>

namespace text {

// s in double quotes: '"' and '\\' with a backslash, \a \b \f \n \r \t \v,
// other control bytes, DEL and each byte of invalid UTF-8 as \xNN, other
// non-printable characters as \uNNNN or \UNNNNNNNN, the rest as it is.
std::string Quote(std::string_view s);
// Quote(s) appended to out, without a string of its own.
void AppendQuoted(std::string& out, std::string_view s);

// For echoing caller input in a warning: the same escaping of non-printable
// characters as Quote, but without the surrounding quotes and leaving '"'
// and '\\' as they are.
std::string EscapeControls(std::string_view s);

}  // namespace text
