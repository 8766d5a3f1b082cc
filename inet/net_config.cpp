#include "inet/net_config.h"

#include <chrono>
#include <cstdlib>
#include <exception>

#include "inet/signal_msgs.h"

extern const char gm_ca_bundle_data[];

namespace {

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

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

// "turn:host[:port][?query]": split at the last ':'; the transport asked for is not
// used, every TURN server is reached over UDP.
rtc::IceServer turn_server(const std::string& url, const std::string& user,
                           const std::string& pass) {
  std::string rest = url.substr(5);
  if (size_t query = rest.find('?'); query != std::string::npos) rest.resize(query);
  std::string host = rest;
  int port = 3478;
  size_t colon = rest.rfind(':');
  if (colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = std::stoi(rest.substr(colon + 1));  // blanks and a sign before, anything after
  }
  // A port that does not fit would name some other server: skip it.
  if (port < 1 || port > 65535) throw std::out_of_range("TURN port out of range");
  return rtc::IceServer(host, static_cast<uint16_t>(port), user, pass,
                        rtc::IceServer::RelayType::TurnUdp);
}

}  // namespace

std::vector<rtc::IceServer> gm_inet_ice_servers(const nlohmann::json& servers) {
  std::vector<rtc::IceServer> out;
  if (!servers.is_array()) return out;
  for (const auto& el : servers) {
    if (!el.is_object() || !el.contains("urls")) continue;
    std::vector<std::string> urls = url_list(el["urls"]);
    std::string user = el.value("username", std::string());
    std::string pass = el.value("credential", std::string());
    for (const std::string& url : urls) {
      try {
        if (starts_with(url, "stun:"))
          out.emplace_back(url);
        else if (starts_with(url, "turn:") && !user.empty())
          out.push_back(turn_server(url, user, pass));
      } catch (const std::exception&) {
        // this URL only; the others still count
      }
    }
  }
  return out;
}

rtc::Configuration gm_inet_rtc_config(const nlohmann::json& servers) {
  rtc::Configuration config;
  config.iceServers = gm_inet_ice_servers(servers);
  const char* relay = std::getenv("GM_INET_RELAY_ONLY");
  if (relay && relay[0] == '1') config.iceTransportPolicy = rtc::TransportPolicy::Relay;
  return config;
}

rtc::WebSocketConfiguration gm_inet_ws_config(const std::string& url) {
  rtc::WebSocketConfiguration config;
  if (starts_with(url, "wss://")) config.caCertificatePemFile = gm_ca_bundle_pem();
  config.connectionTimeout = std::chrono::milliseconds(8000);
  config.pingInterval = std::chrono::milliseconds(0);
  return config;
}

std::string gm_inet_ws_url(const std::string& server) {
  std::string s = server;
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (starts_with(s, "https://")) return "wss://" + s.substr(8);
  if (starts_with(s, "http://")) return "ws://" + s.substr(7);
  if (starts_with(s, "wss://") || starts_with(s, "ws://")) return s;
  return "wss://" + s;
}

void gm_inet_send_json(const std::shared_ptr<rtc::WebSocket>& socket, const nlohmann::json& msg) {
  try {
    if (!socket || !socket->isOpen()) return;
    std::string text;
    if (!gm_sig_write(msg, text)) return;
    socket->send(text);
  } catch (...) {
  }
}

bool gm_inet_is_relayed(const std::shared_ptr<rtc::PeerConnection>& pc) {
  if (!pc) return false;
  try {
    rtc::Candidate local, remote;
    if (!pc->getSelectedCandidatePair(&local, &remote)) return false;
    return local.type() == rtc::Candidate::Type::Relayed ||
           remote.type() == rtc::Candidate::Type::Relayed;
  } catch (...) {
    return false;
  }
}

const std::string& gm_ca_bundle_pem() {
  static const std::string pem(gm_ca_bundle_data);
  return pem;
}
