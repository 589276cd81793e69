/*
 * Turns $WATCHDOG_USEC and $WATCHDOG_PID into a WatchdogSetting. The interval is set only when the
 * microsecond count is usable and the pid, when given, is this process. A malformed value leaves
 * the interval empty and fills problem.
 */
#include "WatchdogSetting.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace {

// Digits only, as systemd's own parsers take them: no sign, no blanks, no other base.
std::optional<std::uint64_t> parseUnsigned(const char* text) {
    if (*text == '\0') {
        return std::nullopt;
    }
    for (const char* c = text; *c != '\0'; ++c) {
        if (!std::isdigit(static_cast<unsigned char>(*c))) {
            return std::nullopt;
        }
    }
    errno = 0;
    const unsigned long long value = std::strtoull(text, nullptr, 10);
    // With digits only, overflow is the one error left: a value past the 64-bit range sets ERANGE
    // and is refused rather than taken as the saturated maximum.
    if (errno == ERANGE) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

WatchdogSetting WatchdogSetting::fromEnvironment() {
    return read(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"), getpid());
}

WatchdogSetting WatchdogSetting::read(const char* usec, const char* pid, pid_t self) {
    WatchdogSetting setting;
    if (usec == nullptr) {
        return setting;
    }
    // systemd's "infinity" is the largest 64-bit value; it never sends that as an interval.
    const auto micros = parseUnsigned(usec);
    // Besides zero and infinity, counts larger than chrono::microseconds can hold are refused, so
    // the conversion below cannot overflow.
    if (!micros || *micros == 0 || *micros == std::numeric_limits<std::uint64_t>::max() ||
        *micros > static_cast<std::uint64_t>(std::numeric_limits<std::chrono::microseconds::rep>::max())) {
        setting.problem = std::string("unusable WATCHDOG_USEC ") + usec;
        return setting;
    }
    if (pid != nullptr) {
        const auto owner = parseUnsigned(pid);
        if (!owner || *owner == 0 || *owner > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) {
            setting.problem = std::string("unusable WATCHDOG_PID ") + pid;
            return setting;
        }
        // A valid pid of another process yields neither an interval nor a problem.
        if (static_cast<pid_t>(*owner) != self) {
            return setting;  // meant for another process
        }
    }
    setting.interval = std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(*micros));
    return setting;
}
