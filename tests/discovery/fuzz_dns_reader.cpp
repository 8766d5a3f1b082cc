// Any received bytes through the reader and the record handler of an mDNS object that
// has a service applied but no socket: names, TXT items and the camera table must hold.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "discovery/mdns_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static gm_mdns* m = [] {
        gm_mdns* o = gm_mdns_create(nullptr, nullptr);
        std::snprintf(o->instance_name, sizeof o->instance_name, "PC - Cam.%s", GM_MDNS_SERVICE);
        o->applied.announcing = 1;
        return o;
    }();
    if (size > GM_DNS_MSG_MAX) size = GM_DNS_MSG_MAX;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(5353);
    gm_mdns_handle_message(m, -1, &from, data, size);
    char text[GM_DNS_NAME_TEXT_MAX];
    for (size_t pos = 0; pos < size && pos < 64; ++pos) {
        gm_dns_read_name(data, size, pos, text);
        gm_dns_skip_name(data, size, pos, nullptr);
        gm_dns_is_services_name(data, size, pos, nullptr);
    }
    gm_dns_txt_item items[GM_DNS_TXT_ITEMS_MAX];
    gm_dns_read_txt_items(data, size, items, GM_DNS_TXT_ITEMS_MAX);
    gm_mdns_peer out[GM_PEER_TABLE_MAX];
    gm_mdns_list(m, out, GM_PEER_TABLE_MAX);
    if (m->peers.count > GM_PEER_TABLE_MAX) __builtin_trap();
    if (m->peers.count == GM_PEER_TABLE_MAX) gm_peer_table_init(&m->peers);
    return 0;
}
