/*
 * Turns the command line into the settings the agent runs with, in two steps. parseFlags copies
 * each flag's text into Flags and notes its name in given; settle then fills in the paths and
 * addresses that depend on the mode, using given to tell a chosen value from a default. One table
 * drives both the parsing and the usage text. settle expects a Flags that parseFlags accepted, and
 * reports a bad mode as an error for the caller to log.
 */
#include "app/flags.h"

#include <optional>

#include <fmt/format.h>

#include "base/state_file.h"
#include "base/text.h"

namespace pelrin::app {
namespace {

struct FlagDef {
    const char* name;
    bool isSwitch;
    const char* help;
};

// A new string flag needs a row here and a branch in textField. parseFlags stores the value of any
// isSwitch row in sim, so a second switch would need a target of its own.
constexpr FlagDef kFlags[] = {
    {"data", false, "data volume holding shares"},
    {"listen", false, "address to serve on"},
    {"platform", false,
     "\"\" (Pelrin is the OS), \"wdos5\" (My Cloud OS 5 app) or \"kexec\" (Pelrin's own kernel, started from My Cloud OS)"},
    {"release", false, "release to install (default <state>/release)"},
    {"scenario", false, "simulator scenario: degraded-raid, bad-disk, unknown-uboot, low-space, wrong-model"},
    {"sim", true, "simulate an EX2 Ultra (no hardware access)"},
    {"state", false, "agent state: users, backups"},
    {"tls-listen", false,
     "address to serve HTTPS on, \"off\" for none (default :8443 on the box; off in the platform modes and with -sim)"},
};

// Gives null for a name without a text field, such as sim. parseFlags dereferences the result
// unchecked, which holds as long as each non-switch row of kFlags has a branch here.
std::string* textField(Flags& f, std::string_view name) {
    if (name == "listen") return &f.listen;
    if (name == "scenario") return &f.scenario;
    if (name == "data") return &f.data;
    if (name == "state") return &f.state;
    if (name == "release") return &f.release;
    if (name == "platform") return &f.platform;
    if (name == "tls-listen") return &f.tlsListen;
    return nullptr;
}

// For the usage text alone: the values in force come from the initializers in Flags, so the two
// must be changed together. An empty result leaves out the "(default ...)" part.
const char* defaultOf(std::string_view name) {
    if (name == "listen") return ":8080";
    if (name == "data") return "/srv/pelrin";
    if (name == "state") return "/var/lib/pelrin";
    return "";
}

// nullopt means neither spelling matched, which parseFlags reports as an error instead of taking
// it for false.
std::optional<bool> parseBool(std::string_view v) {
    if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
    if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
    return std::nullopt;
}

}  // namespace

std::string usage() {
    std::string out = "Usage of pelrind:\n";
    for (const auto& f : kFlags) {
        out += fmt::format("  -{}{}\n    \t{}", f.name, f.isSwitch ? "" : " string", f.help);
        std::string_view def = defaultOf(f.name);
        if (!def.empty()) out += fmt::format(" (default {})", base::quote(def));
        out += '\n';
    }
    return out;
}

ParseOutcome parseFlags(const std::vector<std::string>& args, Flags& out, std::string& message) {
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view a = args[i];
        // A lone "-" counts as a non-flag argument too, and the size test makes body[0] below
        // valid.
        if (a.size() < 2 || a[0] != '-') break;  // first non-flag argument ends the flags
        std::string_view body = a.substr(1);
        if (body[0] == '-') {
            body.remove_prefix(1);
            if (body.empty()) break;  // "--"
        }
        // Catches forms such as "---sim" and "-=x", which have no usable name.
        if (body.empty() || body[0] == '-' || body[0] == '=') {
            message = fmt::format("bad flag syntax: {}", a);
            return ParseOutcome::Error;
        }
        std::string name(body);
        std::optional<std::string> value;
        // Splits at the first "=", so -release=a=b gives the value "a=b". "-listen=" gives an
        // empty value, which is not the same as no value.
        if (auto eq = body.find('='); eq != std::string_view::npos) {
            name = std::string(body.substr(0, eq));
            value = std::string(body.substr(eq + 1));
        }
        if (name == "h" || name == "help") return ParseOutcome::Help;
        const FlagDef* def = nullptr;
        for (const auto& f : kFlags)
            if (name == f.name) def = &f;
        if (!def) {
            message = fmt::format("flag provided but not defined: -{}", name);
            return ParseOutcome::Error;
        }
        // A switch never consumes the next argument: in "-sim false" the switch is on, and "false"
        // ends the parsing. Turning it off takes -sim=false.
        if (def->isSwitch) {
            bool on = true;
            if (value) {
                auto b = parseBool(*value);
                if (!b) {
                    message = fmt::format("invalid boolean value {} for -{}: parse error", base::quote(*value), name);
                    return ParseOutcome::Error;
                }
                on = *b;
            }
            out.sim = on;
        } else {
            if (!value) {
                if (i + 1 >= args.size()) {
                    message = fmt::format("flag needs an argument: -{}", name);
                    return ParseOutcome::Error;
                }
                // The next argument is taken whatever it looks like, so "-data -sim" sets data to
                // "-sim". The increment keeps the loop from reading it again as a flag.
                value = args[++i];
            }
            *textField(out, name) = *value;
        }
        out.given.insert(name);
    }
    return ParseOutcome::Ok;
}

// The order matters: platform defaults first, then the simulator's, then what is derived from the
// final state path and mode.
base::Result<Config> settle(const Flags& f) {
    Config c;
    c.flags = f;
    c.listen = f.listen;
    c.data = f.data;
    c.state = f.state;
    c.release = f.release;
    c.platform = f.platform;
    c.scenario = f.scenario;
    c.sim = f.sim;
    auto given = [&](const char* n) { return f.given.count(n) > 0; };

    if (!c.platform.empty()) {
        if (c.platform == "kexec") {
            if (!given("data")) c.data = "/mnt/HD/HD_a2";
            if (!given("state")) c.state = "/tmp/pelrin_state";
        } else if (c.platform == "wdos5") {
            if (!given("data")) c.data = "/mnt/HD/HD_a2";
            if (!given("state")) c.state = "/mnt/HD/HD_a2/Nas_Prog/pelrin_state";
        } else {
            return base::fail(fmt::format("unknown -platform {}", base::quote(c.platform)));
        }
        if (!given("listen")) c.listen = ":8090";
        if (c.sim) return base::fail("-sim and -platform cannot be combined");
    }
    if (c.sim) {
        // These literals must equal the defaults in Flags, or a simulator run would work in the
        // device's folders.
        if (c.data == "/srv/pelrin") c.data = "./sim-data/shares";
        if (c.state == "/var/lib/pelrin") c.state = "./sim-data/state";
    }
    // Has to follow the state defaults: with -platform kexec and no other paths, release becomes
    // /tmp/pelrin_state/release.
    if (c.release.empty()) c.release = base::joinPath(c.state, "release");
    // HTTPS by default only where the agent is the box's system; beside
    // another system and in the simulator it is asked for.
    c.tlsListen = given("tls-listen") ? f.tlsListen : (c.platform.empty() && !c.sim ? ":8443" : "");
    // Callers test for an empty string alone, so "off" is folded into it.
    if (c.tlsListen == "off") c.tlsListen.clear();

    if (c.sim) c.description = fmt::format("simulator ({})", c.scenario.empty() ? "healthy" : c.scenario);
    else if (c.platform.empty()) c.description = "device";
    else if (c.platform == "wdos5") c.description = "on top of " + c.platform;
    else c.description = "own kernel (kexec from My Cloud OS)";
    return c;
}

}  // namespace pelrin::app
