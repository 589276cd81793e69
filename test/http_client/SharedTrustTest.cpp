// Handles that keep the default trust verify against one shared store (TrustStore) instead of
// libcurl's own loading; everything else about verification stays as it was.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ClientTestHelpers.h"
#include "http_client/TrustStore.h"
#include "support/TempDir.h"
#include "support/TestHttpServer.h"

namespace vx::shared::agents::measurements::http {
namespace {

using testing::prepare;
using vx::test::TestHttpServer;
constexpr ICurlHandle::Result kOk = CURLE_OK;
constexpr ICurlHandle::Result kUnverified = CURLE_PEER_FAILED_VERIFICATION;

class SharedTrust : public ::testing::Test {
protected:
    // The shared store trusts `trusted`'s CA only; `other` has a CA of its own.
    void SetUp() override {
        trustFile = dir.writeFile("trust.pem", trusted.caPem());
        std::filesystem::create_directory(dir.path() / "certs");
        trust = std::make_shared<TrustStore>(trustFile, dir.file("certs"));
    }

    ICurlHandle::Result fetch(CurlHandle& handle, const std::string& url) {
        std::string body;
        prepare(handle, url, body);
        return handle.perform();
    }

    vx::test::TempDir dir{"vx-trust"};
    TestHttpServer trusted{TestHttpServer::Tls::On};
    TestHttpServer other{TestHttpServer::Tls::On};
    std::string trustFile;
    std::shared_ptr<TrustStore> trust;
};

TEST_F(SharedTrust, VerifiesPeerAndHostAsBefore) {
    const std::string renamed = "https://vault.invalid:" + std::to_string(trusted.port()) + "/";
    struct Case {
        const char* what;
        std::string url;
        std::string ownCaFile;  // given with setCaInfo when not empty
        ICurlHandle::Result expected;
    };
    const std::vector<Case> cases = {
        {"trusted server", trusted.url("/"), "", kOk},
        {"server of another CA", other.url("/"), "", kUnverified},
        {"trusted server under a name its certificate lacks", renamed, "", kUnverified},
        {"own CA file: its server", other.url("/"), other.caFile(), kOk},
        {"own CA file: the shared store's server", trusted.url("/"), other.caFile(), kUnverified},
    };
    for (const auto& c : cases) {
        CurlHandle handle(trust);
        std::string body;
        prepare(handle, c.url, body);
        ASSERT_EQ(kOk, handle.setResolve("vault.invalid", {"127.0.0.1"}, trusted.port()));
        if (!c.ownCaFile.empty()) {
            ASSERT_EQ(kOk, handle.setCaInfo(c.ownCaFile));
        }
        EXPECT_EQ(c.expected, handle.perform()) << c.what << ": " << handle.getErrorMessage();
    }
}

TEST_F(SharedTrust, OneStoreServesEveryExchangeUntilTheFileChanges) {
    const auto first = trust->current();
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(first, trust->current()) << "parsed once, shared";

    CurlHandle handle(trust);
    EXPECT_EQ(kOk, fetch(handle, trusted.url("/")));
    // Rewritten in place at once, as a bind-mounted bundle is: within the time stamps' resolution.
    dir.writeFile("trust.pem", other.caPem());
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    EXPECT_EQ(kUnverified, fetch(handle, trusted.url("/"))) << handle.getErrorMessage();
    EXPECT_EQ(kOk, fetch(handle, other.url("/"))) << handle.getErrorMessage();

    dir.writeFile("trust.pem", "not a certificate\n");
    EXPECT_EQ(nullptr, TrustStore(trustFile, "").current()) << "an unreadable file gives no store";
    EXPECT_EQ(nullptr, TrustStore(dir.file("missing.pem"), "").current());
}

// What a transfer's TLS connection ended up with, read while the transfer runs.
struct Seen {
    CURL* easy = nullptr;
    int securityLevel = -1;
    uint64_t options = 0;
};

size_t inspectConnection(char*, size_t size, size_t count, void* out) {
    auto* seen = static_cast<Seen*>(out);
    const curl_tlssessioninfo* info = nullptr;
    if (curl_easy_getinfo(seen->easy, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info != nullptr &&
        info->internals != nullptr) {
        auto* ssl = static_cast<SSL*>(info->internals);
        seen->securityLevel = SSL_get_security_level(ssl);
        seen->options = SSL_get_options(ssl);
    }
    return size * count;
}

TEST_F(SharedTrust, LegacyTlsStillAppliesToTheConnection) {
    constexpr uint64_t legacyBits = SSL_OP_LEGACY_SERVER_CONNECT | SSL_OP_ALLOW_UNSAFE_LEGACY_RENEGOTIATION;
    trusted.respond({200, {}, "body"});
    CurlHandle handle(trust);
    std::string ignored;
    prepare(handle, trusted.url("/"), ignored);
    Seen seen;
    seen.easy = handle.getNativeHandle();
    ASSERT_EQ(kOk, handle.setWriteCallback(inspectConnection, &seen));
    ASSERT_EQ(kOk, handle.setLegacyTls({true, true}));
    ASSERT_EQ(kOk, handle.perform()) << handle.getErrorMessage();
    EXPECT_EQ(0, seen.securityLevel);
    EXPECT_EQ(legacyBits, seen.options & legacyBits);
}

}  // namespace
}  // namespace vx::shared::agents::measurements::http
