#include "base/json.h"

#include "base/text.h"

namespace pelrin::base {
namespace {

// The dumped text only holds <, > and & inside strings, so a plain
// replacement escapes exactly the string contents. U+2028/U+2029 are
// E2 80 A8 / E2 80 A9 in UTF-8.
std::string escapeHTML(std::string s) {
    size_t extra = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '<' || c == '>' || c == '&') extra += 5;
        else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9'))
            extra += 3;
    }
    if (extra == 0) return s;
    std::string out;
    out.reserve(s.size() + extra);
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        switch (c) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            case '\xE2':
                if (i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
                    out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
                    i += 2;
                    break;
                }
                [[fallthrough]];
            default: out += c;
        }
    }
    return out;
}

}  // namespace

std::string dumpJSON(const Json& value, int indent) {
    return escapeHTML(value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string dumpJSON(const nlohmann::json& value, int indent) {
    return escapeHTML(value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

const Json* memberFold(const Json& obj, std::string_view name) {
    if (!obj.is_object()) return nullptr;
    auto exact = obj.find(std::string(name));
    if (exact != obj.end()) return &*exact;
    for (auto it = obj.begin(); it != obj.end(); ++it)
        if (equalFoldASCII(it.key(), name)) return &it.value();
    return nullptr;
}

}  // namespace pelrin::base
