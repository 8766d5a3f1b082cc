#include "inet/rtc/remote_candidates.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <sstream>
#include <vector>

namespace rtc::detail {

namespace {

bool whole_number(const std::string& text, unsigned max, unsigned* out) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v > max) return false;
    *out = v;
    return true;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The one text form of a numeric address, so that "::1" and "0:0::1" are one address.
std::optional<std::string> canonical_address(const std::string& text) {
    char buf[INET6_ADDRSTRLEN];
    in_addr v4;
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1 && inet_ntop(AF_INET, &v4, buf, sizeof buf)) return std::string(buf);
    in6_addr v6;
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1 && inet_ntop(AF_INET6, &v6, buf, sizeof buf))
        return std::string(buf);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> candidate_transport_key(const std::string& value) {
    std::string text = value;
    if (text.starts_with("a=")) text.erase(0, 2);
    if (text.starts_with("candidate:")) text.erase(0, 10);
    std::istringstream in(text);
    std::string foundation, component, transport, priority, address, port, typ, type;
    if (!(in >> foundation >> component >> transport >> priority >> address >> port >> typ >> type) || typ != "typ")
        return std::nullopt;
    unsigned comp = 0, portnum = 0;
    if (!whole_number(component, 256, &comp) || !whole_number(port, 65535, &portnum)) return std::nullopt;
    auto addr = canonical_address(address);
    if (!addr) return std::nullopt;
    transport = lower(transport);
    if (transport == "tcp") {
        // An active, a passive and a simultaneous-open candidate on one address are three;
        // one without its type is of no use, and makes the ICE agent complain on stderr.
        std::string name, val, tcptype;
        while (in >> name >> val)
            if (name == "tcptype") tcptype = lower(val);
        if (tcptype != "active" && tcptype != "passive" && tcptype != "so") return std::nullopt;
        transport += "-" + tcptype;
    }
    return std::to_string(comp) + " " + transport + " " + *addr + " " + std::to_string(portnum);
}

bool RemoteCandidates::admit(const std::string& value) {
    auto key = candidate_transport_key(value);
    if (!key || keys_.size() >= kRemoteCandidatesMax) return false;
    return keys_.insert(std::move(*key)).second;
}

}  // namespace rtc::detail
