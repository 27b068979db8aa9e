// "%q"-style quoting: a string in double quotes with backslash escapes.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// Quotes like Go's strconv.Quote: printable characters stay, \a \b \f \n \r
// \t \v \\ \" are escaped, other control characters become \xNN, \uNNNN or
// \UNNNNNNNN, and bytes that are not valid UTF-8 become \xNN.
std::string quote(std::string_view s);

}  // namespace corvane
