#include "base/json.h"

#include "base/text.h"

namespace pelrin::base {
namespace {

// The dumped text only holds <, > and & inside strings, so a plain
// replacement escapes exactly the string contents. U+2028/U+2029 are
// E2 80 A8 / E2 80 A9 in UTF-8.
std::string escapeHTML(std::string s) {
    // Counts the growth first: < goes from 1 byte to 6, U+2028 from 3 to 6. Text with nothing to
    // escape is returned as it came, and otherwise one reservation fits exactly.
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
            // This byte also leads other characters, such as the euro sign E2 82 AC, so the next
            // two decide; without a match it is copied like any other.
            case '\xE2':
                if (i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
                    out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
                    // Together with the loop's own step this passes all three bytes.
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
    // The replace handler turns broken UTF-8 into U+FFFD where the default would throw. Other
    // non-ASCII text stays raw, which is why escapeHTML looks for the separators as bytes.
    return escapeHTML(value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string dumpJSON(const nlohmann::json& value, int indent) {
    return escapeHTML(value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

void appendJSONString(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    auto plain = [](unsigned char c) {
        return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    };
    for (size_t i = 0; i < s.size();) {
        // Runs of characters that need no escape are copied at once.
        size_t run = i;
        while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
        if (run > i) {
            out.append(s.data() + i, run - i);
            i = run;
            continue;
        }
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '<': out += "\\u003c"; break;
                case '>': out += "\\u003e"; break;
                case '&': out += "\\u0026"; break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out += kHex[c >> 4];
                        out += kHex[c & 15];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        // A well-formed UTF-8 sequence is copied. A broken one becomes one
        // U+FFFD for its lead byte and the continuation bytes that still fit,
        // the way the tree encoder replaces it.
        const size_t len = c >= 0xF5 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        // Counts the bytes that are well formed so far; 0 means c cannot begin a sequence, such as
        // a lone continuation byte.
        size_t good = len == 0 ? 0 : 1;
        for (size_t k = 1; len && k < len && i + k < s.size(); ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            unsigned char lo = 0x80, hi = 0xBF;
            // Only the second byte has narrower limits: after E0 and F0 they bar overlong forms,
            // after ED surrogates, and after F4 values above U+10FFFF.
            if (k == 1) {
                if (c == 0xE0) lo = 0xA0;
                if (c == 0xED) hi = 0x9F;
                if (c == 0xF0) lo = 0x90;
                if (c == 0xF4) hi = 0x8F;
            }
            if (b < lo || b > hi) break;
            ++good;
        }
        if (len == 0 || good < len) {
            out += "\xEF\xBF\xBD";
            // E2 82 followed by "A" has good at 2, so both bytes become one U+FFFD and "A" is read
            // next. With good at 0 the step must still be 1, or the loop would never end.
            i += good == 0 ? 1 : good;
            continue;
        }
        if (len == 3 && c == 0xE2 && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
            out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        } else {
            out.append(s.substr(i, len));
        }
        i += len;
    }
    out += '"';
}

const Json* memberFold(const Json& obj, std::string_view name) {
    if (!obj.is_object()) return nullptr;
    // An exact match wins over one that differs in case; failing that, the first match in the
    // object's order is taken. The pointer leads into obj and is good only while that member
    // exists.
    auto exact = obj.find(std::string(name));
    if (exact != obj.end()) return &*exact;
    for (auto it = obj.begin(); it != obj.end(); ++it)
        if (equalFoldASCII(it.key(), name)) return &it.value();
    return nullptr;
}

}  // namespace pelrin::base
