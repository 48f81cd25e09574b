/*
 * Copies typed fields out of a JSON object into C++ variables, gathering failures in one place.
 * Every get overload asks find for the member, checks its JSON type and assigns only once the
 * value has passed. The first failure is stored in error_, which makes find return nullptr from
 * then on, so a caller can make all its reads in a row and ask status() or check() once at the
 * end.
 */
#include "base/json_read.h"

#include <limits>
#include <stdexcept>

#include <fmt/format.h>

namespace pelrin::base {

// Only a reference to value is kept, so it must outlive the reader.
JsonReader::JsonReader(const Json& value, std::string_view what) : value_(value) {
    if (!value_.is_object() && !value_.is_null())
        error_ = Error(ErrorKind::Invalid,
                       fmt::format("json: cannot decode {} into {}", std::string(value_.type_name()),
                                   what == "value" ? std::string("an object") : "a " + std::string(what)));
}

// An earlier error also gives nullptr, so callers take it as nothing to do, not as proof that the
// member is absent.
const Json* JsonReader::find(std::string_view name) {
    if (error_ || !value_.is_object()) return nullptr;
    const Json* m = memberFold(value_, name);
    if (!m || m->is_null()) return nullptr;
    return m;
}

void JsonReader::wrongType(std::string_view name, const Json& v, std::string_view want) {
    if (!error_)
        error_ = Error(ErrorKind::Invalid, fmt::format("json: cannot decode {} into field \"{}\" of type {}",
                                                      std::string(v.type_name()), name, want));
}

void JsonReader::get(std::string_view name, std::string& dst) {
    const Json* m = find(name);
    if (!m) return;
    if (!m->is_string()) return wrongType(name, *m, "string");
    dst = m->get<std::string>();
}

void JsonReader::get(std::string_view name, bool& dst) {
    const Json* m = find(name);
    if (!m) return;
    if (!m->is_boolean()) return wrongType(name, *m, "bool");
    dst = m->get<bool>();
}

namespace {

// Unsigned is tested first because is_number_integer is also true for unsigned values, and reading
// one above the int64_t maximum as int64_t would turn it negative. For int32_t, 3000000000 exceeds
// 2147483647 and gives nullopt. Floating-point values are refused even when whole, such as 5.0.
template <class Int>
std::optional<Int> integer(const Json& m) {
    using Lim = std::numeric_limits<Int>;
    if (m.is_number_unsigned()) {
        auto v = m.get<uint64_t>();
        if (v > static_cast<uint64_t>(Lim::max())) return std::nullopt;
        return static_cast<Int>(v);
    }
    if (!m.is_number_integer()) return std::nullopt;
    auto v = m.get<int64_t>();
    if (v < static_cast<int64_t>(Lim::min()) || v > static_cast<int64_t>(Lim::max())) return std::nullopt;
    return static_cast<Int>(v);
}

}  // namespace

void JsonReader::get(std::string_view name, int32_t& dst) {
    const Json* m = find(name);
    if (!m) return;
    auto v = integer<int32_t>(*m);
    if (!v) return wrongType(name, *m, "int32");
    dst = *v;
}

void JsonReader::get(std::string_view name, int64_t& dst) {
    const Json* m = find(name);
    if (!m) return;
    auto v = integer<int64_t>(*m);
    if (!v) return wrongType(name, *m, "int64");
    dst = *v;
}

void JsonReader::get(std::string_view name, Time& dst) {
    const Json* m = find(name);
    if (!m) return;
    if (!m->is_string()) return wrongType(name, *m, "time");
    auto t = parseRFC3339(m->get_ref<const std::string&>());
    if (!t) {
        if (!error_) error_ = Error(ErrorKind::Invalid, fmt::format("json: field \"{}\" is not an RFC 3339 time", name));
        return;
    }
    dst = *t;
}

void JsonReader::get(std::string_view name, std::map<std::string, std::string>& dst) {
    const Json* m = find(name);
    if (!m) return;
    if (!m->is_object()) return wrongType(name, *m, "object");
    // Filled aside and moved in at the end, so a bad entry leaves dst unchanged and a good object
    // replaces the old entries instead of merging with them. A null entry is an error here, unlike
    // a null member.
    std::map<std::string, std::string> out;
    for (auto it = m->begin(); it != m->end(); ++it) {
        if (!it.value().is_string()) return wrongType(name, it.value(), "string");
        out[it.key()] = it.value().get<std::string>();
    }
    dst = std::move(out);
}

void JsonReader::get(std::string_view name, std::vector<std::string>& dst) {
    const Json* m = find(name);
    if (!m) return;
    if (!m->is_array()) return wrongType(name, *m, "list");
    std::vector<std::string> out;
    for (const auto& e : *m) {
        if (!e.is_string()) return wrongType(name, e, "string");
        out.push_back(e.get<std::string>());
    }
    dst = std::move(out);
}

Status JsonReader::status() const {
    if (error_) return fail(*error_);
    return {};
}

void JsonReader::check() const {
    if (error_) throw std::runtime_error(error_->message());
}

}  // namespace pelrin::base
