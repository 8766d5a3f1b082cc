#pragma once
// Moves the test process into a network namespace of its own, so that what it starts (the
// mDNS responder among it) sends nothing onto a real network and tests running side by
// side do not hear each other. Besides loopback it holds one address, 10.99.0.1 on a veth
// end with multicast off: WebRTC's ICE offers no loopback candidates, and the responder
// finds no interface to announce on. Must run before any thread starts:
// call it from a static initialiser. Without a namespace the process ends, since going on
// would send onto the machine's network.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#define GM_TEST_PRIVATE_LINK                                                          \
    "ip link add gm0 type veth peer name gm1 && ip addr add 10.99.0.1/24 dev gm0 && " \
    "ip link set gm0 multicast off && ip link set gm1 up && ip link set gm0 up"

inline bool gm_test_write_file(const char* path, const char* text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = write(fd, text, std::strlen(text));
    close(fd);
    return n == static_cast<ssize_t>(std::strlen(text));
}

inline bool gm_test_private_net() {
    if (unshare(CLONE_NEWNET) != 0) {
        // Not root: a user namespace of our own may make a network namespace.
        const unsigned uid = getuid(), gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            std::fprintf(stderr, "private_net: no network namespace: %s\n", std::strerror(errno));
            std::exit(1);
        }
        char map[64];
        gm_test_write_file("/proc/self/setgroups", "deny");
        std::snprintf(map, sizeof map, "0 %u 1", uid);
        gm_test_write_file("/proc/self/uid_map", map);
        std::snprintf(map, sizeof map, "0 %u 1", gid);
        gm_test_write_file("/proc/self/gid_map", map);
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &ifr) != 0 || (ifr.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &ifr) != 0)) {
        std::fprintf(stderr, "private_net: loopback stays down: %s\n", std::strerror(errno));
        std::exit(1);
    }
    close(fd);
    if (std::system(GM_TEST_PRIVATE_LINK) != 0) std::fprintf(stderr, "private_net: no veth address\n");
    return true;
}
