#include "base/json_read_body.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

namespace pelrin::base {
namespace {

// Estimated bytes a node costs: the value, its heap object, the growth
// slack of its parent's vector, and for a member its name and index entry.
constexpr size_t kValueCost = 32;
constexpr size_t kHeapCost = 48;
constexpr size_t kMemberCost = 160;

// Builds the tree like nlohmann's own DOM parser, with each open object
// keeping an index of its member names, a depth limit and a cost budget.
class LimitedParser {
public:
    LimitedParser(Json& root, const JsonLimits& limits, size_t budget) : root_(root), limits_(limits), budget_(budget) {}

    bool null() { return value(nullptr, 0); }
    bool boolean(bool v) { return value(v, 0); }
    bool number_integer(Json::number_integer_t v) { return value(v, 0); }
    bool number_unsigned(Json::number_unsigned_t v) { return value(v, 0); }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return value(v, 0); }
    bool string(Json::string_t& v) {
        size_t cost = kHeapCost + v.size();
        return value(std::move(v), cost);
    }
    bool binary(Json::binary_t& v) {
        size_t cost = kHeapCost + v.size();
        return value(Json::binary(std::move(v)), cost);
    }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(Json::string_t& k) {
        if (!charge(kMemberCost + 2 * k.size())) return false;
        auto& obj = *open_.back().value->get_ptr<Json::object_t*>();
        auto [it, added] = open_.back().names.try_emplace(k, obj.size());
        if (added) obj.Container::emplace_back(std::move(k), nullptr);
        slot_ = &obj.Container::operator[](it->second).second;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        std::string msg = e.what();
        // "[json.exception.parse_error.101] parse error at ...": keep the readable part.
        if (auto pos = msg.find("] "); pos != std::string::npos) msg = msg.substr(pos + 2);
        error = "invalid JSON: " + msg;
        return false;
    }

    std::optional<std::string> error;

private:
    struct Open {
        Json* value;
        std::unordered_map<std::string, size_t> names;  // objects only
    };

    bool charge(size_t cost) {
        if (cost > budget_) {
            error = "JSON body too complex to read";
            return false;
        }
        budget_ -= cost;
        return true;
    }
    // Where the next value goes: the root, the end of the open array or the
    // member named last.
    Json* place(Json&& v) {
        if (open_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Json& parent = *open_.back().value;
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        *slot_ = std::move(v);
        return slot_;
    }
    bool value(Json&& v, size_t extra) {
        if (!charge(kValueCost + extra)) return false;
        place(std::move(v));
        return true;
    }
    bool open(Json&& v) {
        if (open_.size() >= limits_.maxDepth) {
            error = fmt::format("JSON nested too deeply (more than {} levels)", limits_.maxDepth);
            return false;
        }
        if (!charge(kValueCost + kHeapCost)) return false;
        open_.push_back(Open{place(std::move(v)), {}});
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    Json& root_;
    const JsonLimits& limits_;
    size_t budget_;
    std::vector<Open> open_;
    Json* slot_ = nullptr;
};

}  // namespace

Result<Json> ParseJSONLimited(std::string_view text, const JsonLimits& limits) {
    Json value;
    std::optional<std::string> error;
    try {
        LimitedParser sax(value, limits, text.size() * limits.treeFactor + limits.treeAllowance);
        Json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, /*strict=*/false);
        error = sax.error;
    } catch (const nlohmann::json::exception& e) {
        error = std::string("invalid JSON: ") + e.what();
    }
    if (error) return fail(*error);
    return value;
}

}  // namespace pelrin::base
