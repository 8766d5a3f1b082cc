// The command line: where to listen, TLS, ICE servers, the state file, the trusted
// proxy and every limit. Refuses anything it does not understand.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "service.h"

namespace gm_signal {

namespace {

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

bool parse_options(int argc, char** argv, Options& opt) {
    gchar* listen = nullptr;
    gint port = -1;
    gchar* cert = nullptr;
    gchar* key = nullptr;
    gchar* ice = nullptr;
    gchar* state = nullptr;
    gchar* proxy = nullptr;
    gdouble scale = 1.0;
    Limits& lim = opt.lim;
    gdouble queue_kib = static_cast<double>(lim.send_queue_max) / 1024.0;
    gint ping = lim.ping_interval_s;
    GOptionEntry entries[] = {
        {"listen", 'l', 0, G_OPTION_ARG_STRING, &listen, "Address to listen on (default 0.0.0.0)", "ADDR"},
        {"port", 'p', 0, G_OPTION_ARG_INT, &port, "Port; 0 picks a free one (default 8080, 8443 with TLS)", "PORT"},
        {"cert", 0, 0, G_OPTION_ARG_FILENAME, &cert, "TLS certificate chain (PEM); serves wss", "FILE"},
        {"key", 0, 0, G_OPTION_ARG_FILENAME, &key, "TLS private key (PEM)", "FILE"},
        {"ice", 0, 0, G_OPTION_ARG_STRING, &ice, "ICE servers for viewers: a JSON array, or @FILE holding one", "JSON"},
        {"time-scale", 0, 0, G_OPTION_ARG_DOUBLE, &scale,
         "Factor on lock durations and on the claims' hour and sweep (tests)", "X"},
        {"state", 0, 0, G_OPTION_ARG_FILENAME, &state, "Keep the claimed IDs in FILE across restarts", "FILE"},
        {"trusted-proxy", 0, 0, G_OPTION_ARG_STRING, &proxy,
         "Take the client address from X-Forwarded-For of this peer", "ADDR"},
        {"max-connections", 0, 0, G_OPTION_ARG_INT, &lim.max_connections,
         "Connections in all (default 10000, kept below the descriptor limit)", "N"},
        {"max-per-address", 0, 0, G_OPTION_ARG_INT, &lim.max_per_address,
         "Connections from one address or IPv6 /64 (default 128)", "N"},
        {"max-per-network", 0, 0, G_OPTION_ARG_INT, &lim.max_per_network, "Connections from one IPv6 /48 (default 512)",
         "N"},
        {"handshake-timeout", 0, 0, G_OPTION_ARG_DOUBLE, &lim.handshake_s, "Seconds to open the WebSocket (default 10)",
         "S"},
        {"auth-timeout", 0, 0, G_OPTION_ARG_DOUBLE, &lim.auth_s, "Seconds for a host to register (default 10)", "S"},
        {"offer-timeout", 0, 0, G_OPTION_ARG_DOUBLE, &lim.offer_s,
         "Seconds for a viewer to make its offer (default 30)", "S"},
        {"answer-timeout", 0, 0, G_OPTION_ARG_DOUBLE, &lim.answer_s,
         "Seconds for a viewer's host to reply to its offer (default 10)", "S"},
        {"confirm-timeout", 0, 0, G_OPTION_ARG_DOUBLE, &lim.confirm_s,
         "Seconds from a viewer's offer to its confirmation of the host's answer (default 15)", "S"},
        {"viewers-per-network", 0, 0, G_OPTION_ARG_INT, &lim.viewers_per_network,
         "Viewer slots of one ID held from one IPv4 address or IPv6 /48 (default 4)", "N"},
        {"ping-interval", 0, 0, G_OPTION_ARG_INT, &ping, "Seconds between WebSocket pings (default 30)", "S"},
        {"pong-timeout", 0, 0, G_OPTION_ARG_DOUBLE, &lim.pong_timeout_s,
         "Seconds of silence, pings unanswered, before a socket is closed (default 75)", "S"},
        {"send-queue-max", 0, 0, G_OPTION_ARG_DOUBLE, &queue_kib,
         "KiB waiting to be sent to one socket before it is closed (default 1024)", "KIB"},
        {"receive-rate", 0, 0, G_OPTION_ARG_DOUBLE, &lim.receive_kib_s,
         "KiB per second one socket may send, four seconds' worth at once (default 256)", "KIB"},
        {"claims-max", 0, 0, G_OPTION_ARG_INT, &lim.claims_max, "Claimed IDs in all (default 100000)", "N"},
        {"claims-per-address", 0, 0, G_OPTION_ARG_INT, &lim.claims_per_address,
         "Claimed IDs made from one address or IPv6 /64 (default 100)", "N"},
        {"claims-per-network", 0, 0, G_OPTION_ARG_INT, &lim.claims_per_network,
         "Claimed IDs made from one IPv6 /48 (default 1000)", "N"},
        {"claims-per-minute", 0, 0, G_OPTION_ARG_INT, &lim.claims_per_minute,
         "New claims from one IPv4 address or IPv6 /48 in any minute (default 20)", "N"},
        {"claim-days", 0, 0, G_OPTION_ARG_DOUBLE, &lim.claim_days,
         "Days a claim outlives its host's last registration (default 30)", "D"},
        {"claim-trial-hours", 0, 0, G_OPTION_ARG_DOUBLE, &lim.claim_trial_hours,
         "Hours a claim lasts whose host never came back an hour or more after making it (default 24)", "H"},
        {"viewer-attempts", 0, 0, G_OPTION_ARG_INT, &lim.viewer_attempts,
         "Viewer connections for one ID from one IPv4 address or IPv6 /48 in any minute before \"slow\" (default 30)",
         "N"},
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
    if (ok && listen) opt.listen = listen;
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
    if (ok && state) opt.state_file = state;
    if (ok && proxy) {
        opt.trusted_proxy = address_group(std::string(proxy));
        if (opt.trusted_proxy.empty()) {
            std::fprintf(stderr, "gm_signal_server: --trusted-proxy is not an address\n");
            ok = false;
        }
    }
    lim.ping_interval_s = ping;
    lim.send_queue_max = static_cast<int64_t>(queue_kib * 1024.0);
    auto positive = [](double v) { return v > 0 && std::isfinite(v); };
    struct {
        const char* name;
        bool good;
    } checks[] = {
        {"--max-connections", lim.max_connections >= 0},
        {"--max-per-address", lim.max_per_address > 0},
        {"--max-per-network", lim.max_per_network > 0},
        {"--handshake-timeout", positive(lim.handshake_s)},
        {"--auth-timeout", positive(lim.auth_s)},
        {"--offer-timeout", positive(lim.offer_s)},
        {"--answer-timeout", positive(lim.answer_s)},
        {"--confirm-timeout", positive(lim.confirm_s)},
        {"--viewers-per-network", lim.viewers_per_network > 0},
        {"--ping-interval", lim.ping_interval_s > 0},
        {"--pong-timeout", positive(lim.pong_timeout_s)},
        {"--send-queue-max", positive(queue_kib) && queue_kib < 1e9},
        {"--receive-rate", positive(lim.receive_kib_s) && lim.receive_kib_s < 1e9},
        {"--claims-max", lim.claims_max > 0},
        {"--claims-per-address", lim.claims_per_address > 0},
        {"--claims-per-network", lim.claims_per_network > 0},
        {"--claims-per-minute", lim.claims_per_minute > 0},
        {"--claim-days", positive(lim.claim_days)},
        {"--claim-trial-hours", positive(lim.claim_trial_hours)},
        {"--viewer-attempts", lim.viewer_attempts > 0},
    };
    for (const auto& c : checks) {
        if (ok && !c.good) {
            std::fprintf(stderr, "gm_signal_server: %s must be above 0\n", c.name);
            ok = false;
        }
    }
    g_free(listen);
    g_free(cert);
    g_free(key);
    g_free(ice);
    g_free(state);
    g_free(proxy);
    return ok;
}

}  // namespace gm_signal
