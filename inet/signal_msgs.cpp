#include "inet/signal_msgs.h"

#include <cmath>
#include <limits>

namespace {

struct TypeName {
    gm_sig type;
    const char* text;
};

constexpr TypeName kNames[] = {
    {gm_sig::auth, "auth"},       {gm_sig::ping, "ping"},       {gm_sig::name, "name"},     {gm_sig::lock, "lock"},
    {gm_sig::to, "to"},           {gm_sig::ok, "ok"},           {gm_sig::taken, "taken"},   {gm_sig::pong, "pong"},
    {gm_sig::from, "from"},       {gm_sig::gone, "gone"},       {gm_sig::hi, "hi"},         {gm_sig::offer, "offer"},
    {gm_sig::confirm, "confirm"}, {gm_sig::cand, "cand"},       {gm_sig::answer, "answer"}, {gm_sig::busy, "busy"},
    {gm_sig::bad, "bad"},         {gm_sig::badpin, "badpin"},   {gm_sig::ice, "ice"},       {gm_sig::locked, "locked"},
    {gm_sig::slow, "slow"},       {gm_sig::offline, "offline"},
};

bool known_by(gm_sig_reader reader, gm_sig type) {
    switch (reader) {
    case gm_sig_reader::host:
        return type == gm_sig::ok || type == gm_sig::taken || type == gm_sig::pong || type == gm_sig::from ||
               type == gm_sig::gone;
    case gm_sig_reader::host_inner:
        return type == gm_sig::hi || type == gm_sig::offer || type == gm_sig::confirm || type == gm_sig::cand;
    case gm_sig_reader::viewer:
        return type == gm_sig::ice || type == gm_sig::answer || type == gm_sig::cand || type == gm_sig::badpin ||
               type == gm_sig::locked || type == gm_sig::slow || type == gm_sig::busy || type == gm_sig::bad ||
               type == gm_sig::offline;
    case gm_sig_reader::service_host:
        return type == gm_sig::auth || type == gm_sig::ping || type == gm_sig::name || type == gm_sig::lock ||
               type == gm_sig::to;
    case gm_sig_reader::service_viewer: return type == gm_sig::offer || type == gm_sig::cand || type == gm_sig::confirm;
    }
    return false;
}

// Depth of the deepest array or object, counted outside strings. Copying, comparing
// and writing a JSON value recurse, so a deeply nested message must not get in.
size_t nesting_depth(std::string_view text) {
    size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) deepest = depth;
        } else if ((c == ']' || c == '}') && depth) {
            depth--;
        }
    }
    return deepest;
}

gm_json typed(gm_sig type) {
    gm_json j = gm_json::object();
    j["t"] = gm_sig_name(type);
    return j;
}

}  // namespace

const char* gm_sig_name(gm_sig type) {
    for (const auto& n : kNames)
        if (n.type == type) return n.text;
    return "";
}

gm_sig gm_sig_classify(gm_sig_reader reader, std::string_view t) {
    for (const auto& n : kNames)
        if (t == n.text) return known_by(reader, n.type) ? n.type : gm_sig::unknown;
    return gm_sig::unknown;
}

bool gm_sig_write(const gm_json& msg, std::string& out) {
    out.clear();
    try {
        // ensure_ascii off: non-ASCII UTF-8 goes out as it is; strict handler:
        // invalid UTF-8 fails the write instead of being altered.
        out = msg.dump(-1, ' ', false, gm_json::error_handler_t::strict);
        return true;
    } catch (const gm_json::exception&) {
        out.clear();
        return false;
    }
}

bool gm_sig_parse(std::string_view text, gm_json& out) {
    if (nesting_depth(text) > GM_SIG_DEPTH_MAX) {
        out = gm_json();
        return false;
    }
    out = gm_json::parse(text.begin(), text.end(), nullptr, false, false);
    if (out.is_object()) return true;
    out = gm_json();
    return false;
}

bool gm_sig_read(std::string_view text, gm_sig_reader reader, gm_json& msg, gm_sig& type) {
    type = gm_sig::unknown;
    return gm_sig_parse(text, msg) && gm_sig_type(msg, reader, type);
}

bool gm_sig_type(const gm_json& msg, gm_sig_reader reader, gm_sig& type) {
    type = gm_sig::unknown;
    std::string t;
    if (!gm_sig_str(msg, "t", t)) return false;
    type = gm_sig_classify(reader, t);
    return type != gm_sig::unknown;
}

bool gm_sig_str(const gm_json& msg, const char* key, std::string& out) {
    out.clear();
    if (!msg.is_object()) return true;
    auto it = msg.find(key);
    if (it == msg.end()) return true;
    if (!it->is_string()) return false;
    out = it->get_ref<const std::string&>();
    return true;
}

bool gm_sig_int(const gm_json& msg, const char* key, int64_t& out) {
    out = 0;
    if (!msg.is_object()) return true;
    auto it = msg.find(key);
    if (it == msg.end()) return true;
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    if (it->is_number_unsigned()) {
        auto u = it->get<uint64_t>();
        out = u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
        return true;
    }
    if (it->is_number_integer()) {
        out = it->get<int64_t>();
        return true;
    }
    if (it->is_number_float()) {
        // Converting an out-of-range double is undefined, so clamp first.
        double d = std::trunc(it->get<double>());
        if (d >= 9223372036854775807.0)
            out = kMax;
        else if (d <= -9223372036854775808.0)
            out = std::numeric_limits<int64_t>::min();
        else
            out = static_cast<int64_t>(d);
        return true;
    }
    return false;
}

const gm_json* gm_sig_inner(const gm_json& envelope) {
    if (!envelope.is_object()) return nullptr;
    auto it = envelope.find("msg");
    if (it == envelope.end() || !it->is_object()) return nullptr;
    return &*it;
}

gm_json gm_sig_servers(const gm_json& msg) {
    if (msg.is_object()) {
        auto it = msg.find("servers");
        if (it != msg.end() && it->is_array()) return *it;
    }
    return gm_json::array();
}

gm_json gm_sig_servers_any(const gm_json& msg) {
    if (msg.is_object()) {
        auto it = msg.find("servers");
        if (it != msg.end()) return *it;
    }
    return gm_json::array();
}

gm_json gm_sig_plain(gm_sig type) { return typed(type); }

gm_json gm_sig_auth(std::string_view secret, std::string_view name) {
    gm_json j = typed(gm_sig::auth);
    j["v"] = GM_SIG_VERSION;
    j["secret"] = secret;
    j["name"] = name;
    return j;
}

gm_json gm_sig_name_msg(std::string_view name) {
    gm_json j = typed(gm_sig::name);
    j["name"] = name;
    return j;
}

gm_json gm_sig_lock(int64_t minutes) {
    gm_json j = typed(gm_sig::lock);
    j["minutes"] = minutes;
    return j;
}

gm_json gm_sig_to(std::string_view sid, const gm_json& inner) {
    gm_json j = typed(gm_sig::to);
    j["sid"] = sid;
    j["msg"] = inner;
    return j;
}

gm_json gm_sig_from(std::string_view sid, const gm_json& inner) {
    gm_json j = typed(gm_sig::from);
    j["sid"] = sid;
    j["msg"] = inner;
    return j;
}

gm_json gm_sig_gone(std::string_view sid) {
    gm_json j = typed(gm_sig::gone);
    j["sid"] = sid;
    return j;
}

gm_json gm_sig_hi(const gm_json& servers) {
    gm_json j = typed(gm_sig::hi);
    j["servers"] = servers;
    return j;
}

gm_json gm_sig_offer(std::string_view sdp, std::string_view pa) {
    gm_json j = typed(gm_sig::offer);
    j["v"] = GM_SIG_VERSION;
    j["sdp"] = sdp;
    j["pa"] = pa;
    return j;
}

gm_json gm_sig_confirm(std::string_view ca) {
    gm_json j = typed(gm_sig::confirm);
    j["ca"] = ca;
    return j;
}

gm_json gm_sig_cand(std::string_view c, std::string_view mid) {
    gm_json j = typed(gm_sig::cand);
    j["c"] = c;
    j["mid"] = mid;
    return j;
}

gm_json gm_sig_answer(std::string_view sdp, std::string_view pb, std::string_view cb) {
    gm_json j = typed(gm_sig::answer);
    j["sdp"] = sdp;
    j["pb"] = pb;
    j["cb"] = cb;
    return j;
}

gm_json gm_sig_ice(std::string_view name, const gm_json& servers) {
    gm_json j = typed(gm_sig::ice);
    j["name"] = name;
    j["servers"] = servers;
    return j;
}
