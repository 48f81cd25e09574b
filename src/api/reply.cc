#include "api/reply.h"

#include <cerrno>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

namespace pelrin::api {
namespace {

// Builds the parsed value like nlohmann's own DOM parser, with one change:
// each open object keeps an index of its member names. ordered_json looks
// a name up by walking its members, so a body of 100,000 distinct names
// cost the stock parser 10^10 comparisons (minutes of one worker for one
// request, on a public endpoint); with the index it is linear. A repeated
// name keeps its first place and takes the later value, as before.
class IndexedParser {
public:
    using Json = base::Json;
    explicit IndexedParser(Json& root) : root_(root) {}

    bool null() { return value(nullptr); }
    bool boolean(bool v) { return value(v); }
    bool number_integer(Json::number_integer_t v) { return value(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return value(v); }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return value(v); }
    bool string(Json::string_t& v) { return value(std::move(v)); }
    bool binary(Json::binary_t& v) { return value(Json::binary(std::move(v))); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(Json::string_t& k) {
        auto& obj = *open_.back().value->get_ptr<Json::object_t*>();
        auto [it, added] = open_.back().names.try_emplace(k, obj.size());
        if (added) obj.Container::emplace_back(std::move(k), nullptr);
        slot_ = &obj.Container::operator[](it->second).second;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        error = e.what();
        return false;
    }

    std::optional<std::string> error;

private:
    struct Open {
        Json* value;
        std::unordered_map<std::string, size_t> names;  // objects only
    };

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
    bool value(Json&& v) {
        place(std::move(v));
        return true;
    }
    bool open(Json&& v) {
        open_.push_back(Open{place(std::move(v)), {}});
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    Json& root_;
    std::vector<Open> open_;
    Json* slot_ = nullptr;
};

}  // namespace

void writeJSON(http::ResponseWriter& w, int status, const base::Json& value) {
    w.header().set("Content-Type", "application/json");
    w.header().set("Cache-Control", "no-store");
    w.writeHeader(status);
    std::string text = base::dumpJSON(value);
    text += '\n';
    w.write(text);
}

void beginJSON(http::ResponseWriter& w, int status) {
    w.header().set("Content-Type", "application/json");
    w.header().set("Cache-Control", "no-store");
    w.writeHeader(status);
}

void writeJSONText(http::ResponseWriter& w, int status, std::string_view json) {
    beginJSON(w, status);
    w.write(json);
    w.write("\n");
}

void writeErr(http::ResponseWriter& w, int status, const base::Error& err) {
    if (err.errnum() == EROFS) {
        writeErr(w, 409, kReadOnlyText);
        return;
    }
    writeErr(w, status, err.message());
}

void writeErr(http::ResponseWriter& w, int status, std::string_view message) {
    base::Json j;
    j["error"] = std::string(message);
    writeJSON(w, status, j);
}

base::Result<base::Json> readJSON(http::Request& req) {
    // Read one byte past the limit to tell a full 1 MiB body from a larger one.
    std::string body;
    bool tooLarge = false;
    char buf[16384];
    while (true) {
        auto n = req.body->read(buf, sizeof buf);
        if (!n) return base::fail(n.error());
        if (*n == 0) break;
        if (body.size() + *n > kMaxBody) {
            body.append(buf, kMaxBody - body.size());
            tooLarge = true;
            break;
        }
        body.append(buf, *n);
    }
    if (std::string_view(body).find_first_not_of(" \t\r\n") == std::string_view::npos) {
        if (tooLarge) return base::fail("http: request body too large");
        return base::fail("unexpected end of JSON input");
    }
    // One value is decoded; whatever follows it is not read.
    base::Json value;
    std::optional<std::string> parseError;
    try {
        IndexedParser sax(value);
        base::Json::sax_parse(body, &sax, nlohmann::json::input_format_t::json, /*strict=*/false);
        parseError = sax.error;
    } catch (const nlohmann::json::exception& e) {
        parseError = e.what();
    }
    if (parseError) {
        // A value cut off by the limit reads as malformed; report the limit.
        if (tooLarge) return base::fail("http: request body too large");
        std::string msg = *parseError;
        // "[json.exception.parse_error.101] parse error at ...": keep the readable part.
        if (auto pos = msg.find("] "); pos != std::string::npos) msg = msg.substr(pos + 2);
        return base::fail("invalid JSON: " + msg);
    }
    return value;
}

}  // namespace pelrin::api
