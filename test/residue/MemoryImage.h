#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace vx::test {

// The memory a process could have written to, read through /proc/PID/mem: its heap, stacks,
// anonymous mappings and the writable data of every loaded library. Read-only file mappings
// (code, constants) cannot hold anything the process received and are left out.
class MemoryImage {
public:
    explicit MemoryImage(pid_t pid);

    // How often the bytes occur anywhere in the image.
    std::size_t count(std::string_view bytes) const;
    // Where they occur: the mapping (address range and name) and the offset in it.
    std::vector<std::string> places(std::string_view bytes) const;
    std::size_t size() const;

private:
    struct Region {
        std::string name;
        std::string bytes;
    };
    std::vector<Region> regions_;
};

}  // namespace vx::test
