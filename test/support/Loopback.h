#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

namespace vx::test {

// 127.0.0.1 at `port`; port 0 lets bind pick a free one.
inline sockaddr_in loopbackAddress(uint16_t port = 0) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace vx::test
