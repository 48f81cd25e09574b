#pragma once
// The whole body of a request a test server received.

#include <string>

#include "http/request.h"

namespace pelrin::test {

std::string readBody(http::Request& req);

}  // namespace pelrin::test
