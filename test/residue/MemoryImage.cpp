/*
 * Copies the memory a process could have written into a list of named regions, then searches it
 * for byte strings. The constructor walks /proc/PID/maps line by line, keeps the mappings
 * worthReading accepts, and reads each one's bytes through /proc/PID/mem. places reports every hit
 * as the region's name plus a hex offset, count returns how many hits places found, and size
 * returns the total bytes actually read.
 */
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

// Takes five whitespace-separated fields and then the rest of the line as the path, so a path with
// spaces stays whole. Example: "7f00-7f10 rw-p 00000000 00:00 0" gives begin 0x7f00, end 0x7f10
// and an empty path.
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

std::string toHex(std::size_t value) {
    std::ostringstream text;
    text << std::hex << value;
    return text.str();
}

// A region must be readable and not one of the kernel's special pages. Anonymous regions and
// bracketed ones such as [heap] or [stack] count whatever their write bit. A file mapping counts
// only when writable.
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
        // Short reads continue from where they stopped. A failed read keeps whatever was read
        // before it, and the region is still listed.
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
        // The name is the address-range field followed by the path.
        regions_.push_back({line.substr(0, line.find(' ')) + ' ' + mapping.path, std::move(bytes)});
    }
    close(mem);
}

std::size_t MemoryImage::count(std::string_view bytes) const { return places(bytes).size(); }

std::vector<std::string> MemoryImage::places(std::string_view bytes) const {
    std::vector<std::string> found;
    for (const auto& region : regions_) {
        const std::string_view all(region.bytes);
        // The search resumes one byte past each hit, so overlapping hits count: "aa" in "aaa" is
        // found at 0 and at 1.
        for (auto at = all.find(bytes); at != std::string_view::npos; at = all.find(bytes, at + 1)) {
            found.push_back(region.name + " +0x" + toHex(at));
        }
    }
    return found;
}

std::size_t MemoryImage::size() const {
    std::size_t total = 0;
    for (const auto& region : regions_) {
        total += region.bytes.size();
    }
    return total;
}

}  // namespace vx::test
