#pragma once
// Reading records from JSON objects, for request bodies and state files alike.
//
// Member names match without regard to ASCII letter case (an exact match is
// preferred); a member that is absent or null leaves the destination as it
// was (an optional stays empty); unknown members are ignored. A member of
// the wrong type, an integer out of range or an unreadable time is an
// error; the first one is kept and later reads do nothing.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace pelrin::base {

class JsonReader {
public:
    // what names the record in errors ("user", "job"); a value that is
    // neither an object nor null is an error at once.
    explicit JsonReader(const Json& value, std::string_view what = "value");

    void get(std::string_view name, std::string& dst);
    void get(std::string_view name, bool& dst);
    void get(std::string_view name, int32_t& dst);
    void get(std::string_view name, int64_t& dst);
    void get(std::string_view name, Time& dst);  // RFC 3339 text
    void get(std::string_view name, std::map<std::string, std::string>& dst);
    void get(std::string_view name, std::vector<std::string>& dst);
    template <class T>
    void get(std::string_view name, std::optional<T>& dst) {
        const Json* m = find(name);
        if (!m) return;
        T v{};
        get(name, v);
        if (!error_) dst = std::move(v);
    }

    // Whether the value was null (a record written as null keeps its defaults).
    bool isNull() const { return value_.is_null(); }
    Status status() const;
    // For from_json: throws std::runtime_error with the first error.
    void check() const;

private:
    const Json* find(std::string_view name);
    void wrongType(std::string_view name, const Json& v, std::string_view want);

    const Json& value_;
    std::optional<Error> error_;
};

}  // namespace pelrin::base
