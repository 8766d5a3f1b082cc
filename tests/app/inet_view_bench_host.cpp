// The bench's internet host, in a file of its own: the window's headers name the host's
// states for the window, this one for the host.
#include "inet/host.h"

namespace {
void on_status(void*, unsigned, int) {}
}  // namespace

void* bench_host_start(const char* server, const char* id, const char* secret, const char* pin) {
    return gm_inet_share_start(server, id, secret, pin, "Bench Host", on_status, nullptr);
}
void bench_host_push(void* host, const uint8_t* data, size_t len) {
    gm_inet_share_push_frame(static_cast<gm_inet_sharer*>(host), data, len);
}
void bench_host_stop(void* host) { gm_inet_share_stop(static_cast<gm_inet_sharer*>(host)); }
