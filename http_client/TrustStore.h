#pragma once

#include <curl/curl.h>
#include <openssl/types.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace vx::shared::agents::measurements::http {

// The trust libcurl loads for a handle by default (its CA file and CA directory), parsed once and
// shared by every handle that keeps that default, instead of parsed again for each new handle.
// Looked at again (stat of the file and the directory) for every exchange and read anew when
// either changed, so a CA added or removed counts for exchanges that start a second later.
// A store of this process's OpenSSL is handed to libcurl only when libcurl's TLS backend is that
// very library; otherwise there is no shared trust and libcurl loads its own.
// Thread-safe; the lock guards only the current snapshot, files are read outside it.
class TrustStore {
public:
    using StorePtr = std::shared_ptr<X509_STORE>;
    // The flags libcurl 7.88 gives the store of a handle that verifies the peer, without a CRL
    // file and with partial chains allowed (its default).
    static constexpr unsigned long kLibcurlStoreFlags = X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN;

    // Either path may be empty (not used).
    TrustStore(std::string caFile, std::string caPath);
    // libcurl's own defaults, as the linked library reports them; null when its TLS backend is
    // not the OpenSSL this process links.
    static std::shared_ptr<TrustStore> ofLinkedLibcurl();
    // The same for a libcurl that reports `curl` and an OpenSSL that reports `opensslVersion`
    // (OpenSSL_version(OPENSSL_VERSION_STRING)).
    static std::shared_ptr<TrustStore> ofLibcurl(const curl_version_info_data* curl, const char* opensslVersion);
    // True when libcurl's TLS backend ("OpenSSL/3.0.19") is that OpenSSL ("3.0.19"), and so
    // takes an X509_STORE of this process.
    static bool backendIs(const char* curlSslVersion, const char* opensslVersion);

    // The store for an exchange that starts now, never written to once returned; null when the
    // file or the directory cannot be loaded or neither is set.
    StorePtr current();
    // Whether a file or a directory is set at all.
    bool configured() const { return !file.empty() || !directory.empty(); }
    // Adds the CA file (unless skipped) and the directory to a store of libcurl's, as libcurl
    // would have; false when either cannot be loaded.
    bool loadInto(X509_STORE* store, bool withFile) const;

    const std::string& caFile() const { return file; }
    const std::string& caPath() const { return directory; }

private:
    struct Stamp {
        bool present = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};
        timespec changed{};
        bool operator==(const Stamp& other) const;
    };
    using Stamps = std::array<Stamp, 2>;  // file, directory
    struct Snapshot {
        StorePtr store;
        Stamps stamps;
        std::chrono::steady_clock::time_point readAt;
        // No change can hide behind equal stamps: the newest time stamp was old enough when read.
        bool settled = false;
    };

    Stamps stampNow() const;
    std::shared_ptr<const Snapshot> read() const;
    StorePtr load() const;
    static bool settledAt(const Stamps& stamps, std::chrono::system_clock::time_point now);
    static bool stillGood(const Snapshot& snapshot, const Stamps& seen);

    const std::string file;
    const std::string directory;
    std::mutex mutex;
    // Held while the bundle is read: callers that arrive meanwhile take that read's result
    // instead of each parsing the bundle (and holding a copy) at once.
    std::mutex reading;
    std::shared_ptr<const Snapshot> latest;
};

}  // namespace vx::shared::agents::measurements::http
