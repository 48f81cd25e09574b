#pragma once
// Request records shared by several endpoints.

#include "api/reply.h"
#include "users/user.h"

namespace pelrin::api {

// A NewUser from a request body (setup and user creation).
users::NewUser readNewUser(Members& m);

}  // namespace pelrin::api
