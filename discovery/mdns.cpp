// The mDNS object and its thread. One pass of the loop:
//
//   stop? -> adapter scan (every 30 s) -> service change (goodbye, 3 announcements)
//     -> announcement due? -> browse query due? -> poll the sockets and the wake-up fd
//        until the next timer, read messages
//     -> expire the table, hash it, call on_change when the hash moved (at most every
//        250 ms; a change in between is reported when the gap is over)
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/clock.h"
#include "common/text.h"
#include "discovery/mdns_internal.h"

namespace {

constexpr uint64_t kFnvPrime = 0x100000001B3ull;

void close_sockets(gm_mdns* m) {
    for (int i = 0; i < m->socket_count; ++i) close(m->sockets[i].fd);
    m->socket_count = 0;
    if (m->ucast_fd >= 0) close(m->ucast_fd);
    m->ucast_fd = -1;
}

void wake(gm_mdns* m) {
    if (m->wake_fd < 0) return;
    const uint64_t one = 1;
    while (write(m->wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// Legacy unicast questions come to port 5353 of our address. An mDNS daemon already
// holding the port answers them for this computer; otherwise we listen for them.
void claim_unicast(gm_mdns* m) {
    if (m->ucast_fd >= 0 || m->socket_count == 0) return;
    int own[GM_MDNS_SOCKETS_MAX];
    for (int i = 0; i < m->socket_count; ++i) own[i] = m->sockets[i].fd;
    if (gm_mdns_port_held_by_other(own, m->socket_count)) return;
    m->ucast_fd = gm_mdns_open_unicast();
}

void adapter_scan(gm_mdns* m, int64_t now) {
    m->next_scan = now + GM_MDNS_SCAN_MS;
    gm_mdns_iface found[GM_MDNS_SOCKETS_MAX];
    const int n = m->scan(found, GM_MDNS_SOCKETS_MAX);
    if (n <= 0) {
        if (m->socket_count == 0) return;
        close_sockets(m);
        return;  // dead until a later scan finds addresses
    }
    if (n == m->socket_count) {
        bool same = true;
        for (int i = 0; i < n && same; ++i)
            same = found[i].addr.sin_addr.s_addr == m->sockets[i].addr.sin_addr.s_addr &&
                   found[i].ifindex == m->sockets[i].ifindex && found[i].mask.s_addr == m->sockets[i].mask.s_addr;
        if (same) {
            claim_unicast(m);  // the daemon that held the port may have gone
            return;
        }
    }
    close_sockets(m);
    for (int i = 0; i < n; ++i) {
        const int fd = gm_mdns_open_socket(found[i]);
        if (fd < 0) continue;
        gm_mdns_socket& s = m->sockets[m->socket_count];
        for (int64_t& t : m->sent_at[m->socket_count]) t = INT64_MIN / 2;
        ++m->socket_count;
        s.fd = fd;
        s.addr = found[i].addr;
        s.addr.sin_port = 0;
        s.mask = found[i].mask;
        s.ifindex = found[i].ifindex;
    }
    claim_unicast(m);
    m->next_query = now;
    m->query_index = 0;
    if (m->applied.announcing) {
        m->announcements_left = 3;
        m->next_announce = now;
    }
}

void service_change(gm_mdns* m, int64_t now) {
    char instance[64], camera[256];
    int port = 0;
    {
        std::lock_guard<std::mutex> lk(m->lock);
        if (m->requested.generation == m->applied.generation) return;
        std::memcpy(instance, m->requested.instance, sizeof instance);
        std::memcpy(camera, m->requested.camera, sizeof camera);
        port = m->requested.port;
        m->applied.generation = m->requested.generation;
    }
    // The goodbye has to go out while applied and instance_name still describe the old service.
    // Only the generation is compared, so setting the same values again also withdraws and
    // announces anew.
    if (m->applied.announcing) gm_mdns_announce(m, true);
    if (instance[0] && port != 0) {
        std::memcpy(m->applied.instance, instance, sizeof instance);
        std::memcpy(m->applied.camera, camera, sizeof camera);
        m->applied.port = port;
        std::snprintf(m->instance_name, sizeof m->instance_name, "%s.%s", instance, GM_MDNS_SERVICE);
        m->applied.announcing = 1;
        m->announcements_left = 3;
        m->next_announce = now;
    } else {
        m->applied.announcing = 0;
    }
}

// Questions go out without compression, class 1: the sockets sit on 5353, so answers
// come by multicast and every copy on the link learns from them.
uint8_t* put_question(uint8_t* msg, uint8_t* p, const char* name, uint16_t type) {
    size_t len = std::strlen(name);
    if (len > 0 && name[len - 1] == '.') --len;
    // A name with an empty or over-long label cannot be asked for; it is left out.
    size_t start = 0;
    uint8_t* q = p;
    const uint8_t* end = msg + GM_DNS_MSG_MAX;
    for (size_t i = 0; i <= len; ++i) {
        if (i < len && name[i] != '.') continue;
        const size_t n = i - start;
        // The 5 extra bytes are the closing zero, type and class. Giving up returns the old p;
        // bytes already written after it are overwritten or stay outside the sent length.
        if (n == 0 || n > 63 || static_cast<size_t>(end - q) < n + 1 + 5) return p;
        *q++ = static_cast<uint8_t>(n);
        std::memcpy(q, name + start, n);
        q += n;
        start = i + 1;
    }
    *q++ = 0;
    *q++ = static_cast<uint8_t>(type >> 8);
    *q++ = static_cast<uint8_t>(type);
    *q++ = 0;
    *q++ = 1;
    return q;
}

void browse_query(gm_mdns* m, int64_t now) {
    struct question {
        char name[GM_DNS_NAME_TEXT_MAX];
        uint16_t type;
    } qs[9];
    int nq = 0;
    std::snprintf(qs[nq].name, sizeof qs[nq].name, "%s", GM_MDNS_SERVICE);
    qs[nq++].type = GM_DNS_TYPE_PTR;
    {
        std::lock_guard<std::mutex> lk(m->lock);
        int asked = 0;
        for (int i = 0; i < m->peers.count && asked < 4; ++i) {
            const gm_mdns_peer& p = m->peers.peers[i];
            if (gm_mdns_peer_resolved(&p)) continue;
            ++asked;
            char inst[96];
            std::snprintf(inst, sizeof inst, "%s.%s", p.name, GM_MDNS_SERVICE);
            std::snprintf(qs[nq].name, sizeof qs[nq].name, "%s", inst);
            qs[nq++].type = GM_DNS_TYPE_SRV;
            if (p.host[0]) {
                std::snprintf(qs[nq].name, sizeof qs[nq].name, "%s", p.host);
                qs[nq++].type = GM_DNS_TYPE_A;
            }
        }
    }
    uint8_t* msg = m->send_buf;
    std::memset(msg, 0, 12);
    uint8_t* p = msg + 12;
    int written = 0;
    for (int i = 0; i < nq; ++i) {
        uint8_t* q = put_question(msg, p, qs[i].name, qs[i].type);
        if (q != p) ++written;
        p = q;
    }
    msg[4] = static_cast<uint8_t>(written >> 8);
    msg[5] = static_cast<uint8_t>(written);
    for (int i = 0; i < m->socket_count; ++i) gm_mdns_send_raw(m->sockets[i], msg, static_cast<size_t>(p - msg));

    static const int64_t gaps[4] = {1000, 2000, 4000, 8000};
    m->next_query = now + (m->query_index < 4 ? gaps[m->query_index] : 30000);
    ++m->query_index;
}

// The socket a datagram belongs to: its own when it arrived on that socket's interface,
// else the first socket of the interface it came in on, else none (-1).
int arriving_socket(const gm_mdns* m, int receiver, int ifindex) {
    if (receiver >= 0 && (ifindex == 0 || m->sockets[receiver].ifindex == ifindex)) return receiver;
    for (int i = 0; i < m->socket_count; ++i)
        if (m->sockets[i].ifindex == ifindex) return i;
    return -1;
}

// The tick of the next thing the loop has to do.
int64_t next_due(gm_mdns* m) {
    int64_t next = m->next_scan;
    if (m->applied.generation != m->requested.generation) return 0;  // read under the lock below
    if (m->applied.announcing && m->announcements_left > 0) next = std::min(next, m->next_announce);
    next = std::min(next, m->next_query);
    if (m->change_pending) next = std::min(next, m->last_notify + GM_MDNS_NOTIFY_GAP_MS);
    // Expiry is due a millisecond after the tick it names, as the pass then sees it.
    const int64_t e = gm_peer_table_next_expiry(&m->peers);
    if (e < INT64_MAX) next = std::min(next, e);
    return next;
}

void wait_and_receive(gm_mdns* m, int64_t now) {
    int64_t next;
    {
        std::lock_guard<std::mutex> lk(m->lock);
        next = m->stop ? now : next_due(m);
    }
    const int64_t wait = std::clamp<int64_t>(next - now, 0, m->wait_cap_ms);
    pollfd fds[GM_MDNS_SOCKETS_MAX + 2];
    int n = 0;
    for (int i = 0; i < m->socket_count; ++i) fds[n++] = {m->sockets[i].fd, POLLIN, 0};
    const int ucast = m->ucast_fd >= 0 ? n : -1;
    if (ucast >= 0) fds[n++] = {m->ucast_fd, POLLIN, 0};
    const int woke = m->wake_fd >= 0 ? n : -1;
    if (woke >= 0) fds[n++] = {m->wake_fd, POLLIN, 0};
    if (n == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        return;
    }
    if (poll(fds, static_cast<nfds_t>(n), static_cast<int>(wait)) <= 0) return;
    if (woke >= 0 && (fds[woke].revents & POLLIN)) {
        uint64_t v = 0;
        while (read(m->wake_fd, &v, sizeof v) < 0 && errno == EINTR) {
        }
    }
    for (int i = 0; i < m->socket_count; ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        sockaddr_in from{};
        int ifindex = 0;
        in_addr dest{};
        const int got = gm_mdns_receive(m->sockets[i].fd, m->recv_buf, sizeof m->recv_buf, &from, &ifindex, &dest);
        if (got <= 0) continue;
        gm_mdns_handle_message(m, arriving_socket(m, i, ifindex), &from, m->recv_buf, static_cast<size_t>(got));
    }
    if (ucast >= 0 && (fds[ucast].revents & POLLIN)) {
        sockaddr_in from{};
        int ifindex = 0;
        in_addr dest{};
        const int got = gm_mdns_receive(m->ucast_fd, m->recv_buf, sizeof m->recv_buf, &from, &ifindex, &dest);
        const int sock = arriving_socket(m, -1, ifindex);
        if (got > 0 && sock >= 0)
            gm_mdns_handle_message(m, sock, &from, m->recv_buf, static_cast<size_t>(got), true, dest);
    }
}

}  // namespace

// Only the part before the first dot is used, in lower case and without other characters:
// "Living-Room_PC.lan" becomes "gm-living-roompc.local.". It is cut at 60 because "gm-" brings the
// label to the DNS limit of 63. A name with nothing usable gives "gm-webcam.local.".
void gm_mdns_make_host_name(char out[96], const char* computer) {
    char buf[256] = {};
    if (computer)
        std::snprintf(buf, sizeof buf, "%s", computer);
    else if (gethostname(buf, 255) != 0)
        buf[0] = '\0';
    buf[255] = '\0';
    char label[61];
    size_t n = 0;
    for (const char* c = buf; *c && *c != '.' && n < 60; ++c) {
        char ch = *c;
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
        if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-') label[n++] = ch;
    }
    label[n] = '\0';
    std::snprintf(out, 96, "gm-%s.local.", n ? label : "webcam");
}

// FNV-1a style hash over the resolved peers in table order, which shows a changed list without
// keeping a copy of it. Just key, addr, port and pin_required count; a change elsewhere in a
// resolved peer does not move the hash.
uint64_t gm_mdns_list_hash(const gm_peer_table* t) {
    uint64_t h = GM_MDNS_HASH_START;
    for (int i = 0; i < t->count; ++i) {
        const gm_mdns_peer& p = t->peers[i];
        if (!gm_mdns_peer_resolved(&p)) continue;
        for (const char* c = p.key; *c; ++c) h = (h ^ static_cast<unsigned char>(*c)) * kFnvPrime;
        for (const char* c = p.addr; *c; ++c) h = (h ^ static_cast<unsigned char>(*c)) * kFnvPrime;
        h = (h ^ static_cast<uint32_t>(p.port)) * kFnvPrime;
        h = (h ^ static_cast<uint32_t>(p.pin_required)) * kFnvPrime;
    }
    return h;
}

gm_mdns* gm_mdns_create(gm_mdns_change_fn on_change, void* arg) {
    auto* m = new (std::nothrow) gm_mdns();
    if (!m) return nullptr;
    gm_peer_table_init(&m->peers);
    m->on_change = on_change;
    m->arg = arg;
    m->scan = gm_mdns_scan_system;
    m->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m->wait_cap_ms = GM_MDNS_SCAN_MS;
    m->ucast_fd = -1;
    m->ucast_tokens = GM_MDNS_UNICAST_BURST;
    m->last_notify = INT64_MIN / 2;
    gm_mdns_make_host_name(m->host_name, nullptr);
    m->list_hash = gm_mdns_list_hash(&m->peers);
    return m;
}

bool gm_mdns_pass(gm_mdns* m) {
    const int64_t now = static_cast<int64_t>(gm_now_ms());
    bool stop = false;
    {
        std::lock_guard<std::mutex> lk(m->lock);
        stop = m->stop != 0;
    }
    if (stop) {
        if (m->applied.announcing) gm_mdns_announce(m, true);
        m->applied.announcing = 0;
        close_sockets(m);
        return false;
    }
    if (now >= m->next_scan) adapter_scan(m, now);
    service_change(m, now);
    if (m->applied.announcing && m->announcements_left > 0 && now >= m->next_announce) {
        gm_mdns_announce(m, false);
        --m->announcements_left;
        m->next_announce = now + (m->announcements_left == 2 ? 1000 : 2000);
    }
    if (now >= m->next_query) browse_query(m, now);
    wait_and_receive(m, now);

    const int64_t later = static_cast<int64_t>(gm_now_ms());
    {
        std::lock_guard<std::mutex> lk(m->lock);
        gm_peer_table_expire(&m->peers, later);
        const uint64_t h = gm_mdns_list_hash(&m->peers);
        if (h != m->list_hash) {
            m->list_hash = h;
            m->change_pending = true;
        }
    }
    // A stranger can move the hash with every packet; the window hears of it a few times
    // a second at most, and always of the last change.
    if (m->change_pending && later - m->last_notify >= GM_MDNS_NOTIFY_GAP_MS) {
        m->change_pending = false;
        m->last_notify = later;
        if (m->on_change) m->on_change(m->arg);
    }
    return true;
}

void gm_mdns_destroy(gm_mdns* m) {
    if (!m) return;
    close_sockets(m);
    if (m->wake_fd >= 0) close(m->wake_fd);
    delete m;
}

gm_mdns* gm_mdns_start(gm_mdns_change_fn on_change, void* arg) {
    gm_mdns* m = gm_mdns_create(on_change, arg);
    if (!m) return nullptr;
    // std::thread throws when no thread can be started; the object is then released and the caller
    // gets null.
    try {
        m->thread = std::thread([m] {
            while (gm_mdns_pass(m)) {
            }
        });
    } catch (...) {
        gm_mdns_destroy(m);
        return nullptr;
    }
    return m;
}

void gm_mdns_set_service(gm_mdns* m, const char* instance, const char* camera, int port) {
    if (!m) return;
    std::lock_guard<std::mutex> lk(m->lock);
    gm_utf8_copy(m->requested.instance, sizeof m->requested.instance, instance);
    gm_utf8_copy(m->requested.camera, sizeof m->requested.camera, camera);
    m->requested.port = port;
    ++m->requested.generation;
    wake(m);
}

int gm_mdns_list(gm_mdns* m, gm_mdns_peer* out, int max) {
    if (!m || max <= 0) return 0;
    std::lock_guard<std::mutex> lk(m->lock);
    int n = 0;
    for (int i = 0; i < m->peers.count && n < max; ++i) {
        const gm_mdns_peer& p = m->peers.peers[i];
        // The program's own service is left out by its requested name, which the lock guards; the
        // thread works on applied without the lock.
        if (!gm_mdns_peer_resolved(&p) || std::strcmp(p.name, m->requested.instance) == 0) continue;
        out[n++] = p;
    }
    return n;
}

void gm_mdns_stop(gm_mdns* m) {
    if (!m) return;
    {
        std::lock_guard<std::mutex> lk(m->lock);
        m->stop = 1;
    }
    wake(m);
    if (m->thread.joinable()) m->thread.join();
    gm_mdns_destroy(m);
}
