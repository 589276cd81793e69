#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

// The watchdog interval the service manager asks for, read as systemd's sd_watchdog_enabled
// reads it: $WATCHDOG_USEC, a positive count of microseconds, applies unless $WATCHDOG_PID
// names another process (one that handed the variables down to us, say).
struct WatchdogSetting {
    std::optional<std::chrono::microseconds> interval;  // none: no watchdog for this process
    std::string problem;                                // why a value given cannot be used

    static WatchdogSetting fromEnvironment();
    // usec and pid as the variables hold them (null when unset); self is this process.
    static WatchdogSetting read(const char* usec, const char* pid, pid_t self);
};
