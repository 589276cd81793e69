// Handles that keep the default trust verify against one shared store (TrustStore) instead of
// libcurl's own loading; everything else about verification stays as it was.
#include <gtest/gtest.h>

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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
// kNoTrust is what a handle reports when its shared trust file cannot be loaded.
constexpr ICurlHandle::Result kNoTrust = CURLE_SSL_CACERT_BADFILE;

// Each test gets a fresh temporary directory, two TLS servers with CAs of their own, and a
// TrustStore over trust.pem.
class SharedTrust : public ::testing::Test {
protected:
    // The shared store trusts `trusted`'s CA only; `other` has a CA of its own.
    void SetUp() override {
        // writeFile returns the path it wrote, and that path is kept so the tests can rewrite the
        // same file later.
        trustFile = dir.writeFile("trust.pem", trusted.caPem());
        // An existing but empty certs directory is the store's second path, so only trust.pem adds
        // trust.
        std::filesystem::create_directory(dir.path() / "certs");
        trust = std::make_shared<TrustStore>(trustFile, dir.file("certs"));
    }

    // The body goes into a local string and is dropped; only libcurl's result matters here.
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
    // vault.invalid is mapped to the trusted server's address by setResolve below, so the
    // connection succeeds but the host name is not in the certificate.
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
        // A new handle for each case keeps one case's setCaInfo from carrying over to the next.
        CurlHandle handle(trust);
        std::string body;
        prepare(handle, c.url, body);
        ASSERT_EQ(kOk, handle.setResolve("vault.invalid", {"127.0.0.1"}, trusted.port()));
        // The last case shows that a handle's own CA file replaces the shared store rather than
        // adding to it: the store's own server is then refused.
        if (!c.ownCaFile.empty()) {
            ASSERT_EQ(kOk, handle.setCaInfo(c.ownCaFile));
        }
        EXPECT_EQ(c.expected, handle.perform()) << c.what << ": " << handle.getErrorMessage();
    }
}

TEST_F(SharedTrust, OneStoreServesEveryExchangeUntilTheFileChanges) {
    const auto first = trust->current();
    ASSERT_NE(nullptr, first);
    // An unchanged file gives the same pointer again, so the bundle is parsed once.
    EXPECT_EQ(first, trust->current()) << "parsed once, shared";

    CurlHandle handle(trust);
    EXPECT_EQ(kOk, fetch(handle, trusted.url("/")));
    // Rewritten in place at once, as a bind-mounted bundle is: within the time stamps' resolution.
    dir.writeFile("trust.pem", other.caPem());
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    // The same handle now refuses the old server and accepts the new one, so the store is looked
    // up again for each exchange and not fixed when the handle is made.
    EXPECT_EQ(kUnverified, fetch(handle, trusted.url("/"))) << handle.getErrorMessage();
    EXPECT_EQ(kOk, fetch(handle, other.url("/"))) << handle.getErrorMessage();

    dir.writeFile("trust.pem", "not a certificate\n");
    // These are fresh stores with no second path: a file that does not parse, or a missing one,
    // makes current() return nullptr instead of an empty store.
    EXPECT_EQ(nullptr, TrustStore(trustFile, "").current()) << "an unreadable file gives no store";
    EXPECT_EQ(nullptr, TrustStore(dir.file("missing.pem"), "").current());
}

// What a transfer's TLS connection ended up with, read while the transfer runs.
struct Seen {
    // The write callback receives only this struct, so it carries the easy handle it needs to
    // query.
    CURL* easy = nullptr;
    // The defaults stay in place if no TLS session can be read, and the test's expectations then
    // fail.
    int securityLevel = -1;
    uint64_t options = 0;
};

// Runs while the connection is open, which is why the TLS settings can be read here. Returning
// size * count accepts all the data; a smaller return would make libcurl abort the transfer.
size_t inspectConnection(char*, size_t size, size_t count, void* out) {
    auto* seen = static_cast<Seen*>(out);
    const curl_tlssessioninfo* info = nullptr;
    if (curl_easy_getinfo(seen->easy, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info != nullptr &&
        info->internals != nullptr) {
        // With the OpenSSL backend, the session info's internals field is the connection's SSL
        // object.
        auto* ssl = static_cast<SSL*>(info->internals);
        seen->securityLevel = SSL_get_security_level(ssl);
        seen->options = SSL_get_options(ssl);
    }
    return size * count;
}

// Exchanges that start together on a cold store (a burst of callers after start-up or after
// a CA change) share one read of the bundle rather than each parsing and holding their own.
TEST(SharedTrustBurst, CallersArrivingTogetherShareOneRead) {
    const std::string bundle = "/etc/ssl/certs/ca-certificates.crt";  // large: a read takes a while
    if (::access(bundle.c_str(), R_OK) != 0) {
        GTEST_SKIP() << "no system CA bundle";
    }
    TrustStore trust(bundle, "");
    constexpr int kCallers = 8;
    // Each thread writes only its own slot, so the vector needs no lock.
    std::vector<TrustStore::StorePtr> stores(kCallers);
    std::atomic<int> ready{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
            ++ready;
            // The spin holds every thread until all have started, so their current() calls overlap
            // on a store that has not read the bundle yet.
            while (ready < kCallers) {
            }
            stores[i] = trust.current();
        });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    ASSERT_NE(nullptr, stores[0]);
    for (const auto& store : stores) {
        // Equal pointers across all callers show that a single parse was shared.
        EXPECT_EQ(stores[0], store);
    }
}

TEST_F(SharedTrust, LegacyTlsStillAppliesToTheConnection) {
    constexpr uint64_t legacyBits = SSL_OP_LEGACY_SERVER_CONNECT | SSL_OP_ALLOW_UNSAFE_LEGACY_RENEGOTIATION;
    // A non-empty body makes sure the write callback runs at least once.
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
    // Masking with legacyBits ignores whatever other option bits the connection has.
    EXPECT_EQ(legacyBits, seen.options & legacyBits);
}

TEST(SharedTrustBackend, OnlyWhenLibcurlUsesTheOpenSslThisProcessLinks) {
    struct Row {
        const char* what;
        const char* curl;
        const char* openssl;
        bool shared;
    };
    const std::vector<Row> rows = {
        {"same library and version", "OpenSSL/3.0.19", "3.0.19", true},
        {"another OpenSSL version", "OpenSSL/3.0.19", "3.0.18", false},
        {"a version that only starts alike", "OpenSSL/3.0.19", "3.0.1", false},
        {"another TLS library", "GnuTLS/3.7.9", "3.0.19", false},
        {"a build with several backends", "(OpenSSL/3.0.19) GnuTLS/3.7.9", "3.0.19", false},
        {"a fork of OpenSSL", "BoringSSL", "3.0.19", false},
        {"no TLS at all", nullptr, "3.0.19", false},
        {"OpenSSL reports nothing", "OpenSSL/", "", false},
    };
    for (const auto& row : rows) {
        // Only an exact "OpenSSL/" plus version match counts. A version that shares a prefix, a
        // string listing several backends, a null string or an empty OpenSSL version all count as
        // no match.
        EXPECT_EQ(row.shared, TrustStore::backendIs(row.curl, row.openssl)) << row.what;
    }

    const std::string openssl = OpenSSL_version(OPENSSL_VERSION_STRING);
    const std::string ours = "OpenSSL/" + openssl;
    curl_version_info_data curl{};
    // age tells readers which fields the struct carries; it is set high enough for cainfo to be
    // read.
    curl.age = CURLVERSION_SEVENTH;
    curl.cainfo = "/etc/ssl/certs/ca-certificates.crt";
    curl.ssl_version = "GnuTLS/3.7.9";
    EXPECT_EQ(nullptr, TrustStore::ofLibcurl(&curl, openssl.c_str())) << "libcurl loads its own trust";
    curl.ssl_version = ours.c_str();
    const auto store = TrustStore::ofLibcurl(&curl, openssl.c_str());
    ASSERT_NE(nullptr, store);
    // A store made for libcurl uses libcurl's own default CA file.
    EXPECT_EQ("/etc/ssl/certs/ca-certificates.crt", store->caFile());
    EXPECT_NE(nullptr, TrustStore::ofLinkedLibcurl()) << "this build's libcurl runs on the OpenSSL it links";
}

TEST_F(SharedTrust, WithoutItLibcurlLoadsTheTrustItIsGiven) {
    // A handle of a factory without shared trust (libcurl on another TLS library): libcurl's own
    // loading, options set on the native handle included.
    const std::vector<std::pair<const TestHttpServer*, ICurlHandle::Result>> rows = {{&trusted, kOk},
                                                                                     {&other, kUnverified}};
    for (const auto& [server, expected] : rows) {
        // A null store gives a handle with no shared trust, so CAINFO set directly on the native
        // handle is what verification uses.
        CurlHandle handle(nullptr);
        std::string body;
        prepare(handle, server->url("/"), body);
        ASSERT_EQ(CURLE_OK, curl_easy_setopt(handle.getNativeHandle(), CURLOPT_CAINFO, trusted.caFile().c_str()));
        EXPECT_EQ(expected, handle.perform()) << handle.getErrorMessage();
    }
}

TEST_F(SharedTrust, TrustThatCannotBeLoadedFailsTheExchange) {
    TestHttpServer plain;
    const std::string garbage = dir.writeFile("garbage.pem", "not a certificate\n");
    struct Row {
        const char* what;
        std::string caFile;
        std::string url;
        ICurlHandle::Result expected;
    };
    const std::vector<Row> rows = {
        {"a file that is no certificate", garbage, trusted.url("/"), kNoTrust},
        {"a file that is missing", dir.file("missing.pem"), trusted.url("/"), kNoTrust},
        {"plain HTTP needs no trust", garbage, plain.url("/"), kOk},
    };
    for (const auto& row : rows) {
        // Each row builds its own store from the row's file, with no second path.
        CurlHandle handle(std::make_shared<TrustStore>(row.caFile, ""));
        EXPECT_EQ(row.expected, fetch(handle, row.url)) << row.what << ": " << handle.getErrorMessage();
        if (row.expected == kNoTrust) {
            // The error text names the file that failed to load.
            EXPECT_EQ("error setting certificate file: " + row.caFile, handle.getErrorMessage()) << row.what;
        }
    }
    // The same unloadable store, but this handle is given its own CA file, so the default trust is
    // never needed.
    CurlHandle own(std::make_shared<TrustStore>(garbage, ""));
    std::string body;
    prepare(own, trusted.url("/"), body);
    ASSERT_EQ(kOk, own.setCaInfo(trusted.caFile()));
    EXPECT_EQ(kOk, own.perform()) << "a handle's own CA file does not need the default trust";
}

TEST_F(SharedTrust, FutureTimeStampSettles) {
    // A bundle copied with a time stamp ahead of the clock: once its change time is old enough,
    // it is read once and kept.
    const timespec later[2] = {{time(nullptr) + 3600, 0}, {time(nullptr) + 3600, 0}};
    // utimensat sets the access and modification times an hour ahead; the kernel stamps the change
    // time with now.
    ASSERT_EQ(0, utimensat(AT_FDCWD, trustFile.c_str(), later, 0));
    // The wait lets the change time grow over a second old before the first read.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const auto first = trust->current();
    ASSERT_NE(nullptr, first);
    // After this wait a second current() must still give the same store, so a future modification
    // time does not cause a read on every call.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(first, trust->current()) << "read again although nothing changed";

    // A change now stamps the file with about now, which differs.
    dir.writeFile("trust.pem", other.caPem());
    // The rewrite stamps the file with about the current time, so the store reads it again and the
    // new CA is accepted.
    CurlHandle handle(trust);
    EXPECT_EQ(kOk, fetch(handle, other.url("/"))) << handle.getErrorMessage();
}

TEST_F(SharedTrust, TrustOptionsOnTheNativeHandleAreHonoured) {
    // The shared trust holds the trusted server's own certificate only: a partial chain.
    dir.writeFile("trust.pem", trusted.serverCertificatePem());
    // CURL_BLOB_COPY makes libcurl copy the bytes when the option is set; const_cast is only there
    // because curl_blob's data field is not const.
    curl_blob otherCa{const_cast<char*>(other.caPem().data()), other.caPem().size(), CURL_BLOB_COPY};
    struct Row {
        const char* what;
        CURLoption option;
        const void* value;
        const TestHttpServer* server;
        ICurlHandle::Result expected;
    };
    // CURLOPT_SSL_OPTIONS takes a long through varargs, so the value lives in a long and is passed
    // by value below.
    const long noPartialChain = CURLSSLOPT_NO_PARTIALCHAIN;
    const std::vector<Row> rows = {
        {"no option: partial chains count", CURLOPT_LASTENTRY, nullptr, &trusted, kOk},
        {"partial chains refused", CURLOPT_SSL_OPTIONS, &noPartialChain, &trusted, kUnverified},
        {"a CA blob: its server", CURLOPT_CAINFO_BLOB, &otherCa, &other, kOk},
        {"a CA blob takes the place of the CA file", CURLOPT_CAINFO_BLOB, &otherCa, &trusted, kUnverified},
    };
    for (const auto& row : rows) {
        CurlHandle handle(trust);
        std::string body;
        prepare(handle, row.server->url("/"), body);
        // CURLOPT_LASTENTRY marks the row that sets nothing; the other options receive the pointer
        // itself.
        if (row.option == CURLOPT_SSL_OPTIONS) {
            ASSERT_EQ(CURLE_OK, curl_easy_setopt(handle.getNativeHandle(), row.option, *static_cast<const long*>(row.value)));
        } else if (row.option != CURLOPT_LASTENTRY) {
            ASSERT_EQ(CURLE_OK, curl_easy_setopt(handle.getNativeHandle(), row.option, row.value));
        }
        EXPECT_EQ(row.expected, handle.perform()) << row.what << ": " << handle.getErrorMessage();
    }
}

}  // namespace
}  // namespace vx::shared::agents::measurements::http
