#pragma once
// Small text helpers shared by every module.

#include <string>
#include <string_view>
#include <vector>

namespace pelrin::base {

// A double-quoted form with backslash escapes, as messages print values
// (the "%q" of the message texts): quote("a\"b") == "\"a\\\"b\"".
// Printable characters stay; control characters, invalid UTF-8 and the
// quote and backslash are escaped.
std::string quote(std::string_view s);

// Surrounding white space (space, \t, \n, \v, \f, \r) removed.
std::string_view trimSpace(std::string_view s);
// The parts with sep between each two.
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// Fields separated by runs of white space.
std::vector<std::string_view> fields(std::string_view s);
std::string toLowerASCII(std::string_view s);
bool equalFoldASCII(std::string_view a, std::string_view b);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
// The value of a hexadecimal digit of either case, -1 for any other character.
int hexValue(char c);
// The value of a standard base64 character (A-Z a-z 0-9 + /), -1 for any other.
int base64Value(char c);

}  // namespace pelrin::base
