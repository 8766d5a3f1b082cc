// Any text: reading never throws or crashes, every lookup on what was read is
// safe, and whatever parsed writes back to text that parses to the same value.
#include "inet/signal_msgs.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const gm_sig_reader readers[] = {gm_sig_reader::host, gm_sig_reader::host_inner, gm_sig_reader::viewer,
                                     gm_sig_reader::service_host, gm_sig_reader::service_viewer};
    for (auto reader : readers) {
        gm_json msg;
        gm_sig type;
        bool known = gm_sig_read(text, reader, msg, type);
        if (known != (type != gm_sig::unknown)) std::abort();
    }
    gm_json msg;
    if (!gm_sig_parse(text, msg)) return 0;
    std::string s;
    int64_t v;
    for (const char* key : {"t", "sid", "sdp", "pa", "pb", "ca", "cb", "c", "mid", "name", "secret"})
        (void)gm_sig_str(msg, key, s);
    (void)gm_sig_int(msg, "v", v);
    (void)gm_sig_int(msg, "minutes", v);
    if (!gm_sig_servers(msg).is_array()) std::abort();
    if (const gm_json* inner = gm_sig_inner(msg); inner && !inner->is_object()) std::abort();
    std::string out;
    if (!gm_sig_write(msg, out)) std::abort();
    gm_json back;
    if (!gm_sig_parse(out, back) || back != msg) std::abort();
    return 0;
}
