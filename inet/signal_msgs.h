#pragma once
// Signalling messages on the host's and the viewer's WebSocket: one compact JSON
// object per text message, typed by its "t" key. Reading never throws: a message
// that is not an object or has an unknown type is ignored, a missing key takes its
// default, and a key of the wrong JSON type makes the lookup fail so that the
// handler stops there (what it changed before stays changed).
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

using gm_json = nlohmann::json;

// Every message type of both sockets, in and out.
enum class gm_sig {
    unknown,
    // host to service
    auth,
    ping,
    name,
    lock,
    to,
    // service to host
    ok,
    taken,
    pong,
    from,
    gone,
    // inner, viewer to host ("hi" is made by the service)
    hi,
    offer,
    confirm,
    cand,
    // inner, host to viewer, and what the service itself tells a viewer
    answer,
    busy,
    bad,
    badpin,
    ice,
    locked,
    slow,
    offline,
};

// Who reads a socket, which decides the types it knows.
enum class gm_sig_reader {
    host,           // the host's socket: ok, taken, pong, from, gone
    host_inner,     // the "msg" of a "from": hi, offer, confirm, cand
    viewer,         // the viewer's socket: ice, answer, cand, badpin, locked, slow, busy, bad, offline
    service_host,   // the service, from a host: auth, ping, name, lock, to
    service_viewer  // the service, from a viewer: offer, cand, confirm
};

constexpr int GM_SIG_VERSION = 1;
constexpr int GM_SIG_LOCK_MINUTES = 10;
constexpr size_t GM_SIG_SID_MAX = 64;
// Viewer sessions a host keeps; the service pairs no more viewers with one host.
constexpr size_t GM_SIG_SESSIONS_MAX = 8;
constexpr size_t GM_SIG_SDP_MAX = 32768;
// Real messages nest at most five deep; deeper text is ignored unparsed.
constexpr size_t GM_SIG_DEPTH_MAX = 32;

// The "t" text of a type ("" for unknown).
const char* gm_sig_name(gm_sig type);

// The type of t as `reader` knows it, else unknown.
gm_sig gm_sig_classify(gm_sig_reader reader, std::string_view t);

// Compact text, keys in ascending byte order, UTF-8 written as it is. False when a
// string is not valid UTF-8; out is then empty.
bool gm_sig_write(const gm_json& msg, std::string& out);

// Parses one text message (no comments). False unless it is a JSON object nested
// at most GM_SIG_DEPTH_MAX deep.
bool gm_sig_parse(std::string_view text, gm_json& out);

// The type of a parsed message (such as the "msg" of a "from") for `reader`. False
// when it is to be ignored: "t" not a string, or a type the reader does not know.
bool gm_sig_type(const gm_json& msg, gm_sig_reader reader, gm_sig& type);

// Parses and types one text message for `reader`; false for anything that is ignored.
bool gm_sig_read(std::string_view text, gm_sig_reader reader, gm_json& msg, gm_sig& type);

// Typed lookups. A missing key (or msg not an object) gives the default and true;
// a key of another JSON type gives false, and out is left at the default.
bool gm_sig_str(const gm_json& msg, const char* key, std::string& out);  // default ""
// Any JSON number, a fraction dropped and clamped to the int64 range; default 0.
bool gm_sig_int(const gm_json& msg, const char* key, int64_t& out);

// The "msg" of a "from" or "to" when it is an object, else null (the envelope is ignored).
const gm_json* gm_sig_inner(const gm_json& envelope);

// "servers" as the host keeps it: the array, or an empty array for anything else.
gm_json gm_sig_servers(const gm_json& msg);
// "servers" as the viewer passes it on: any value, an empty array when missing.
gm_json gm_sig_servers_any(const gm_json& msg);

// Builders, one per message that carries keys; gm_sig_plain for the others.
gm_json gm_sig_plain(gm_sig type);
gm_json gm_sig_auth(std::string_view secret, std::string_view name);
gm_json gm_sig_name_msg(std::string_view name);
gm_json gm_sig_lock(int64_t minutes);
gm_json gm_sig_to(std::string_view sid, const gm_json& inner);
gm_json gm_sig_from(std::string_view sid, const gm_json& inner);
gm_json gm_sig_gone(std::string_view sid);
gm_json gm_sig_hi(const gm_json& servers);
gm_json gm_sig_offer(std::string_view sdp, std::string_view pa);
gm_json gm_sig_confirm(std::string_view ca);
gm_json gm_sig_cand(std::string_view c, std::string_view mid);
gm_json gm_sig_answer(std::string_view sdp, std::string_view pb, std::string_view cb);
gm_json gm_sig_ice(std::string_view name, const gm_json& servers);
