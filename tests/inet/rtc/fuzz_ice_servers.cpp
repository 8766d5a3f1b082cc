// The signalling service's ICE-server list and the candidates a peer sends are outside
// input: neither parser may crash or hang on any text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "inet/net_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    auto j = nlohmann::json::parse(text, nullptr, false);
    // A credential of the wrong type ends the parse by design.
    if (auto servers = gm_inet_ice_servers(j))
        for (const auto& s : *servers)
            if (s.hostname.empty()) __builtin_trap();
    if (auto c = rtc::Candidate::parse(text, "0"))
        if (std::string(*c).rfind("a=candidate:", 0) != 0) __builtin_trap();
    (void)gm_inet_ws_url(text);
    return 0;
}
