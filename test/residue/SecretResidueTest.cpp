// After an answer is out, no copy of the API key, the vault's token or a secret value may be
// left anywhere in the running service's memory. The real executable runs against the dev
// vault (over HTTP and HTTPS); one second after each answer its whole writable memory is
// searched for the request's unique markers.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DevVault.h"
#include "residue/MemoryImage.h"
#include "residue/ServiceProcess.h"
#include "support/TempDir.h"

namespace {

using vx::test::DevVault;
using vx::test::MemoryImage;
using vx::test::ServiceConnection;
using vx::test::ServiceProcess;
using vx::test::TempDir;

constexpr char kAccount[] = "acct";
constexpr auto kSettle = std::chrono::seconds(1);

enum class Transport { Http, Https };

// What the caller sends and how the exchange ends.
struct Situation {
    const char* name;
    int status;
    bool validJson;
    bool loginAccepted;
    std::vector<std::string> ids;  // v1..v3 hold values, "fail" answers 500, "missing" is unknown
    int valuesRead;                // v1..v<n> reached the service
    bool keepOpen;                 // the caller leaves its connection open and idle
    int callers = 1;               // callers sending it at once; the vault answers v1 slowly
};

const std::vector<Situation> kSituations = {
    {"ok_idle", 200, true, true, {"v1", "v2", "v3"}, 3, true},
    {"ok_closed", 200, true, true, {"v1", "v2", "v3"}, 3, false},
    {"login_rejected", 401, true, false, {"v1"}, 0, false},
    {"not_found_later", 404, true, true, {"v1", "v2", "missing"}, 2, false},
    {"vault_500_midway", 500, true, true, {"v1", "v2", "fail", "v3"}, 2, false},
    {"invalid_json", 400, false, true, {"v1"}, 0, false},
    {"two_in_flight", 200, true, true, {"v1", "v2", "v3"}, 3, false, 2},
};

struct Case {
    Situation situation;
    Transport transport;
    std::string tag() const { return std::string(situation.name) + (transport == Transport::Https ? "_https" : "_http"); }
};

void PrintTo(const Case& testCase, std::ostream* out) { *out << testCase.tag(); }

std::vector<Case> allCases() {
    std::vector<Case> cases;
    for (const auto transport : {Transport::Http, Transport::Https}) {
        for (const auto& situation : kSituations) {
            cases.push_back({situation, transport});
        }
    }
    return cases;
}

std::string randomMarker(const std::string& kind) {
    static std::mt19937_64 generator{std::random_device{}()};
    std::ostringstream text;
    text << kind << '-' << std::hex << generator() << generator();
    return text.str();  // at least 20 bytes, unique to this run
}

// The markers of one case, made before the vault starts.
struct Markers {
    std::string apiKey;
    std::string storedKey;  // what the vault accepts for the host
    std::vector<std::string> values;
};


Json::Value parseJson(const std::string& text) {
    Json::Value value;
    Json::Reader().parse(text, value);
    return value;
}

// The tokens the vault saw in Authorization lines of requests for the case's ids.
std::set<std::string> tokensSeen(const DevVault& vault, const std::string& tag) {
    std::set<std::string> tokens;
    const std::string prefix = "Token token=\"";
    for (const auto& line : vault.recordedRequests()) {
        const auto request = parseJson(line);
        if (request["path"].asString().find(tag + "%2F") == std::string::npos) {
            continue;
        }
        for (const auto& header : request["headers"]) {
            const auto value = header[1].asString();
            if (header[0].asString() == "Authorization" && value.rfind(prefix, 0) == 0) {
                tokens.insert(value.substr(prefix.size(), value.size() - prefix.size() - 1));
            }
        }
    }
    return tokens;
}

class SecretResidueTest : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() {
        const char* caDir = std::getenv("VX_TEST_CA_DIR");
        if (caDir == nullptr) {
            skipReason = "needs the test CA (run through run-with-test-ca.sh)";
            return;
        }
        if (!vx::test::enterPrivateNetwork()) {
            skipReason = "no private network namespace here";
            return;
        }
        work = new TempDir("vx-residue");
        Json::Value fixture;
        for (const auto& testCase : allCases()) {
            const auto tag = testCase.tag();
            auto& markers = markersByTag[tag];
            markers.apiKey = randomMarker("apikey");
            markers.storedKey = testCase.situation.loginAccepted ? markers.apiKey : randomMarker("otherkey");
            auto& account = fixture["accounts"][kAccount];
            account["hosts"][tag] = markers.storedKey;
            for (int i = 1; i <= 3; ++i) {
                markers.values.push_back(randomMarker("value" + std::to_string(i)));
                account["variables"][tag + "/v" + std::to_string(i)] = markers.values.back();
            }
            if (testCase.situation.callers > 1) {
                // Slow enough that the callers' requests are in flight together.
                Json::Value slow;
                slow["value"] = markers.values.front();
                slow["delay"] = 0.5;
                account["variables"][tag + "/v1"] = slow;
            }
            account["variables"][tag + "/fail"]["status"] = 500;
        }
        vault = new DevVault(work->str(), fixture.toStyledString(), caDir);
        const char* chosen = std::getenv("VX_RESIDUE_SERVICE");  // another build to measure
        service = new ServiceProcess(chosen != nullptr ? chosen : VAULT_ACCESSOR,
                                     {"-C", "", "-L", work->file("logs")}, work->str());
    }

    static void TearDownTestSuite() {
        delete service;
        delete vault;
        delete work;
        service = nullptr;
        vault = nullptr;
        work = nullptr;
    }

    void SetUp() override {
        if (!skipReason.empty()) {
            GTEST_SKIP() << skipReason;
        }
    }

    static std::string requestBody(const Case& testCase, const Markers& markers) {
        const auto tag = testCase.tag();
        if (!testCase.situation.validJson) {
            return "{\"vaultType\": \"conjur\", \"vaultAuthentication\": {\"apiKey\": \"" + markers.apiKey +
                   "\", \"hostId\": \"" + tag + "\",";
        }
        Json::Value body;
        body["vaultType"] = "conjur";
        body["vaultUrl"] = testCase.transport == Transport::Https ? vault->httpsUrl() : vault->httpUrl();
        body["vaultAuthentication"]["account"] = kAccount;
        body["vaultAuthentication"]["hostId"] = tag;
        body["vaultAuthentication"]["apiKey"] = markers.apiKey;
        for (const auto& id : testCase.situation.ids) {
            body["vaultCredentials"].append(tag + "/" + id);
        }
        return body.toStyledString();
    }

    static inline std::string skipReason;
    static inline TempDir* work = nullptr;
    static inline DevVault* vault = nullptr;
    static inline ServiceProcess* service = nullptr;
    static inline std::map<std::string, Markers> markersByTag;
};

TEST_P(SecretResidueTest, NoCopyOfAnySecretRemainsOnceTheAnswerIsOut) {
    const auto& testCase = GetParam();
    const auto tag = testCase.tag();
    const auto& markers = markersByTag.at(tag);

    std::vector<ServiceConnection> callers(static_cast<std::size_t>(testCase.situation.callers));
    std::vector<int> statuses(callers.size());
    std::vector<std::thread> posting;
    for (std::size_t i = 0; i < callers.size(); ++i) {
        posting.emplace_back([&, i] { statuses[i] = callers[i].post(requestBody(testCase, markers), testCase.situation.keepOpen); });
    }
    for (std::size_t i = 0; i < callers.size(); ++i) {
        posting[i].join();
        EXPECT_EQ(statuses[i], testCase.situation.status);
        if (!testCase.situation.keepOpen) {
            callers[i].close();
        }
    }
    std::this_thread::sleep_for(kSettle);

    // What the service held at some point: the key, each token (as received, which is also
    // how the Authorization line carries it) and the values it read.
    std::map<std::string, std::string> searched{{"api key", markers.apiKey}};
    const auto tokens = tokensSeen(*vault, tag);
    ASSERT_EQ(tokens.empty(), !(testCase.situation.validJson && testCase.situation.loginAccepted));
    if (testCase.situation.callers > 1) {
        EXPECT_EQ(tokens.size(), static_cast<std::size_t>(testCase.situation.callers)) << "one login per caller";
    }
    int login = 0;
    for (const auto& token : tokens) {
        // The token's tail: the random signature, unique to this login.
        searched["token" + std::string(tokens.size() > 1 ? " " + std::to_string(++login) : "")] =
            token.substr(token.size() - 48, 40);
    }
    for (int i = 0; i < testCase.situation.valuesRead; ++i) {
        searched["value " + std::to_string(i + 1)] = markers.values[static_cast<std::size_t>(i)];
    }

    const MemoryImage image(service->pid());
    std::ostringstream counts;
    std::ostringstream places;
    std::size_t total = 0;
    for (const auto& [what, marker] : searched) {
        const auto found = image.places(marker);
        total += found.size();
        counts << ' ' << what << '=' << found.size();
        for (const auto& place : found) {
            places << "\n  " << what << " at " << place;
        }
    }
    std::cout << "[ residue  ] " << tag << ":" << counts.str() << " (" << image.size() / 1024 << " KiB searched)\n";
    EXPECT_EQ(total, 0U) << "copies left in the service's memory:" << counts.str() << places.str();
}

INSTANTIATE_TEST_SUITE_P(Situations, SecretResidueTest, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<Case>& row) { return row.param.tag(); });

}  // namespace
