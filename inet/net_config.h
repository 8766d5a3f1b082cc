// What the host and the viewer both stand on to reach the signalling service and
// their peers: ICE servers from the service's JSON, the relay-only switch, WebSocket
// settings with the built-in CA bundle, the built-in server address, the server text
// as a ws/wss URL, making the adapter's connections and sockets, sending one message
// on a signalling socket, and the relay test of a connection.
//
// Nothing here throws: this is where a failure to build an adapter object (the one
// failure the adapter reports by an exception) becomes a null result.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "inet/rtc/rtc.h"

// ICE servers from the service's list, relay only when GM_INET_RELAY_ONLY starts with
// '1' (read at every call). Nothing when a "username" or "credential" is there but not
// a string: such a list cannot be used at all.
std::optional<rtc::Configuration> gm_inet_rtc_config(const nlohmann::json& servers);
std::optional<std::vector<rtc::IceServer>> gm_inet_ice_servers(const nlohmann::json& servers);

// No signalling service runs for this project, so the built-in address is a name that
// can never resolve: no stranger can register it and collect hosts' IDs and secrets.
// A user who runs gm_signal_server sets inet_server instead.
inline constexpr char GM_INET_DEFAULT_SERVER[] = "https://signal.glimmora.invalid";

rtc::WebSocketConfiguration gm_inet_ws_config(const std::string& url);
std::string gm_inet_ws_url(const std::string& server);

// A peer connection for the service's ICE-server list; null when the list cannot be
// used or the connection cannot be built.
std::shared_ptr<rtc::PeerConnection> gm_inet_new_peer(const nlohmann::json& servers);
// A signalling socket configured for url, not opened yet; null when it cannot be built.
std::shared_ptr<rtc::WebSocket> gm_inet_new_socket(const std::string& url);

// Writes msg compactly and sends it as one text message when the socket is open;
// a message that cannot be written or sent is dropped.
void gm_inet_send_json(const std::shared_ptr<rtc::WebSocket>& socket, const nlohmann::json& msg);

// True when the selected candidate pair runs through a TURN relay; every failure is false.
bool gm_inet_is_relayed(const std::shared_ptr<rtc::PeerConnection>& pc);

// The built-in root certificates in PEM form; made once, shared by every thread.
const std::string& gm_ca_bundle_pem();
