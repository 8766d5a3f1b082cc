// The Linux socket layer of the mDNS object: which interfaces take part, one socket per
// interface, and sends that leave through that socket's interface only.
//
//   socket(224.0.0.251:5353, SO_REUSEADDR, IP_MULTICAST_ALL 0) --join on ifindex-->
//     multicast in; sendmsg(IP_PKTINFO: ifindex + source address) out
//   socket(0.0.0.0:5353, SO_REUSEADDR, no group) --> unicast questions in, only while no
//     other responder on this computer holds the port
//
// An mDNS daemon on the same computer binds 0.0.0.0:5353 as well. Multicast reaches every
// socket; a unicast datagram goes to one socket only (on Linux the one bound last). The
// group-bound sockets never take one, so a daemon started first keeps its unicast
// questions, and answers them; we listen for unicast only where nobody else does.
// IP_MULTICAST_ALL 0 keeps each socket to the membership it made itself, so a question
// heard on one interface is not answered from another one.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "discovery/mdns_internal.h"

namespace {

sockaddr_in group_addr() {
    sockaddr_in g{};
    g.sin_family = AF_INET;
    g.sin_port = htons(GM_MDNS_PORT);
    inet_pton(AF_INET, GM_MDNS_GROUP, &g.sin_addr);
    return g;
}

int ifindex_of(const char* name) {
    int idx = static_cast<int>(if_nametoindex(name));
    if (idx == 0) {
        // An address label such as "eth0:1" names its interface before the ':'.
        char base[IF_NAMESIZE + 1] = {};
        // At most IF_NAMESIZE bytes go into a zeroed array one byte longer, so base stays
        // terminated even when name fills it.
        std::strncpy(base, name, IF_NAMESIZE);
        if (char* colon = std::strchr(base, ':')) {
            *colon = '\0';
            idx = static_cast<int>(if_nametoindex(base));
        }
    }
    return idx;
}

int send_via(const gm_mdns_socket& s, const void* data, size_t len, const sockaddr_in& to, in_addr src) {
    if (to.sin_addr.s_addr == group_addr().sin_addr.s_addr) {
        ip_mreqn mif{};
        mif.imr_address = s.addr.sin_addr;
        mif.imr_ifindex = s.ifindex;
        setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_IF, &mif, sizeof mif);
    }
    iovec iov{const_cast<void*>(data), len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr mh{};
    mh.msg_name = const_cast<sockaddr_in*>(&to);
    mh.msg_namelen = sizeof to;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&mh);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo pi{};
    pi.ipi_ifindex = s.ifindex;
    pi.ipi_spec_dst = src.s_addr ? src : s.addr.sin_addr;
    std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
    ssize_t r;
    do {
        r = sendmsg(s.fd, &mh, MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    return static_cast<int>(r);
}

ino_t inode_of(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

}  // namespace

int gm_mdns_pick_interfaces(const ifaddrs* list, gm_mdns_iface* out, int max) {
    int n = 0;
    for (const ifaddrs* a = list; a && n < max; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        const unsigned f = a->ifa_flags;
        if (!(f & IFF_UP) || !(f & IFF_RUNNING) || !(f & IFF_MULTICAST)) continue;
        if (f & (IFF_LOOPBACK | IFF_POINTOPOINT)) continue;
        gm_mdns_iface& i = out[n];
        std::memset(&i, 0, sizeof i);
        i.addr.sin_family = AF_INET;
        i.addr.sin_addr = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
        if (a->ifa_netmask && a->ifa_netmask->sa_family == AF_INET)
            i.mask = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr;
        else
            i.mask.s_addr = htonl(0xFFFFFF00u);
        i.ifindex = a->ifa_name ? ifindex_of(a->ifa_name) : 0;
        if (i.ifindex == 0) continue;
        // One socket per interface: a second address on it would only answer every
        // question twice. Its first address stands for it.
        bool seen = false;
        for (int k = 0; k < n && !seen; ++k) seen = out[k].ifindex == i.ifindex;
        if (seen) continue;
        ++n;
    }
    // Every later copy of an address is replaced by the last entry.
    for (int i = 0; i < n; ++i) {
        for (int j = i + 1; j < n;) {
            if (out[j].addr.sin_addr.s_addr == out[i].addr.sin_addr.s_addr) {
                out[j] = out[n - 1];
                --n;
            } else {
                ++j;
            }
        }
    }
    return n;
}

int gm_mdns_scan_system(gm_mdns_iface* out, int max) {
    ifaddrs* list = nullptr;
    // -1 keeps a failed scan apart from 0, a scan that found no usable interface.
    if (getifaddrs(&list) != 0) return -1;
    const int n = gm_mdns_pick_interfaces(list, out, max);
    freeifaddrs(list);
    return n;
}

int gm_mdns_open_socket(const gm_mdns_iface& i) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return -1;
    const int one = 1, zero = 0;
    const unsigned char ttl = 1, loop = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero) != 0) {
        close(fd);
        return -1;
    }
    ip_mreqn join{};
    join.imr_multiaddr = group_addr().sin_addr;
    join.imr_address = i.addr.sin_addr;
    join.imr_ifindex = i.ifindex;
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
        close(fd);
        return -1;
    }
    ip_mreqn mif{};
    mif.imr_address = i.addr.sin_addr;
    mif.imr_ifindex = i.ifindex;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &mif, sizeof mif);
    const sockaddr_in group = group_addr();
    if (bind(fd, reinterpret_cast<const sockaddr*>(&group), sizeof group) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int gm_mdns_open_unicast() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return -1;
    const int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    // No membership: with IP_MULTICAST_ALL 0 it hears unicast only.
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero) != 0) {
        close(fd);
        return -1;
    }
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(GM_MDNS_PORT);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool gm_mdns_port_held_by_other(const int* own, int n) {
    // This thread's network namespace, which need not be the process's.
    FILE* f = std::fopen("/proc/thread-self/net/udp", "re");
    if (!f) f = std::fopen("/proc/net/udp", "re");
    if (!f) return false;
    ino_t mine[GM_MDNS_SOCKETS_MAX + 1] = {};
    const int k = n < GM_MDNS_SOCKETS_MAX + 1 ? n : GM_MDNS_SOCKETS_MAX + 1;
    for (int i = 0; i < k; ++i) mine[i] = inode_of(own[i]);
    char line[512];
    bool held = false;
    if (!std::fgets(line, sizeof line, f)) line[0] = '\0';  // the heading
    while (!held && std::fgets(line, sizeof line, f)) {
        unsigned addr = 0, port = 0;
        unsigned long inode = 0;
        // "sl: local_addr:port rem_addr:port st tx:rx tr:when retrnsmt uid timeout inode"
        if (std::sscanf(line, " %*d: %8X:%4X %*8X:%*4X %*X %*X:%*X %*X:%*X %*X %*u %*u %lu", &addr, &port, &inode) != 3)
            continue;
        if (port != GM_MDNS_PORT || inode == 0) continue;
        // The address is printed in host order of the kernel's network-order value.
        in_addr a{};
        a.s_addr = addr;
        if (IN_MULTICAST(ntohl(a.s_addr))) continue;  // a group-bound socket takes no unicast
        bool ours = false;
        for (int i = 0; i < k && !ours; ++i) ours = mine[i] == static_cast<ino_t>(inode);
        held = !ours;
    }
    std::fclose(f);
    return held;
}

int gm_mdns_send_multicast(const gm_mdns_socket& s, uint8_t* buf, const gm_mdns_record* answer,
                           const gm_mdns_record* additional, int count, uint16_t default_class, uint32_t msg_ttl) {
    const size_t len = gm_mdns_build_multicast(buf, answer, additional, count, default_class, msg_ttl);
    if (len == 0) return 0;
    sockaddr_in self{};
    socklen_t sl = sizeof self;
    if (getsockname(s.fd, reinterpret_cast<sockaddr*>(&self), &sl) != 0) return -1;
    return send_via(s, buf, len, group_addr(), in_addr{});
}

int gm_mdns_send_to(const gm_mdns_socket& s, const void* data, size_t len, const sockaddr_in& to, in_addr src) {
    return send_via(s, data, len, to, src);
}

int gm_mdns_send_raw(const gm_mdns_socket& s, const void* data, size_t len) {
    return send_via(s, data, len, group_addr(), in_addr{});
}

int gm_mdns_receive(int fd, uint8_t* buf, size_t cap, sockaddr_in* from, int* ifindex, in_addr* dest) {
    iovec iov{buf, cap};
    alignas(cmsghdr) char control[256];
    msghdr mh{};
    mh.msg_name = from;
    mh.msg_namelen = sizeof *from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    ssize_t r;
    do {
        r = recvmsg(fd, &mh, 0);
    } while (r < 0 && errno == EINTR);
    *ifindex = 0;
    dest->s_addr = 0;
    if (r <= 0) return static_cast<int>(r);
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo pi{};
            std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
            *ifindex = pi.ipi_ifindex;
            *dest = pi.ipi_addr;
        }
    }
    return static_cast<int>(r);
}
