/*
 * Looks up header fields, query parameters and cookies in the request text. Nothing is cached:
 * query parameters and cookies are parsed anew at each call, with the query methods sharing
 * eachQueryPair and the cookie methods sharing cookies(). Header lookups are linear scans over
 * fields in arrival order, and the views they return point into the stored strings, so changing
 * the headers can leave them dangling.
 */
#include "http/request.h"

#include <algorithm>

#include "base/text.h"

namespace pelrin::http {

std::string_view Headers::get(std::string_view name) const {
    for (const auto& [k, v] : fields_)
        if (base::equalFoldASCII(k, name)) return v;
    // An absent field and one with an empty value look the same here; has() tells them apart.
    return {};
}

bool Headers::has(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(),
                       [&](const auto& f) { return base::equalFoldASCII(f.first, name); });
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [k, v] : fields_)
        if (base::equalFoldASCII(k, name)) out.push_back(v);
    return out;
}

void Headers::set(std::string name, std::string value) {
    // The first occurrence keeps its place so replies keep a stable order.
    auto it = std::find_if(fields_.begin(), fields_.end(),
                           [&](const auto& f) { return base::equalFoldASCII(f.first, name); });
    if (it == fields_.end()) {
        fields_.emplace_back(std::move(name), std::move(value));
        return;
    }
    it->first = std::move(name);
    it->second = std::move(value);
    auto keep = it - fields_.begin();
    // The name parameter has been moved from by now, so the comparison uses the stored copy. It
    // sits before the range being compacted and is not shifted while remove_if runs.
    auto rest = std::remove_if(fields_.begin() + keep + 1, fields_.end(), [&](const auto& f) {
        return base::equalFoldASCII(f.first, fields_[keep].first);
    });
    fields_.erase(rest, fields_.end());
}

void Headers::add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](const auto& f) { return base::equalFoldASCII(f.first, name); });
}

namespace {

// Calls f(name, value) for every well-formed pair of a query string, in
// order, both decoded. Pairs with broken escapes are skipped.
template <class F>
void eachQueryPair(std::string_view q, F&& f) {
    while (!q.empty()) {
        size_t amp = q.find('&');
        std::string_view pair = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
        if (pair.empty()) continue;
        size_t eq = pair.find('=');
        std::string_view rawName = pair.substr(0, eq);
        std::string_view rawValue =
            eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        // Decoding comes after the split, so an escaped "&" or "=" stays part of its name or
        // value: "a=1%262" gives a the value "1&2".
        auto name = unescape(rawName, true);
        auto value = unescape(rawValue, true);
        if (!name || !value) continue;
        // The callback returns false to stop early. It gets the value as a mutable string and may
        // move it out.
        if (!f(*name, *value)) return;
    }
}

}  // namespace

bool isTokenChar(char c) {
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 folds A-Z onto a-z, so one range test covers both cases. The neighbours
    // stay out: "@" becomes "`" and "[" becomes "{".
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            // Both hex digits must be present, so "%4" at the end is malformed. "%2F" gives 2 * 16
            // + 15 = 47, a slash. Output is not decoded again: "%2541" yields "%41".
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = base::hexValue(s[i + 1]);
            int lo = base::hexValue(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::string Request::query(std::string_view name) const {
    std::string found;
    // The first match ends the walk. An empty result can also mean "name=" or a bare "name";
    // hasQuery() separates these from an absent parameter.
    eachQueryPair(rawQuery, [&](const std::string& k, std::string& v) {
        if (k != name) return true;
        found = std::move(v);
        return false;
    });
    return found;
}

std::vector<std::string> Request::queryValues(std::string_view name) const {
    std::vector<std::string> out;
    eachQueryPair(rawQuery, [&](const std::string& k, std::string& v) {
        if (k == name) out.push_back(std::move(v));
        return true;
    });
    return out;
}

bool Request::hasQuery(std::string_view name) const {
    bool found = false;
    eachQueryPair(rawQuery, [&](const std::string& k, const std::string&) {
        // Overwriting found is fine because the walk stops as soon as it becomes true.
        found = k == name;
        return !found;
    });
    return found;
}

std::vector<Cookie> Request::cookies() const {
    std::vector<Cookie> out;
    for (std::string_view line : headers.values("Cookie")) {
        while (!line.empty()) {
            size_t semi = line.find(';');
            std::string_view part = base::trimSpace(line.substr(0, semi));
            line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
            if (part.empty()) continue;
            size_t eq = part.find('=');
            std::string_view name = base::trimSpace(part.substr(0, eq));
            if (name.empty()) continue;
            // A piece without "=" becomes a cookie with an empty value, while one with an empty
            // name was dropped above. Values are not percent-decoded.
            std::string_view value =
                eq == std::string_view::npos ? std::string_view{} : base::trimSpace(part.substr(eq + 1));
            // The length test keeps a lone quote character from counting as both the opening and
            // the closing quote.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            out.push_back(Cookie{std::string(name), std::string(value)});
        }
    }
    return out;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
    // cookies() returns a temporary vector that lives until the loop ends, so the value can be
    // moved out of it.
    for (auto& c : cookies())
        if (c.name == name) return std::move(c.value);
    return std::nullopt;
}

std::string_view Request::pathValue(std::string_view name) const {
    // The returned view points into pathValues and is valid while that entry is unchanged. A name
    // the router did not fill in gives an empty view.
    auto it = pathValues.find(name);
    return it == pathValues.end() ? std::string_view{} : std::string_view(it->second);
}

}  // namespace pelrin::http
