#include "residue/MemoryImage.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vx::test {
namespace {

struct Mapping {
    unsigned long begin = 0;
    unsigned long end = 0;
    std::string permissions;
    std::string path;
};

bool parseMapping(const std::string& line, Mapping& mapping) {
    std::istringstream fields(line);
    std::string range, offset, device, inode;
    if (!(fields >> range >> mapping.permissions >> offset >> device >> inode)) {
        return false;
    }
    std::getline(fields >> std::ws, mapping.path);
    const auto dash = range.find('-');
    mapping.begin = std::stoul(range.substr(0, dash), nullptr, 16);
    mapping.end = std::stoul(range.substr(dash + 1), nullptr, 16);
    return true;
}

bool worthReading(const Mapping& mapping) {
    if (mapping.permissions.empty() || mapping.permissions[0] != 'r') {
        return false;
    }
    if (mapping.path == "[vvar]" || mapping.path == "[vsyscall]" || mapping.path == "[vdso]") {
        return false;
    }
    const bool anonymous = mapping.path.empty() || mapping.path[0] == '[';
    return anonymous || mapping.permissions[1] == 'w';
}

}  // namespace

MemoryImage::MemoryImage(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    if (!maps) {
        throw std::runtime_error("cannot read the maps of " + std::to_string(pid));
    }
    const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0) {
        throw std::runtime_error("cannot open the memory of " + std::to_string(pid));
    }
    for (std::string line; std::getline(maps, line);) {
        Mapping mapping;
        if (!parseMapping(line, mapping) || !worthReading(mapping)) {
            continue;
        }
        std::string bytes(mapping.end - mapping.begin, '\0');
        std::size_t done = 0;
        while (done < bytes.size()) {
            const auto got = pread(mem, bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(mapping.begin + done));
            if (got <= 0) {
                break;  // a region that went away or cannot be read
            }
            done += static_cast<std::size_t>(got);
        }
        bytes.resize(done);
        regions_.push_back(std::move(bytes));
    }
    close(mem);
}

std::size_t MemoryImage::count(std::string_view bytes) const {
    std::size_t found = 0;
    for (const auto& region : regions_) {
        for (auto at = region.find(bytes); at != std::string::npos; at = region.find(bytes, at + 1)) {
            ++found;
        }
    }
    return found;
}

std::size_t MemoryImage::size() const {
    std::size_t total = 0;
    for (const auto& region : regions_) {
        total += region.size();
    }
    return total;
}

}  // namespace vx::test
