#include "http_client/TrustStore.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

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
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    const bool known = info != nullptr && info->age >= CURLVERSION_SEVENTH;
    return std::make_shared<TrustStore>(known && info->cainfo != nullptr ? info->cainfo : "",
                                        known && info->capath != nullptr ? info->capath : "");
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
    // Two threads may read at once after a change; neither waits for the other.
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
    const auto settledBefore = wallClock - kStampResolution;
    snapshot->settled = true;
    for (const Stamp& stamp : snapshot->stamps) {
        if (stamp.present && (timeOf(stamp.modified) > settledBefore || timeOf(stamp.changed) > settledBefore)) {
            snapshot->settled = false;
        }
    }
    snapshot->store = load();
    return snapshot;
}

TrustStore::StorePtr TrustStore::load() const {
    StorePtr store(X509_STORE_new(), X509_STORE_free);
    bool loaded = store != nullptr;
    // What libcurl 7.88 (openssl.c, populate_x509_store) loads and sets for a handle that verifies
    // the peer and has no CRL file: the CA file, the CA directory (read on demand), and the flags.
    if (loaded && !file.empty()) {
        loaded = X509_STORE_load_file(store.get(), file.c_str()) == 1;
    }
    if (loaded && !directory.empty()) {
        loaded = X509_STORE_load_path(store.get(), directory.c_str()) == 1;
    }
    if (loaded) {
        loaded = X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN) == 1;
    }
    if (!loaded) {
        // Leaves no error of ours on this thread's queue for libcurl to report.
        ERR_clear_error();
        return nullptr;
    }
    return store;
}

}  // namespace vx::shared::agents::measurements::http
