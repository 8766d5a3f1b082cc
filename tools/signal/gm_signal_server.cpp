// Signalling service: pairs internet viewers with the host sharing under an ID and
// relays their messages over WebSockets.
//
//   host   --ws /v1/share?id=N-->  [claims: id -> secret hash, host, lock]
//   viewer --ws /v1/view?id=N--->  paired under a new sid: host gets "from"+"hi",
//                                   viewer gets "ice"; then viewer text -> "from",
//                                   host "to" -> viewer text, unchanged
//
// Everything runs on the one main-loop thread, so nothing here is locked.
#include "inet/ids.h"
#include "inet/signal_msgs.h"
#include "json_span.h"

#include <glib-unix.h>
#include <libsoup/soup.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

namespace {

constexpr size_t kMessageMax = 128 * 1024;    // an offer's SDP is at most 32 KiB
constexpr size_t kViewersPerHost = 8;          // the host keeps no more sessions
constexpr size_t kConnectionsMax = 10000;
constexpr size_t kClaimsMax = 100000;
constexpr int64_t kLockMinutesMax = 24 * 60;
constexpr guint kKeepaliveSeconds = 30;        // lets dead peers' sockets fail and free their slots

struct Options {
    std::string listen = "0.0.0.0";
    int port = -1;
    std::string cert, key;
    gm_json ice = gm_json::array();
    double time_scale = 1.0;
};

struct Conn;

struct Claim {
    std::string secret_hash;
    Conn* host = nullptr;       // the registered socket, if any
    int64_t locked_until = 0;   // monotonic ms
};

struct Conn {
    SoupWebsocketConnection* ws = nullptr;
    bool is_host = false;
    std::string id;
    bool closing = false;
    // host side
    bool registered = false;
    std::string name;
    std::map<std::string, Conn*> viewers;  // by sid
    // viewer side
    std::string sid;
    Conn* host = nullptr;
};

struct Service {
    Options opt;
    std::map<Conn*, std::unique_ptr<Conn>> conns;
    std::map<std::string, Claim> claims;
    uint64_t next_sid = 0;
};

int64_t now_ms()
{
    return g_get_monotonic_time() / 1000;
}

// Secrets are kept only as a digest.
std::string secret_digest(const std::string& secret)
{
    gchar* hex = g_compute_checksum_for_string(G_CHECKSUM_SHA256, secret.c_str(),
                                               static_cast<gssize>(secret.size()));
    std::string out(hex);
    g_free(hex);
    return out;
}

bool same_digest(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    unsigned diff = 0;
    for (size_t i = 0; i < a.size(); i++)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

void send_text(Conn* c, const std::string& text)
{
    if (c->ws && soup_websocket_connection_get_state(c->ws) == SOUP_WEBSOCKET_STATE_OPEN)
        soup_websocket_connection_send_text(c->ws, text.c_str());
}

void send_msg(Conn* c, const gm_json& msg)
{
    std::string text;
    if (gm_sig_write(msg, text))
        send_text(c, text);
}

void close_conn(Conn* c, gushort code)
{
    if (c->closing)
        return;
    c->closing = true;
    if (soup_websocket_connection_get_state(c->ws) == SOUP_WEBSOCKET_STATE_OPEN)
        soup_websocket_connection_close(c->ws, code, nullptr);
}

// A refusal a viewer gets as its last message.
void refuse_viewer(Conn* v, gm_sig why)
{
    send_msg(v, gm_sig_plain(why));
    close_conn(v, SOUP_WEBSOCKET_CLOSE_NORMAL);
}

// Ends the host role of c: its viewers lose their pairing and are closed.
void unregister_host(Service* s, Conn* c)
{
    auto it = s->claims.find(c->id);
    if (it != s->claims.end() && it->second.host == c)
        it->second.host = nullptr;
    c->registered = false;
    for (auto& [sid, v] : c->viewers) {
        v->host = nullptr;
        close_conn(v, SOUP_WEBSOCKET_CLOSE_GOING_AWAY);
    }
    c->viewers.clear();
}

// Room for one more claim: forget the IDs whose host is away and that are not locked.
bool make_room_for_claim(Service* s)
{
    if (s->claims.size() < kClaimsMax)
        return true;
    int64_t now = now_ms();
    for (auto it = s->claims.begin(); it != s->claims.end();) {
        if (!it->second.host && it->second.locked_until <= now)
            it = s->claims.erase(it);
        else
            ++it;
    }
    return s->claims.size() < kClaimsMax;
}

void host_auth(Service* s, Conn* c, const gm_json& msg)
{
    std::string secret, name;
    if (!gm_sig_str(msg, "secret", secret) || !gm_sig_str(msg, "name", name) ||
        !gm_inet_secret_valid(secret.c_str())) {
        send_msg(c, gm_sig_plain(gm_sig::bad));
        return;
    }
    auto it = s->claims.find(c->id);
    if (it == s->claims.end()) {
        if (!make_room_for_claim(s)) {
            send_msg(c, gm_sig_plain(gm_sig::bad));
            close_conn(c, SOUP_WEBSOCKET_CLOSE_SERVER_ERROR);
            return;
        }
        it = s->claims.emplace(c->id, Claim{}).first;
        it->second.secret_hash = secret_digest(secret);
    } else if (!same_digest(it->second.secret_hash, secret_digest(secret))) {
        send_msg(c, gm_sig_plain(gm_sig::taken));
        return;
    }
    Claim& claim = it->second;
    if (claim.host && claim.host != c) {
        // The same host on a new socket: the old one is stale.
        Conn* old = claim.host;
        unregister_host(s, old);
        close_conn(old, SOUP_WEBSOCKET_CLOSE_GOING_AWAY);
    }
    claim.host = c;
    c->registered = true;
    c->name = name.substr(0, gm_utf8_cut_len(name.c_str(), name.size(), 63));
    send_msg(c, gm_sig_plain(gm_sig::ok));
}

void host_message(Service* s, Conn* c, const std::string& text)
{
    gm_json msg;
    gm_sig type;
    if (!gm_sig_read(text, gm_sig_reader::service_host, msg, type)) {
        send_msg(c, gm_sig_plain(gm_sig::bad));
        return;
    }
    if (type == gm_sig::auth) {
        host_auth(s, c, msg);
        return;
    }
    if (type == gm_sig::ping) {
        send_msg(c, gm_sig_plain(gm_sig::pong));
        return;
    }
    if (!c->registered) {
        send_msg(c, gm_sig_plain(gm_sig::bad));
        return;
    }
    switch (type) {
    case gm_sig::name: {
        std::string name;
        if (!gm_sig_str(msg, "name", name)) {
            send_msg(c, gm_sig_plain(gm_sig::bad));
            return;
        }
        c->name = name.substr(0, gm_utf8_cut_len(name.c_str(), name.size(), 63));
        return;
    }
    case gm_sig::lock: {
        int64_t minutes;
        if (!gm_sig_int(msg, "minutes", minutes) || minutes < 1) {
            send_msg(c, gm_sig_plain(gm_sig::bad));
            return;
        }
        if (minutes > kLockMinutesMax)
            minutes = kLockMinutesMax;
        auto ms = static_cast<int64_t>(std::llround(static_cast<double>(minutes) * 60000.0 *
                                                    s->opt.time_scale));
        Claim& claim = s->claims[c->id];
        claim.locked_until = std::max(claim.locked_until, now_ms() + ms);
        return;
    }
    case gm_sig::to: {
        std::string sid;
        std::string_view inner;
        if (!gm_sig_str(msg, "sid", sid) || !gm_sig_inner(msg) ||
            !gm_json_member_span(text, "msg", inner)) {
            send_msg(c, gm_sig_plain(gm_sig::bad));
            return;
        }
        // Only this host's own viewers can be reached; one that just left is skipped.
        auto v = c->viewers.find(sid);
        if (v != c->viewers.end())
            send_text(v->second, std::string(inner));
        return;
    }
    default:
        return;
    }
}

void viewer_message(Service*, Conn* v, const std::string& text)
{
    gm_json msg;
    gm_sig type;
    if (!gm_sig_read(text, gm_sig_reader::service_viewer, msg, type)) {
        refuse_viewer(v, gm_sig::bad);
        return;
    }
    if (!v->host)
        return;
    // The viewer's own text goes inside the envelope byte for byte; the keys stay in order.
    std::string env = "{\"msg\":" + text + ",\"sid\":" + gm_json(v->sid).dump() + ",\"t\":\"from\"}";
    send_text(v->host, env);
}

void on_message(SoupWebsocketConnection*, gint kind, GBytes* bytes, gpointer user)
{
    auto* c = static_cast<Conn*>(user);
    auto* s = static_cast<Service*>(g_object_get_data(G_OBJECT(c->ws), "gm-service"));
    if (c->closing)
        return;
    if (kind != SOUP_WEBSOCKET_DATA_TEXT) {
        if (c->is_host)
            send_msg(c, gm_sig_plain(gm_sig::bad));
        else
            refuse_viewer(c, gm_sig::bad);
        return;
    }
    gsize len = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &len));
    std::string text(data ? data : "", len);
    if (c->is_host)
        host_message(s, c, text);
    else
        viewer_message(s, c, text);
}

void on_closed(SoupWebsocketConnection* ws, gpointer user)
{
    auto* c = static_cast<Conn*>(user);
    auto* s = static_cast<Service*>(g_object_get_data(G_OBJECT(ws), "gm-service"));
    if (c->is_host) {
        unregister_host(s, c);
    } else if (Conn* h = c->host) {
        h->viewers.erase(c->sid);
        c->host = nullptr;
        send_msg(h, gm_sig_gone(c->sid));
    }
    g_signal_handlers_disconnect_by_data(ws, c);
    auto it = s->conns.find(c);
    if (it != s->conns.end()) {
        g_object_unref(c->ws);
        s->conns.erase(it);
    }
}

bool path_is(const char* path, const char* want)
{
    return path && std::strcmp(path, want) == 0;
}

std::string query_id(SoupServerMessage* msg)
{
    GUri* uri = soup_server_message_get_uri(msg);
    const char* query = uri ? g_uri_get_query(uri) : nullptr;
    if (!query)
        return {};
    GHashTable* params = g_uri_parse_params(query, -1, "&", G_URI_PARAMS_NONE, nullptr);
    if (!params)
        return {};
    const auto* id = static_cast<const char*>(g_hash_table_lookup(params, "id"));
    std::string out = id ? id : "";
    g_hash_table_unref(params);
    return out;
}

bool id_valid(const std::string& id)
{
    char norm[10];
    // Only the normal form: nine digits, nothing else in the query value.
    return gm_inet_parse_id(id.c_str(), norm) && id == norm;
}

void pair_viewer(Service* s, Conn* v)
{
    auto it = s->claims.find(v->id);
    if (it != s->claims.end() && it->second.locked_until > now_ms()) {
        refuse_viewer(v, gm_sig::locked);
        return;
    }
    Conn* h = it == s->claims.end() ? nullptr : it->second.host;
    if (!h) {
        refuse_viewer(v, gm_sig::offline);
        return;
    }
    if (h->viewers.size() >= kViewersPerHost) {
        refuse_viewer(v, gm_sig::busy);
        return;
    }
    v->sid = "s" + std::to_string(++s->next_sid);
    v->host = h;
    h->viewers[v->sid] = v;
    send_msg(h, gm_sig_from(v->sid, gm_sig_hi(s->opt.ice)));
    send_msg(v, gm_sig_ice(h->name, s->opt.ice));
}

void on_websocket(SoupServer*, SoupServerMessage* msg, const char* path,
                  SoupWebsocketConnection* ws, gpointer user)
{
    auto* s = static_cast<Service*>(user);
    auto owned = std::make_unique<Conn>();
    Conn* c = owned.get();
    c->ws = SOUP_WEBSOCKET_CONNECTION(g_object_ref(ws));
    c->is_host = path_is(path, "/v1/share");
    c->id = query_id(msg);
    g_object_set_data(G_OBJECT(ws), "gm-service", s);
    soup_websocket_connection_set_max_incoming_payload_size(ws, kMessageMax);
    soup_websocket_connection_set_keepalive_interval(ws, kKeepaliveSeconds);
    g_signal_connect(ws, "message", G_CALLBACK(on_message), c);
    g_signal_connect(ws, "closed", G_CALLBACK(on_closed), c);
    bool full = s->conns.size() >= kConnectionsMax;
    s->conns.emplace(c, std::move(owned));

    bool known_path = c->is_host || path_is(path, "/v1/view");
    if (!known_path || !id_valid(c->id)) {
        send_msg(c, gm_sig_plain(gm_sig::bad));
        close_conn(c, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION);
        return;
    }
    if (full) {
        if (c->is_host)
            close_conn(c, SOUP_WEBSOCKET_CLOSE_SERVER_ERROR);
        else
            refuse_viewer(c, gm_sig::busy);
        return;
    }
    if (!c->is_host)
        pair_viewer(s, c);
}

std::optional<std::string> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool parse_options(int argc, char** argv, Options& opt)
{
    gchar* listen = nullptr;
    gint port = -1;
    gchar* cert = nullptr;
    gchar* key = nullptr;
    gchar* ice = nullptr;
    gdouble scale = 1.0;
    GOptionEntry entries[] = {
        {"listen", 'l', 0, G_OPTION_ARG_STRING, &listen, "Address to listen on (default 0.0.0.0)", "ADDR"},
        {"port", 'p', 0, G_OPTION_ARG_INT, &port, "Port; 0 picks a free one (default 8080, 8443 with TLS)", "PORT"},
        {"cert", 0, 0, G_OPTION_ARG_FILENAME, &cert, "TLS certificate chain (PEM); serves wss", "FILE"},
        {"key", 0, 0, G_OPTION_ARG_FILENAME, &key, "TLS private key (PEM)", "FILE"},
        {"ice", 0, 0, G_OPTION_ARG_STRING, &ice, "ICE servers for viewers: a JSON array, or @FILE holding one", "JSON"},
        {"time-scale", 0, 0, G_OPTION_ARG_DOUBLE, &scale, "Factor on lock durations (tests)", "X"},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    GOptionContext* ctx = g_option_context_new("- Glimmora signalling service");
    g_option_context_add_main_entries(ctx, entries, nullptr);
    GError* err = nullptr;
    bool ok = g_option_context_parse(ctx, &argc, &argv, &err);
    g_option_context_free(ctx);
    if (!ok) {
        std::fprintf(stderr, "gm_signal_server: %s\n", err->message);
        g_error_free(err);
    }
    if (ok && argc > 1) {
        std::fprintf(stderr, "gm_signal_server: unexpected argument %s\n", argv[1]);
        ok = false;
    }
    if (ok && listen)
        opt.listen = listen;
    if (ok && (!cert) != (!key)) {
        std::fprintf(stderr, "gm_signal_server: --cert and --key go together\n");
        ok = false;
    }
    if (ok && cert) {
        opt.cert = cert;
        opt.key = key;
    }
    if (ok && (port < -1 || port > 65535)) {
        std::fprintf(stderr, "gm_signal_server: bad port %d\n", port);
        ok = false;
    }
    opt.port = port >= 0 ? port : (opt.cert.empty() ? 8080 : 8443);
    if (ok && !(scale > 0 && std::isfinite(scale))) {
        std::fprintf(stderr, "gm_signal_server: --time-scale must be above 0\n");
        ok = false;
    }
    opt.time_scale = scale;
    if (ok && ice) {
        std::optional<std::string> text = ice[0] == '@' ? read_file(ice + 1) : std::string(ice);
        if (!text) {
            std::fprintf(stderr, "gm_signal_server: cannot read %s\n", ice + 1);
            ok = false;
        } else {
            opt.ice = gm_json::parse(*text, nullptr, false);
            if (!opt.ice.is_array()) {
                std::fprintf(stderr, "gm_signal_server: --ice is not a JSON array\n");
                ok = false;
            }
        }
    }
    g_free(listen);
    g_free(cert);
    g_free(key);
    g_free(ice);
    return ok;
}

gboolean on_quit_signal(gpointer loop)
{
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_CONTINUE;
}

int run(Service& s)
{
    GError* err = nullptr;
    GTlsCertificate* cert = nullptr;
    if (!s.opt.cert.empty()) {
        cert = g_tls_certificate_new_from_files(s.opt.cert.c_str(), s.opt.key.c_str(), &err);
        if (!cert) {
            std::fprintf(stderr, "gm_signal_server: certificate: %s\n", err->message);
            g_error_free(err);
            return 1;
        }
    }
    SoupServer* server = soup_server_new("server-header", "gm-signal", nullptr);
    if (cert) {
        soup_server_set_tls_certificate(server, cert);
        g_object_unref(cert);
    }
    for (const char* path : {"/v1/share", "/v1/view"})
        soup_server_add_websocket_handler(server, path, nullptr, nullptr, on_websocket, &s, nullptr);

    GSocketAddress* addr = g_inet_socket_address_new_from_string(s.opt.listen.c_str(),
                                                                 static_cast<guint>(s.opt.port));
    if (!addr) {
        std::fprintf(stderr, "gm_signal_server: bad listen address %s\n", s.opt.listen.c_str());
        g_object_unref(server);
        return 1;
    }
    auto flags = cert ? SOUP_SERVER_LISTEN_HTTPS : static_cast<SoupServerListenOptions>(0);
    bool ok = soup_server_listen(server, addr, flags, &err);
    g_object_unref(addr);
    if (!ok) {
        std::fprintf(stderr, "gm_signal_server: listen: %s\n", err->message);
        g_error_free(err);
        g_object_unref(server);
        return 1;
    }
    guint16 port = 0;
    GSList* listeners = soup_server_get_listeners(server);
    if (listeners) {
        GSocketAddress* local = g_socket_get_local_address(G_SOCKET(listeners->data), nullptr);
        if (local) {
            port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
            g_object_unref(local);
        }
    }
    g_slist_free(listeners);
    std::printf("%u\n", static_cast<unsigned>(port));
    std::fflush(stdout);
    std::fprintf(stderr, "gm_signal_server: listening on %s://%s:%u\n", cert ? "wss" : "ws",
                 s.opt.listen.c_str(), static_cast<unsigned>(port));

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    guint term = g_unix_signal_add(SIGTERM, on_quit_signal, loop);
    guint intr = g_unix_signal_add(SIGINT, on_quit_signal, loop);
    g_main_loop_run(loop);
    g_source_remove(term);
    g_source_remove(intr);

    soup_server_disconnect(server);
    for (auto& [c, owned] : s.conns) {
        g_signal_handlers_disconnect_by_data(c->ws, c);
        g_object_unref(c->ws);
    }
    s.conns.clear();
    g_object_unref(server);
    g_main_loop_unref(loop);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    Service s;
    if (!parse_options(argc, argv, s.opt))
        return 2;
    return run(s);
}
