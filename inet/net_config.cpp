#include "inet/net_config.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "inet/signal_msgs.h"

extern const char gm_ca_bundle_data[];

namespace {

std::vector<std::string> url_list(const nlohmann::json& urls) {
    std::vector<std::string> out;
    if (urls.is_string()) {
        out.push_back(urls.get<std::string>());
    } else if (urls.is_array()) {
        for (const auto& u : urls)
            if (u.is_string()) out.push_back(u.get<std::string>());
    }
    return out;
}

// A string member, "" when absent; false when it is there with another JSON type.
bool text_member(const nlohmann::json& el, const char* key, std::string& out) {
    auto it = el.find(key);
    if (it == el.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// "turn:host[:port][?query]": split at the last ':'; the transport asked for is not
// used, every TURN server is reached over UDP. The port reads as strtol does (blanks
// and a sign before it, anything after it); no digits, or a port that does not fit
// and so would name some other server, skips the URL.
std::optional<rtc::IceServer> turn_server(const std::string& url, const std::string& user, const std::string& pass) {
    std::string rest = url.substr(5);
    if (size_t query = rest.find('?'); query != std::string::npos) rest.resize(query);
    std::string host = rest;
    long port = 3478;
    size_t colon = rest.rfind(':');
    if (colon != std::string::npos) {
        host = rest.substr(0, colon);
        std::string text = rest.substr(colon + 1);
        char* end = nullptr;
        errno = 0;
        port = std::strtol(text.c_str(), &end, 10);
        if (end == text.c_str() || errno == ERANGE) return std::nullopt;
    }
    if (port < 1 || port > 65535 || host.empty()) return std::nullopt;
    return rtc::IceServer(host, static_cast<uint16_t>(port), user, pass, rtc::IceServer::RelayType::TurnUdp);
}

}  // namespace

std::optional<std::vector<rtc::IceServer>> gm_inet_ice_servers(const nlohmann::json& servers) {
    std::vector<rtc::IceServer> out;
    if (!servers.is_array()) return out;
    for (const auto& el : servers) {
        if (!el.is_object() || !el.contains("urls")) continue;
        std::vector<std::string> urls = url_list(el["urls"]);
        std::string user, pass;
        if (!text_member(el, "username", user) || !text_member(el, "credential", pass)) return std::nullopt;
        // A URL that cannot be used is skipped; the others still count.
        for (const std::string& url : urls) {
            std::optional<rtc::IceServer> server;
            if (url.starts_with("stun:"))
                server = rtc::IceServer::parse(url);
            else if (url.starts_with("turn:") && !user.empty())
                server = turn_server(url, user, pass);
            if (server) out.push_back(std::move(*server));
        }
    }
    return out;
}

std::optional<rtc::Configuration> gm_inet_rtc_config(const nlohmann::json& servers) {
    auto ice = gm_inet_ice_servers(servers);
    if (!ice) return std::nullopt;
    rtc::Configuration config;
    config.iceServers = std::move(*ice);
    const char* relay = std::getenv("GM_INET_RELAY_ONLY");
    if (relay && relay[0] == '1') config.iceTransportPolicy = rtc::TransportPolicy::Relay;
    return config;
}

rtc::WebSocketConfiguration gm_inet_ws_config(const std::string& url) {
    rtc::WebSocketConfiguration config;
    if (url.starts_with("wss://")) config.caCertificatePemFile = gm_ca_bundle_pem();
    config.connectionTimeout = std::chrono::milliseconds(8000);
    config.pingInterval = std::chrono::milliseconds(0);
    return config;
}

std::string gm_inet_ws_url(const std::string& server) {
    std::string s = server;
    while (!s.empty() && s.back() == '/') s.pop_back();
    if (s.starts_with("https://")) return "wss://" + s.substr(8);
    if (s.starts_with("http://")) return "ws://" + s.substr(7);
    if (s.starts_with("wss://") || s.starts_with("ws://")) return s;
    return "wss://" + s;
}

std::shared_ptr<rtc::PeerConnection> gm_inet_new_peer(const nlohmann::json& servers) {
    auto config = gm_inet_rtc_config(servers);
    if (!config) return nullptr;
    try {
        return std::make_shared<rtc::PeerConnection>(std::move(*config));
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::shared_ptr<rtc::WebSocket> gm_inet_new_socket(const std::string& url) {
    try {
        return std::make_shared<rtc::WebSocket>(gm_inet_ws_config(url));
    } catch (const std::exception&) {
        return nullptr;
    }
}

void gm_inet_send_json(const std::shared_ptr<rtc::WebSocket>& socket, const nlohmann::json& msg) {
    if (!socket || !socket->isOpen()) return;
    std::string text;
    if (gm_sig_write(msg, text)) socket->send(text);
}

bool gm_inet_is_relayed(const std::shared_ptr<rtc::PeerConnection>& pc) {
    rtc::Candidate local, remote;
    if (!pc || !pc->getSelectedCandidatePair(&local, &remote)) return false;
    return local.type() == rtc::Candidate::Type::Relayed || remote.type() == rtc::Candidate::Type::Relayed;
}

const std::string& gm_ca_bundle_pem() {
    static const std::string pem(gm_ca_bundle_data);
    return pem;
}
