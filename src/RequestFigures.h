#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "handlers/IFailureObserver.h"
#include "http_server/IRequestObserver.h"

// What the service has served since it started, as one line for the service manager:
//   200: 5 | 4xx: 400=2 404=1 | 5xx: 502=1 | no answer: 1 | in flight: 0 |
//   last failure: 502 at 2026-12-13 10:42:07 UTC from vault.example.com
// The server tells it every request's start and end (answers by status, requests that went
// without an answer), the handler every failure it answers with the vault's host. A failure
// the server decides alone (413, 503, no answer) has no host.
class RequestFigures : public vx::rc::IRequestObserver, public vx::rc::vault_accessor::handlers::IFailureObserver {
public:
    using Clock = std::function<std::time_t()>;

    explicit RequestFigures(Clock clock = [] { return std::time(nullptr); });

    void requestStarted() noexcept override;
    void requestEnded(AnsweredBy by, int32_t status) noexcept override;
    void answeredFailure(int32_t status, const std::string& vaultHost) noexcept override;

    std::string line() const;
    // The line when anything changed since the last call (the first call always has one).
    std::optional<std::string> takeChangedLine();

private:
    // Statuses from 100 to 599 have a counter each; the rest count as "other".
    static constexpr int32_t kFirstStatus = 100;
    static constexpr int32_t kStatusCount = 500;

    struct Failure {
        std::time_t time = 0;
        int32_t status = 0;  // 0: closed without an answer
        std::string host;
    };

    void noteFailure(int32_t status, const std::string& host) noexcept;
    std::string lineLocked() const;

    const Clock clock_;
    mutable std::mutex mutex_;
    std::array<std::uint64_t, kStatusCount> answered_{};
    std::uint64_t otherStatuses_ = 0;
    std::uint64_t unanswered_ = 0;
    std::uint64_t inFlight_ = 0;
    std::optional<Failure> lastFailure_;
    bool changed_ = true;
};
