#pragma once
// A window system, a camera list and the remote viewers without a display or a
// network, recording what the window core asks of them.
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/interfaces.h"
#include "app/ui.h"

class FakeWinsys : public gm_winsys {
public:
    std::map<int, int> timers;  // running timers: id -> period
    std::vector<std::pair<int, int>> timer_log;
    int client_w = 640, client_h = 396;
    gm_irect outer{100, 80, 642, 420};
    int has_outer = 1;
    int zoomed = 0;
    int keep_above = -1;
    std::string title = "Glimmora";
    std::vector<std::string> cameras;
    int selected = -1;
    std::string disconnected;
    int bar_zoom = -1;
    int bar_on_top = -1;
    std::string action_text;
    int action_shown = 0;
    int privacy = 1;
    int privacy_opened = 0;
    int hints_w = -1, hints_h = -1;
    std::vector<std::pair<int, int>> resizes;
    std::vector<std::pair<int, int>> moves;
    int drop_resizes = 0;
    gm_irect work{0, 0, 1280, 1024};
    int has_work = 1;
    std::map<int, int> checks;
    int layouts = 0;
    int last_right_side = -1;
    int invalidations = 0;

    void set_timer(int id, int ms) override {
        timers[id] = ms;
        timer_log.push_back({id, ms});
    }
    void kill_timer(int id) override { timers.erase(id); }
    void invalidate_video() override { ++invalidations; }
    void invalidate_all() override { ++invalidations; }
    void set_title(const char* text) override { title = text; }
    void client_size(int* w, int* h) override {
        *w = client_w;
        *h = client_h;
    }
    int outer_rect(gm_irect* r) override {
        if (!has_outer || zoomed) return 0;
        *r = outer;
        return 1;
    }
    int maximized_or_minimized() override { return zoomed; }
    void resize_client(int w, int h) override {
        resizes.push_back({w, h});
        if (drop_resizes > 0) {  // a window manager that did not carry it out
            --drop_resizes;
            return;
        }
        outer.w += w - client_w;
        outer.h += h - client_h;
        client_w = w;
        client_h = h;
    }
    void move_window(int x, int y) override {
        moves.push_back({x, y});
        outer.x = x;
        outer.y = y;
    }
    int work_area(gm_irect* r) override {
        if (!has_work) return 0;
        *r = work;
        return 1;
    }
    void set_size_hints(int, int fw, int fh) override {
        hints_w = fw;
        hints_h = fh;
    }
    void set_keep_above(int on) override { keep_above = on; }
    void bar_layout(int, int right_side) override {
        ++layouts;
        last_right_side = right_side;
    }
    void bar_set_cameras(const char* const* labels, int count, int sel, const char* disc) override {
        cameras.assign(labels, labels + count);
        selected = sel;
        disconnected = disc ? disc : "";
        if (disc) {
            cameras.push_back(disconnected + " (disconnected)");
            selected = count;
        }
    }
    // The index the user picked; the disconnected entry maps to -1 as its item data.
    int bar_selected_camera() override {
        if (!disconnected.empty() && selected == static_cast<int>(cameras.size()) - 1) return -1;
        return selected;
    }
    void bar_set_zoom_percent(int p) override { bar_zoom = p; }
    void bar_set_on_top(int on) override { bar_on_top = on; }
    void bar_set_action(const char* text, int show) override {
        action_text = text;
        action_shown = show;
    }
    void menu_check(int item, int checked) override { checks[item] = checked; }
    int has_privacy_settings() override { return privacy; }
    void open_privacy_settings() override { ++privacy_opened; }
    void focus_main() override {}

    int share_checked = -1;
    int pin_label_shown = -1;
    std::string pin_label;
    std::vector<std::string> menu_info;  // info lines of the last share menu
    int menu_mode = -1;
    int menu_new_pin_enabled = -1;
    int menu_answer = 0;  // what the user picks in the next share menu
    int menus = 0;
    std::vector<std::string> boxes;

    void bar_set_share(int checked, int shown, const char* label) override {
        share_checked = checked;
        pin_label_shown = shown;
        pin_label = label;
    }
    int share_menu(const char* const* info, int count, int mode, int new_pin_enabled) override {
        ++menus;
        menu_info.assign(info, info + count);
        menu_mode = mode;
        menu_new_pin_enabled = new_pin_enabled;
        return menu_answer;
    }
    void message_box(const char* text) override { boxes.push_back(text); }
    // Scripted dialogs; without a script a dialog is cancelled.
    struct PinDialog {
        std::string name;
        int wrong;
    };
    std::vector<PinDialog> pin_dialogs;
    int connect_dialogs = 0;
    std::function<int(char* pin)> pin_script;
    std::function<int(char* id, char* pin)> connect_script;
    int run_pin_dialog(const char* camera_name, int wrong_pin, char typed_pin[7]) override {
        pin_dialogs.push_back({camera_name ? camera_name : "", wrong_pin});
        return pin_script ? pin_script(typed_pin) : 2;
    }
    int run_connect_dialog(char typed_id[10], char typed_pin[7]) override {
        ++connect_dialogs;
        return connect_script ? connect_script(typed_id, typed_pin) : 2;
    }

    // Expires a running timer the way the window system does: cleared, then handled.
    bool fire(gm_ui* ui, int id) {
        if (!timers.count(id)) return false;
        timers.erase(id);
        gm_ui_timer(ui, id);
        return true;
    }
};

class FakeCapture : public gm_ui_capture {
public:
    std::vector<gm_ui_camera> devices;
    std::vector<std::string> starts;
    int stops = 0;
    gm_window watched = nullptr;

    void plug(const char* id, const char* name) {
        gm_ui_camera c{};
        std::snprintf(c.id, sizeof c.id, "%s", id);
        std::snprintf(c.name, sizeof c.name, "%s", name);
        devices.push_back(c);
    }
    int enumerate(gm_ui_camera* list, int max) override {
        int n = 0;
        for (const gm_ui_camera& c : devices)
            if (n < max) list[n++] = c;
        return n;
    }
    void watch_devices(gm_window window) override { watched = window; }
    void start(gm_window, const char* key) override { starts.push_back(key); }
    void stop() override { ++stops; }
};

class FakeRemote : public gm_ui_remote {
public:
    struct Start {
        std::string where;  // LAN: "addr:port"; internet: "server|id"
        std::string pin;
    };
    std::vector<gm_ui_peer> peers;
    std::vector<Start> lan_starts, inet_starts;
    int lan_stops = 0, inet_stops = 0;
    int relayed = 0;
    std::string peer_name;

    void add_peer(const char* name, const char* addr, int port, int pin_required) {
        gm_ui_peer p{};
        std::snprintf(p.name, sizeof p.name, "%s", name);
        std::snprintf(p.addr, sizeof p.addr, "%s", addr);
        p.port = port;
        p.pin_required = pin_required;
        peers.push_back(p);
    }
    int list_peers(gm_ui_peer* out, int max) override {
        int n = 0;
        for (const gm_ui_peer& p : peers)
            if (n < max) out[n++] = p;
        return n;
    }
    void lan_watch_start(gm_window, const char* addr, int port, const char* pin) override {
        lan_starts.push_back({std::string(addr) + ":" + std::to_string(port), pin});
    }
    void lan_watch_stop() override { ++lan_stops; }
    void inet_watch_start(gm_window, const char* server, const char* id, const char* pin) override {
        inet_starts.push_back({std::string(server) + "|" + id, pin});
    }
    void inet_watch_stop() override { ++inet_stops; }
    int inet_watch_relayed() override { return relayed; }
    void inet_watch_peer_name(char* out, size_t size) override { std::snprintf(out, size, "%s", peer_name.c_str()); }
};
