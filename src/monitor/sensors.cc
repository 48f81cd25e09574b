/*
 * Walks the hwmon directories under root and collects their temperature inputs into one map, in
 * degrees Celsius. Whatever cannot be opened or read is left out without an error, so a system
 * without hwmon gives an empty map.
 */
#include "monitor/sensors.h"

#include <dirent.h>

#include <charconv>

#include "base/state_file.h"
#include "base/text.h"

namespace pelrin::monitor {

std::map<std::string, double> boardTemperatures(const std::string& root) {
    std::map<std::string, double> out;
    const std::string base = base::joinPath(root, "sys/class/hwmon");
    DIR* d = ::opendir(base.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (!n.starts_with("hwmon")) continue;
        const std::string dir = base + "/" + std::string(n);
        auto nameText = base::readFile(dir + "/name");
        std::string name = nameText ? std::string(base::trimSpace(*nameText)) : "";
        // This has to come before the inputs are read, because reading a drivetemp input is what
        // reaches the disk.
        if (name == "drivetemp") continue;
        DIR* s = ::opendir(dir.c_str());
        if (!s) continue;
        while (dirent* f = ::readdir(s)) {
            std::string_view fn = f->d_name;
            if (!fn.starts_with("temp") || !fn.ends_with("_input")) continue;
            auto text = base::readFile(dir + "/" + std::string(fn));
            if (!text) continue;
            auto v = base::trimSpace(*text);
            double milli = 0;
            std::from_chars(v.data(), v.data() + v.size(), milli);
            // Cutting the six characters of "_input" turns "temp1_input" into "temp1". The kernel
            // reports thousandths of a degree, so 45500 becomes 45.5.
            out[name + "/" + std::string(fn.substr(0, fn.size() - 6))] = milli / 1000;
        }
        ::closedir(s);
    }
    ::closedir(d);
    return out;
}

}  // namespace pelrin::monitor
