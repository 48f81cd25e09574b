#pragma once
// JSON encoding as the agent writes it everywhere (replies and state files):
// the characters <, > and & inside strings are written as \u003c, \u003e
// and \u0026 (so a reply can never be read as HTML), U+2028 and U+2029 are
// escaped, and invalid UTF-8 becomes U+FFFD instead of failing.
//
// Records are built as ordered_json (field order kept); objects built from
// tables use std::map or json (keys in ascending byte order).

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/time.h"

namespace pelrin::base {

using Json = nlohmann::ordered_json;

// Compact when indent < 0, else indented by that many spaces. No trailing newline.
std::string dumpJSON(const Json& value, int indent = -1);
std::string dumpJSON(const nlohmann::json& value, int indent = -1);

// Appends s as a JSON string literal, escaped exactly as dumpJSON escapes
// strings. For replies too large to build as a tree first (folder listings).
void appendJSONString(std::string& out, std::string_view s);

// The member of obj named name: the exact name if present, else the first
// whose name matches without regard to ASCII letter case; nullptr if none
// or obj is not an object.
const Json* memberFold(const Json& obj, std::string_view name);

}  // namespace pelrin::base

namespace pelrin::base {
inline void to_json(Json& j, const Time& t) { j = formatRFC3339(t); }
}  // namespace pelrin::base
