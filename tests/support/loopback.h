#pragma once
// A TCP connection to a server on 127.0.0.1 from a chosen loopback address
// (127.0.0.2, 127.0.1.7, ...), so that one test can stand for several computers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gm_test {

// A connected blocking socket, or -1.
inline int connect_from(int port, const char* from) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in src{};
    src.sin_family = AF_INET;
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    dst.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, from, &src.sin_addr) != 1 || bind(s, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
        close(s);
        return -1;
    }
    return s;
}

}  // namespace gm_test
