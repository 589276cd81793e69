#include "http_client/TrustStore.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstring>
#include <utility>

namespace vx::shared::agents::measurements::http {
namespace {

using namespace std::chrono_literals;

// File systems keep time stamps in steps of up to a second (and the kernel's clock for them is
// coarse), so a change within a second of the last one may leave every stamp as it was.
constexpr auto kStampResolution = 1s;
// How often a snapshot read within that second is read again, until it is settled.
constexpr auto kUnsettledReread = 500ms;

std::chrono::system_clock::time_point timeOf(const timespec& stamp) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(stamp.tv_sec) +
                                                                        std::chrono::nanoseconds(stamp.tv_nsec)));
}

}  // namespace

bool TrustStore::Stamp::operator==(const Stamp& other) const {
    return present == other.present && device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

TrustStore::TrustStore(std::string caFile, std::string caPath)
    : file(std::move(caFile)), directory(std::move(caPath)) {}

std::shared_ptr<TrustStore> TrustStore::ofLinkedLibcurl() {
    return ofLibcurl(curl_version_info(CURLVERSION_NOW), OpenSSL_version(OPENSSL_VERSION_STRING));
}

std::shared_ptr<TrustStore> TrustStore::ofLibcurl(const curl_version_info_data* curl, const char* opensslVersion) {
    if (curl == nullptr || curl->age < CURLVERSION_SEVENTH || !backendIs(curl->ssl_version, opensslVersion)) {
        return nullptr;
    }
    return std::make_shared<TrustStore>(curl->cainfo != nullptr ? curl->cainfo : "",
                                        curl->capath != nullptr ? curl->capath : "");
}

bool TrustStore::backendIs(const char* curlSslVersion, const char* opensslVersion) {
    // libcurl names its one backend "OpenSSL/" + OPENSSL_VERSION_STRING; a libcurl built for
    // several backends lists them all, and any other library names itself otherwise.
    static constexpr char kPrefix[] = "OpenSSL/";
    if (curlSslVersion == nullptr || opensslVersion == nullptr || *opensslVersion == '\0' ||
        std::strncmp(curlSslVersion, kPrefix, sizeof kPrefix - 1) != 0) {
        return false;
    }
    return std::strcmp(curlSslVersion + sizeof kPrefix - 1, opensslVersion) == 0;
}

TrustStore::StorePtr TrustStore::current() {
    if (file.empty() && directory.empty()) {
        return nullptr;
    }
    const Stamps seen = stampNow();
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (latest && stillGood(*latest, seen)) {
            return latest->store;
        }
    }
    std::lock_guard<std::mutex> oneRead(reading);
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (latest && stillGood(*latest, seen)) {
            return latest->store;  // read by another caller while this one waited
        }
    }
    std::shared_ptr<const Snapshot> fresh = read();
    std::lock_guard<std::mutex> lock(mutex);
    if (!latest || latest->readAt < fresh->readAt) {
        latest = fresh;
    }
    return fresh->store;
}

bool TrustStore::stillGood(const Snapshot& snapshot, const Stamps& seen) {
    return snapshot.stamps == seen &&
           (snapshot.settled || std::chrono::steady_clock::now() - snapshot.readAt < kUnsettledReread);
}

TrustStore::Stamps TrustStore::stampNow() const {
    Stamps stamps;
    const std::array<const std::string*, 2> paths{&file, &directory};
    for (size_t i = 0; i < paths.size(); ++i) {
        struct stat status {};
        if (paths[i]->empty() || ::stat(paths[i]->c_str(), &status) != 0) {
            continue;
        }
        stamps[i] = Stamp{true, status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
    }
    return stamps;
}

std::shared_ptr<const TrustStore::Snapshot> TrustStore::read() const {
    auto snapshot = std::make_shared<Snapshot>();
    snapshot->readAt = std::chrono::steady_clock::now();
    const auto wallClock = std::chrono::system_clock::now();
    // Stamped before reading: a change during the read shows as a new stamp next time.
    snapshot->stamps = stampNow();
    snapshot->settled = settledAt(snapshot->stamps, wallClock);
    snapshot->store = load();
    return snapshot;
}

// A change now gets a stamp of about now. Only a stamp that close to now can hide a change
// behind an equal value; one well in the past, or in the future (a clock set back, a file
// copied with its time), differs from whatever a change now would write.
bool TrustStore::settledAt(const Stamps& stamps, std::chrono::system_clock::time_point now) {
    const auto near = [now](const timespec& stamp) {
        const auto at = timeOf(stamp);
        return at > now - kStampResolution && at < now + kStampResolution;
    };
    for (const Stamp& stamp : stamps) {
        if (stamp.present && (near(stamp.modified) || near(stamp.changed))) {
            return false;
        }
    }
    return true;
}

bool TrustStore::loadInto(X509_STORE* store, bool withFile) const {
    bool loaded = store != nullptr;
    if (loaded && withFile && !file.empty()) {
        loaded = X509_STORE_load_file(store, file.c_str()) == 1;
    }
    if (loaded && !directory.empty()) {
        loaded = X509_STORE_load_path(store, directory.c_str()) == 1;
    }
    if (!loaded) {
        ERR_clear_error();
    }
    return loaded;
}

TrustStore::StorePtr TrustStore::load() const {
    StorePtr store(X509_STORE_new(), X509_STORE_free);
    // What libcurl 7.88 (openssl.c, populate_x509_store) loads and sets for a handle that verifies
    // the peer and has no CRL file: the CA file, the CA directory (read on demand), and the flags.
    bool loaded = loadInto(store.get(), true);
    if (loaded) {
        loaded = X509_STORE_set_flags(store.get(), kLibcurlStoreFlags) == 1;
    }
    if (!loaded) {
        // Leaves no error of ours on this thread's queue for libcurl to report.
        ERR_clear_error();
        return nullptr;
    }
    return store;
}

}  // namespace vx::shared::agents::measurements::http
