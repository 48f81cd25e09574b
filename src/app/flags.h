#pragma once
// The command line and the settled configuration of one agent process.

#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace pelrin::app {

struct Flags {
    std::string listen = ":8080";
    bool sim = false;
    std::string scenario;
    std::string data = "/srv/pelrin";
    std::string state = "/var/lib/pelrin";
    std::string release;
    std::string platform;
    std::string tlsListen;
    std::set<std::string> given;  // flags set explicitly, by name
};

enum class ParseOutcome { Ok, Help, Error };

// Flags take one dash (two are accepted too), the value as the next
// argument or after "=": -listen :9000, -listen=:9000; -sim alone turns the
// switch on. Parsing stops at "--" or the first argument that is not a flag.
// On Error, message holds the parser's complaint.
ParseOutcome parseFlags(const std::vector<std::string>& args, Flags& out, std::string& message);
std::string usage();

// The paths and address after the mode and simulator defaults.
struct Config {
    Flags flags;
    std::string listen, data, state, release, platform, scenario;
    std::string tlsListen;  // empty: no TLS listener
    bool sim = false;
    std::string description;  // the mode's words in the start-up line
};

// Fails with "unknown -platform %q" or "-sim and -platform cannot be combined".
base::Result<Config> settle(const Flags& f);

}  // namespace pelrin::app
