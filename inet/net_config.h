// What the host and the viewer both stand on to reach the signalling service and
// their peers: ICE servers from the service's JSON, the relay-only switch, WebSocket
// settings with the built-in CA bundle, the built-in server address, the server text
// as a ws/wss URL, sending one message on a signalling socket, and the relay test of
// a connection.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "inet/rtc/rtc.h"

// ICE servers from the service's list, relay only when GM_INET_RELAY_ONLY starts with
// '1' (read at every call). A "username" or "credential" that is not a string throws
// nlohmann::json::type_error.
rtc::Configuration gm_inet_rtc_config(const nlohmann::json& servers);
std::vector<rtc::IceServer> gm_inet_ice_servers(const nlohmann::json& servers);

// No signalling service runs for this project, so the built-in address is a name that
// can never resolve: no stranger can register it and collect hosts' IDs and secrets.
// A user who runs gm_signal_server sets inet_server instead.
inline constexpr char GM_INET_DEFAULT_SERVER[] = "https://signal.glimmora.invalid";

rtc::WebSocketConfiguration gm_inet_ws_config(const std::string& url);
std::string gm_inet_ws_url(const std::string& server);

// Writes msg compactly and sends it as one text message when the socket is open;
// every failure is swallowed.
void gm_inet_send_json(const std::shared_ptr<rtc::WebSocket>& socket, const nlohmann::json& msg);

// True when the selected candidate pair runs through a TURN relay; every failure is false.
bool gm_inet_is_relayed(const std::shared_ptr<rtc::PeerConnection>& pc);

// The built-in root certificates in PEM form; made once, shared by every thread.
const std::string& gm_ca_bundle_pem();
