#pragma once

#include <openssl/types.h>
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
// Thread-safe; the lock guards only the current snapshot, files are read outside it.
class TrustStore {
public:
    using StorePtr = std::shared_ptr<X509_STORE>;

    // Either path may be empty (not used).
    TrustStore(std::string caFile, std::string caPath);
    // libcurl's own defaults, as the linked library reports them.
    static std::shared_ptr<TrustStore> ofLinkedLibcurl();

    // The store for an exchange that starts now, never written to once returned; null when the
    // file or the directory cannot be loaded or neither is set.
    StorePtr current();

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
    static bool stillGood(const Snapshot& snapshot, const Stamps& seen);

    const std::string file;
    const std::string directory;
    std::mutex mutex;
    std::shared_ptr<const Snapshot> latest;
};

}  // namespace vx::shared::agents::measurements::http
