// Host and viewer messages: registration under a claimed ID, pairing a viewer with its
// host under a new sid, and relaying their messages unchanged; sending and closing.
//
//   host:   auth -> ok | taken | bad     ping -> pong     name     lock     to -> viewer
//   viewer: every text -> host as "from" with its sid, byte for byte
//   either end's close -> the other hears "gone" (host) or is closed (viewers)
//   a host's refusal of a viewer ("bad", "busy", "badpin") ends that viewer too
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "inet/ids.h"
#include "json_span.h"
#include "service.h"

namespace gm_signal {

namespace {

// A host's name as the viewers are told it: cut like the host cuts it.
std::string share_name(const std::string& name) {
    return name.substr(0, gm_utf8_cut_len(name.c_str(), name.size(), GM_INET_NAME_MAX));
}

void send_text(Service* s, Conn* c, const std::string& text) {
    if (!c->ws || c->closing || soup_websocket_connection_get_state(c->ws) != SOUP_WEBSOCKET_STATE_OPEN) return;
    soup_websocket_connection_send_text(c->ws, text.c_str());
    if (send_queue_over(s, c, text.size())) {
        flood_log(s->log_sockets, "gm_signal_server: %s: closing a socket that does not read\n", c->client.c_str());
        hard_close(s, c);
    }
}

// What ends a viewer's part: the viewer stops at it, so its slot goes back at once.
bool final_for_viewer(gm_sig type) {
    switch (type) {
    case gm_sig::bad:
    case gm_sig::busy:
    case gm_sig::badpin:
    case gm_sig::locked:
    case gm_sig::slow:
    case gm_sig::offline: return true;
    default: return false;
    }
}

// Ends the host role of c: its viewers lose their pairing and are closed.
void unregister_host(Service* s, Conn* c) {
    auto it = s->claims.find(c->id);
    if (it != s->claims.end() && it->second.host == c) {
        it->second.host = nullptr;
        claim_seen(s, it->second);
    }
    c->registered = false;
    for (auto& [sid, v] : c->viewers) {
        v->host = nullptr;
        close_conn(v, SOUP_WEBSOCKET_CLOSE_GOING_AWAY);
    }
    c->viewers.clear();
}

// Ends c's part in pairings: a host's viewers are closed, a viewer's host hears "gone".
void detach(Service* s, Conn* c) {
    if (c->is_host) {
        unregister_host(s, c);
    } else if (Conn* h = c->host) {
        h->viewers.erase(c->sid);
        c->host = nullptr;
        send_msg(s, h, gm_sig_gone(c->sid));
    }
}

void host_auth(Service* s, Conn* c, const gm_json& msg) {
    std::string secret, name;
    if (!gm_sig_str(msg, "secret", secret) || !gm_sig_str(msg, "name", name) || !gm_inet_secret_valid(secret.c_str())) {
        send_msg(s, c, gm_sig_plain(gm_sig::bad));
        return;
    }
    auto it = s->claims.find(c->id);
    if (it == s->claims.end()) {
        if (const char* why = claim_refusal(s, c)) {
            flood_log(s->log_claims, "gm_signal_server: %s: claim refused: %s\n", c->client.c_str(), why);
            send_msg(s, c, gm_sig_plain(gm_sig::bad));
            close_conn(c, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION);
            return;
        }
        s->claim_times[network_group(c->client)].push_back(now_ms());
        Claim fresh;
        fresh.secret_hash = secret_digest(secret);
        fresh.by = c->client;
        fresh.claimed = wall_ms() / 1000;
        count_claim(s, fresh.by, 1);
        it = s->claims.emplace(c->id, std::move(fresh)).first;
        mark_dirty(s);
    } else if (!same_digest(it->second.secret_hash, secret_digest(secret))) {
        send_msg(s, c, gm_sig_plain(gm_sig::taken));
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
    claim_seen(s, claim);
    c->registered = true;
    settle(s, c);
    c->name = share_name(name);
    send_msg(s, c, gm_sig_plain(gm_sig::ok));
}

void host_message(Service* s, Conn* c, const std::string& text) {
    gm_json msg;
    gm_sig type;
    if (!gm_sig_read(text, gm_sig_reader::service_host, msg, type)) {
        send_msg(s, c, gm_sig_plain(gm_sig::bad));
        return;
    }
    if (type == gm_sig::auth) {
        host_auth(s, c, msg);
        return;
    }
    if (type == gm_sig::ping) {
        send_msg(s, c, gm_sig_plain(gm_sig::pong));
        return;
    }
    if (!c->registered) {
        send_msg(s, c, gm_sig_plain(gm_sig::bad));
        return;
    }
    switch (type) {
    case gm_sig::name: {
        std::string name;
        if (!gm_sig_str(msg, "name", name)) {
            send_msg(s, c, gm_sig_plain(gm_sig::bad));
            return;
        }
        c->name = share_name(name);
        return;
    }
    case gm_sig::lock: {
        int64_t minutes;
        if (!gm_sig_int(msg, "minutes", minutes) || minutes < 1) {
            send_msg(s, c, gm_sig_plain(gm_sig::bad));
            return;
        }
        if (minutes > kLockMinutesMax) minutes = kLockMinutesMax;
        auto ms = static_cast<int64_t>(std::llround(static_cast<double>(minutes) * 60000.0 * s->opt.time_scale));
        auto it = s->claims.find(c->id);
        if (it != s->claims.end()) {
            it->second.locked_until = std::max(it->second.locked_until, wall_ms() + ms);
            mark_dirty(s);
        }
        return;
    }
    case gm_sig::to: {
        std::string sid;
        std::string_view inner;
        if (!gm_sig_str(msg, "sid", sid) || !gm_sig_inner(msg) || !gm_json_member_span(text, "msg", inner)) {
            send_msg(s, c, gm_sig_plain(gm_sig::bad));
            return;
        }
        // Only this host's own viewers can be reached; one that just left is skipped.
        auto it = c->viewers.find(sid);
        if (it == c->viewers.end()) return;
        Conn* v = it->second;
        gm_sig inner_type = gm_sig::unknown;
        gm_sig_type(*gm_sig_inner(msg), gm_sig_reader::viewer, inner_type);
        send_text(s, v, std::string(inner));
        if (v->closing) return;  // it did not read
        if (v->offered_at) v->host_spoke = true;
        if (inner_type == gm_sig::answer) {
            v->answered = true;
            settle(s, v);
        } else if (final_for_viewer(inner_type)) {
            end_viewer(s, v);
        }
        return;
    }
    default: return;
    }
}

void viewer_message(Service* s, Conn* v, const std::string& text) {
    gm_json msg;
    gm_sig type;
    if (!gm_sig_read(text, gm_sig_reader::service_viewer, msg, type)) {
        refuse_viewer(s, v, gm_sig::bad);
        return;
    }
    if (!v->host) return;
    if (type == gm_sig::offer && !v->offered_at) v->offered_at = now_ms();
    if (type == gm_sig::confirm && v->answered) v->confirmed = true;
    // The viewer's own text goes inside the envelope byte for byte; the keys stay in
    // order. A leading byte-order mark, which the parser skips, would make the envelope
    // unreadable, so only what was parsed goes in.
    std::string_view body(text);
    if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
    std::string env = "{\"msg\":" + std::string(body) + ",\"sid\":" + gm_json(v->sid).dump() + ",\"t\":\"from\"}";
    send_text(s, v->host, env);
}

}  // namespace

void shut_socket(GSocket* sock) {
    if (sock && !g_socket_is_closed(sock)) g_socket_shutdown(sock, TRUE, TRUE, nullptr);
}

void hard_close(Service* s, Conn* c) {
    detach(s, c);
    if (!c->sock) {
        close_conn(c, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION);
        return;
    }
    c->closing = true;
    if (!c->closing_since) c->closing_since = now_ms();
    shut_socket(c->sock);
}

void send_msg(Service* s, Conn* c, const gm_json& msg) {
    std::string text;
    if (gm_sig_write(msg, text)) send_text(s, c, text);
}

void close_conn(Conn* c, gushort code) {
    if (c->closing) return;
    c->closing = true;
    c->closing_since = now_ms();
    if (soup_websocket_connection_get_state(c->ws) == SOUP_WEBSOCKET_STATE_OPEN)
        soup_websocket_connection_close(c->ws, code, nullptr);
}

void settle(Service* s, Conn* c) {
    if (c->serial) s->unproven.erase(c->serial);
}

void end_viewer(Service* s, Conn* v) {
    detach(s, v);
    close_conn(v, SOUP_WEBSOCKET_CLOSE_NORMAL);
}

void refuse_viewer(Service* s, Conn* v, gm_sig why) {
    send_msg(s, v, gm_sig_plain(why));
    end_viewer(s, v);
}

void on_message(SoupWebsocketConnection*, gint kind, GBytes* bytes, gpointer user) {
    auto* c = static_cast<Conn*>(user);
    auto* s = static_cast<Service*>(g_object_get_data(G_OBJECT(c->ws), "gm-service"));
    int64_t now = now_ms();
    c->last_heard = now;
    if (c->closing) return;
    // Parsing costs time; a client that floods the service is closed, not served.
    if (!within_receive_rate(s, c, g_bytes_get_size(bytes), now)) {
        flood_log(s->log_sockets, "gm_signal_server: %s: closing a socket that sends too much\n", c->client.c_str());
        hard_close(s, c);
        return;
    }
    if (kind != SOUP_WEBSOCKET_DATA_TEXT) {
        if (c->is_host)
            send_msg(s, c, gm_sig_plain(gm_sig::bad));
        else
            refuse_viewer(s, c, gm_sig::bad);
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

void on_pong(SoupWebsocketConnection*, GBytes*, gpointer user) { static_cast<Conn*>(user)->last_heard = now_ms(); }

void on_closed(SoupWebsocketConnection* ws, gpointer user) {
    auto* c = static_cast<Conn*>(user);
    auto* s = static_cast<Service*>(g_object_get_data(G_OBJECT(ws), "gm-service"));
    detach(s, c);
    g_signal_handlers_disconnect_by_data(ws, c);
    if (c->serial) {
        s->unproven.erase(c->serial);
        auto t = s->tcps.find(c->serial);
        if (t != s->tcps.end()) t->second->conn = nullptr;
    }
    auto it = s->conns.find(c);
    if (it != s->conns.end()) {
        g_object_unref(c->ws);
        if (c->sock) g_object_unref(c->sock);
        s->conns.erase(it);
    }
}

void pair_viewer(Service* s, Conn* v) {
    // Refused attempts do not count, so a viewer that waits a minute is let in again.
    if (!count_viewer_attempt(s, v)) {
        refuse_viewer(s, v, gm_sig::slow);
        return;
    }
    auto it = s->claims.find(v->id);
    if (it != s->claims.end() && it->second.locked_until > wall_ms()) {
        refuse_viewer(s, v, gm_sig::locked);
        return;
    }
    Conn* h = it == s->claims.end() ? nullptr : it->second.host;
    if (!h) {
        refuse_viewer(s, v, gm_sig::offline);
        return;
    }
    if (h->viewers.size() >= GM_SIG_SESSIONS_MAX || !viewer_slot_free(h, v, s->opt.lim.viewers_per_network)) {
        refuse_viewer(s, v, gm_sig::busy);
        return;
    }
    v->sid = "s" + std::to_string(++s->next_sid);
    v->host = h;
    h->viewers[v->sid] = v;
    send_msg(s, h, gm_sig_from(v->sid, gm_sig_hi(s->opt.ice)));
    send_msg(s, v, gm_sig_ice(h->name, s->opt.ice));
}

}  // namespace gm_signal
