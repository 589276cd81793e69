/*
 * Reads this process's peak resident memory from /proc/self/status and its CPU time from
 * getrusage.
 */
#include "ProcessFigures.h"

#include <sys/resource.h>

#include <fstream>
#include <string>

namespace vx::test {

long peakResidentMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            // The number after the six-character tag is in kB, so dividing by 1024 gives MiB; -1
            // means no such line was found.
            return std::stol(line.substr(6)) / 1024;
        }
    }
    return -1;
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace vx::test
