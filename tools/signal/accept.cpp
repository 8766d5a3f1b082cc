// Accepting connections: each TCP connection is counted against the limits before
// libsoup sees it, and becomes a WebSocket for a host or a viewer or is shut.
//
//   listener --accept--> admit (limits, TLS) --libsoup--> on_websocket (role, ID) --> messages
//
// The listening socket is our own, so a failed accept (no descriptors left) only pauses
// accepting.
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "service.h"

namespace gm_signal {

namespace {

std::string peer_key(GSocketAddress* addr, std::string* group) {
    if (!addr || !G_IS_INET_SOCKET_ADDRESS(addr)) return {};
    auto* in = G_INET_SOCKET_ADDRESS(addr);
    GInetAddress* a = g_inet_socket_address_get_address(in);
    gchar* text = g_inet_address_to_string(a);
    std::string key = std::string(text) + " " + std::to_string(g_inet_socket_address_get_port(in));
    g_free(text);
    if (group) *group = address_group(a);
    return key;
}

void admit(Service* s, GSocket* sock) {
    GSocketAddress* remote = g_socket_get_remote_address(sock, nullptr);
    std::string group;
    std::string key = peer_key(remote, &group);
    const char* refusal = key.empty() ? "unusable peer address" : connection_refusal(s, group);
    if (refusal) {
        flood_log(s->log_refused, "gm_signal_server: %s: %s\n", group.c_str(), refusal);
        g_socket_close(sock, nullptr);
        if (remote) g_object_unref(remote);
        return;
    }
    g_socket_set_option(sock, IPPROTO_TCP, TCP_NODELAY, 1, nullptr);
    GIOStream* stream = G_IO_STREAM(g_socket_connection_factory_create_connection(sock));
    GObject* base = G_OBJECT(stream);
    if (s->cert) {
        GError* err = nullptr;
        GIOStream* tls = g_tls_server_connection_new(stream, s->cert, &err);
        g_object_unref(stream);
        if (!tls) {
            std::fprintf(stderr, "gm_signal_server: TLS: %s\n", err ? err->message : "?");
            g_clear_error(&err);
            g_socket_close(sock, nullptr);
            if (remote) g_object_unref(remote);
            return;
        }
        stream = tls;
    }
    auto tcp = std::make_unique<Tcp>();
    tcp->s = s;
    tcp->serial = ++s->next_serial;
    tcp->key = key;
    tcp->group = group;
    tcp->sock = G_SOCKET(g_object_ref(sock));
    tcp->stream = base;
    tcp->deadline = now_ms() + ms_of(s->opt.lim.handshake_s);
    g_object_weak_ref(base, on_stream_gone, tcp.get());
    s->tcp_per_group[group]++;
    s->tcp_per_network[network_group(group)]++;
    s->unproven.insert(tcp->serial);
    s->tcp_by_peer[key] = tcp.get();
    s->tcps.emplace(tcp->serial, std::move(tcp));

    GSocketAddress* local = g_socket_get_local_address(sock, nullptr);
    GError* err = nullptr;
    if (!soup_server_accept_iostream(s->server, stream, local, remote, &err)) {
        std::fprintf(stderr, "gm_signal_server: accept: %s\n", err ? err->message : "?");
        g_clear_error(&err);
        shut_socket(sock);
    }
    g_object_unref(stream);
    if (local) g_object_unref(local);
    if (remote) g_object_unref(remote);
}

gboolean on_accept_resume(gpointer data) {
    auto* s = static_cast<Service*>(data);
    s->accept_paused = false;
    watch_listener(s);
    return G_SOURCE_REMOVE;
}

gboolean on_acceptable(GSocket* listener, GIOCondition, gpointer data) {
    auto* s = static_cast<Service*>(data);
    for (int i = 0; i < 64; i++) {
        GError* err = nullptr;
        GSocket* sock = g_socket_accept(listener, nullptr, &err);
        if (!sock) {
            bool again = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
            if (!again) {
                // Out of descriptors or memory: wait a little and accept again; the
                // connections that are ending free what is missing.
                flood_log(s->log_accept, "gm_signal_server: accept: %s; retrying\n", err->message);
                s->accept_paused = true;
                g_source_unref(s->accept_src);
                s->accept_src = nullptr;
                g_timeout_add(100, on_accept_resume, s);
            }
            g_error_free(err);
            return again ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        }
        admit(s, sock);
        g_object_unref(sock);
    }
    return G_SOURCE_CONTINUE;
}

bool path_is(const char* path, const char* want) { return path && std::strcmp(path, want) == 0; }

std::string query_id(SoupServerMessage* msg) {
    GUri* uri = soup_server_message_get_uri(msg);
    const char* query = uri ? g_uri_get_query(uri) : nullptr;
    if (!query) return {};
    GHashTable* params = g_uri_parse_params(query, -1, "&", G_URI_PARAMS_NONE, nullptr);
    if (!params) return {};
    const auto* id = static_cast<const char*>(g_hash_table_lookup(params, "id"));
    std::string out = id ? id : "";
    g_hash_table_unref(params);
    return out;
}

}  // namespace

namespace {

// Main loop: the connection's end, counted off and its Tcp freed.
gboolean on_tcp_gone(gpointer data) {
    auto* tcp = static_cast<Tcp*>(data);
    Service* s = tcp->s;
    auto uncount = [](std::map<std::string, int>& counts, const std::string& group) {
        auto g = counts.find(group);
        if (g != counts.end() && --g->second <= 0) counts.erase(g);
    };
    uncount(s->tcp_per_group, tcp->group);
    uncount(s->tcp_per_network, network_group(tcp->group));
    s->unproven.erase(tcp->serial);
    if (tcp->ending) s->tcps_ending--;
    if (tcp->conn) tcp->conn->serial = 0;
    auto p = s->tcp_by_peer.find(tcp->key);
    if (p != s->tcp_by_peer.end() && p->second == tcp) s->tcp_by_peer.erase(p);
    s->tcps.erase(tcp->serial);  // frees tcp and our reference to its socket
    return G_SOURCE_REMOVE;
}

}  // namespace

// Any thread: the last reference to the connection went, perhaps on a worker thread of
// the TLS handshake. Only the main loop touches the service.
void on_stream_gone(gpointer data, GObject*) { g_idle_add_full(G_PRIORITY_DEFAULT, on_tcp_gone, data, nullptr); }

void watch_listener(Service* s) {
    s->accept_src = g_socket_create_source(s->listener, G_IO_IN, nullptr);
    g_source_set_callback(s->accept_src, G_SOURCE_FUNC(on_acceptable), s, nullptr);
    g_source_attach(s->accept_src, nullptr);
}

GSocket* make_listener(const Options& opt, std::string& error) {
    GInetAddress* ia = g_inet_address_new_from_string(opt.listen.c_str());
    if (!ia) {
        error = "bad listen address " + opt.listen;
        return nullptr;
    }
    GSocketAddress* addr = g_inet_socket_address_new(ia, static_cast<guint16>(opt.port));
    GError* err = nullptr;
    GSocket* sock = g_socket_new(g_inet_address_get_family(ia), G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &err);
    g_object_unref(ia);
    bool ok = sock && g_socket_bind(sock, addr, TRUE, &err);
    if (ok) {
        g_socket_set_listen_backlog(sock, 512);
        ok = g_socket_listen(sock, &err);
    }
    g_object_unref(addr);
    if (!ok) {
        error = std::string("listen: ") + (err ? err->message : "?");
        g_clear_error(&err);
        if (sock) g_object_unref(sock);
        return nullptr;
    }
    g_socket_set_blocking(sock, FALSE);
    return sock;
}

void on_websocket(SoupServer*, SoupServerMessage* msg, const char* path, SoupWebsocketConnection* ws, gpointer user) {
    auto* s = static_cast<Service*>(user);
    std::string key = peer_key(soup_server_message_get_remote_address(msg), nullptr);
    auto t = s->tcp_by_peer.find(key);
    Tcp* tcp = t == s->tcp_by_peer.end() ? nullptr : t->second;

    auto owned = std::make_unique<Conn>();
    Conn* c = owned.get();
    c->ws = SOUP_WEBSOCKET_CONNECTION(g_object_ref(ws));
    c->is_host = path_is(path, "/v1/share");
    c->id = query_id(msg);
    c->client = client_group(s, msg, tcp);
    c->opened = c->last_heard = c->budget_at = now_ms();
    c->budget = 4 * s->opt.lim.receive_kib_s * 1024.0;
    if (tcp) {
        tcp->deadline = 0;
        tcp->conn = c;
        c->serial = tcp->serial;
        c->sock = G_SOCKET(g_object_ref(tcp->sock));
        c->kernel_base = kernel_taken(c->sock);
    }
    g_object_set_data(G_OBJECT(ws), "gm-service", s);
    soup_websocket_connection_set_max_incoming_payload_size(ws, kMessageMax);
    soup_websocket_connection_set_keepalive_interval(ws, static_cast<guint>(s->opt.lim.ping_interval_s));
    g_signal_connect(ws, "message", G_CALLBACK(on_message), c);
    g_signal_connect(ws, "pong", G_CALLBACK(on_pong), c);
    g_signal_connect(ws, "closed", G_CALLBACK(on_closed), c);
    s->conns.emplace(c, std::move(owned));

    bool known_path = c->is_host || path_is(path, "/v1/view");
    if (!known_path || !id_valid(c->id)) {
        send_msg(s, c, gm_sig_plain(gm_sig::bad));
        close_conn(c, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION);
        return;
    }
    if (!c->is_host) pair_viewer(s, c);
}

}  // namespace gm_signal
