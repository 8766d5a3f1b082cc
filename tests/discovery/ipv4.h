#pragma once
// The socket address the discovery tests build from dotted text.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

namespace gm_test {

inline sockaddr_in ipv4(const char* text, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

}  // namespace gm_test
