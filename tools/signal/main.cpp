// Signalling service: pairs internet viewers with the host sharing under an ID and
// relays their messages over WebSockets.
//
//   host   --ws /v1/share?id=N-->  [claims: id -> secret hash, host, lock, last seen, made]
//   viewer --ws /v1/view?id=N--->  paired under a new sid: host gets "from"+"hi",
//                                   viewer gets "ice"; then viewer text -> "from",
//                                   host "to" -> viewer text, unchanged
//
// It faces strangers on the open internet, so everything one client can hold is
// bounded (client_limits.h). A claim is never taken from a host seen in the last
// --claim-days; claims survive a restart in the --state file.
#include <glib-unix.h>

#include <csignal>
#include <cstdio>

#include "service.h"

namespace gm_signal {

namespace {

gboolean on_quit_signal(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_CONTINUE;
}

int run(Service& s) {
    if (!state_writable(&s) || !load_claims(&s)) return 1;
    GError* err = nullptr;
    if (!s.opt.cert.empty()) {
        s.cert = g_tls_certificate_new_from_files(s.opt.cert.c_str(), s.opt.key.c_str(), &err);
        if (!s.cert) {
            std::fprintf(stderr, "gm_signal_server: certificate: %s\n", err->message);
            g_error_free(err);
            return 1;
        }
    }
    std::string error;
    s.listener = make_listener(s.opt, error);
    if (!s.listener) {
        std::fprintf(stderr, "gm_signal_server: %s\n", error.c_str());
        if (s.cert) g_object_unref(s.cert);
        return 1;
    }
    s.max_connections = connection_cap(s.opt.lim.max_connections);
    s.server = soup_server_new("server-header", "gm-signal", nullptr);
    for (const char* path : {"/v1/share", "/v1/view"})
        soup_server_add_websocket_handler(s.server, path, nullptr, nullptr, on_websocket, &s, nullptr);

    // In place before the port is printed: whoever reads it may stop us at once.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    guint term = g_unix_signal_add(SIGTERM, on_quit_signal, loop);
    guint intr = g_unix_signal_add(SIGINT, on_quit_signal, loop);

    guint16 port = 0;
    GSocketAddress* local = g_socket_get_local_address(s.listener, nullptr);
    if (local) {
        port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
        g_object_unref(local);
    }
    std::printf("%u\n", static_cast<unsigned>(port));
    std::fflush(stdout);
    std::string where = s.opt.listen.find(':') == std::string::npos ? s.opt.listen : "[" + s.opt.listen + "]";
    std::fprintf(stderr, "gm_signal_server: listening on %s://%s:%u, at most %d connections%s%s\n",
                 s.cert ? "wss" : "ws", where.c_str(), static_cast<unsigned>(port), s.max_connections,
                 s.opt.state_file.empty() ? ", claims kept in memory only" : ", claims in ", s.opt.state_file.c_str());

    watch_listener(&s);
    guint sweep = g_timeout_add(static_cast<guint>(kSweepMs), on_sweep, &s);
    s.last_claim_sweep = now_ms();
    g_main_loop_run(loop);
    g_source_remove(term);
    g_source_remove(intr);
    g_source_remove(sweep);

    int rc = 0;
    if (s.save_timer) g_source_remove(s.save_timer);
    if (s.dirty && !save_claims(&s)) rc = 1;
    if (s.accept_src) {
        g_source_destroy(s.accept_src);
        g_source_unref(s.accept_src);
    }
    if (s.accept_paused) g_source_remove_by_user_data(&s);
    g_socket_close(s.listener, nullptr);
    g_object_unref(s.listener);
    soup_server_disconnect(s.server);
    for (auto& [serial, tcp] : s.tcps)
        tcp->conn = nullptr;  // the Conns go first; their connections' weak notifies come later
    for (auto& [c, owned] : s.conns) {
        g_signal_handlers_disconnect_by_data(c->ws, c);
        g_object_unref(c->ws);
        if (c->sock) g_object_unref(c->sock);
    }
    s.conns.clear();
    g_object_unref(s.server);
    // Let libsoup finish with the sockets it still holds.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    for (auto& [serial, tcp] : s.tcps) g_object_weak_unref(tcp->stream, on_stream_gone, tcp.get());
    s.tcps.clear();
    s.tcp_by_peer.clear();
    if (s.cert) g_object_unref(s.cert);
    g_main_loop_unref(loop);
    return rc;
}

}  // namespace
}  // namespace gm_signal

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    gm_signal::Service s;
    if (!gm_signal::parse_options(argc, argv, s.opt)) return 2;
    return gm_signal::run(s);
}
