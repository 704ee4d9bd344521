// The machine's load averages (1, 5, 15 minutes) as /proc/loadavg gives them: speed figures
// depend on what else runs.
#pragma once

#include <fstream>
#include <string>

namespace BenchLoad {

inline std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return in ? a + " " + b + " " + c : "?";
}

}  // namespace BenchLoad
