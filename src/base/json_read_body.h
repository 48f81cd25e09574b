#pragma once
// Parsing JSON from outside input (request bodies) into a tree whose cost
// is bounded by the text: nesting at most maxDepth levels, and the tree's
// estimated memory at most treeFactor times the text plus a small
// allowance, so a body of a megabyte of "[" or of tiny values cannot turn
// into a hundred megabytes of nodes. Member names are indexed while
// parsing (ordered_json alone looks each one up among all before it); a
// repeated name keeps its first place and takes the later value. Whatever
// follows the first value is not read.

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace pelrin::base {

struct JsonLimits {
    size_t maxDepth = 64;
    size_t treeFactor = 2;
    size_t treeAllowance = 64 * 1024;
};

// Errors: "JSON nested too deeply (more than N levels)", "JSON body too
// complex to read", or "invalid JSON: " and the parser's message.
Result<Json> ParseJSONLimited(std::string_view text, const JsonLimits& limits = {});

}  // namespace pelrin::base
