// Value types: ICE servers, candidates, descriptions, and the common channel surface.
#include <charconv>
#include <sstream>

#include "inet/rtc/dispatch.h"
#include "inet/rtc/rtc.h"

namespace rtc {

namespace {

// 0 for anything but a whole decimal number from 1 to 65535.
uint16_t parse_port(const std::string& text) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v > 65535) return 0;
    return static_cast<uint16_t>(v);
}

}  // namespace

std::optional<IceServer> IceServer::parse(const std::string& url) {
    if (!url.starts_with("stun:")) return std::nullopt;
    std::string rest = url.substr(5);
    if (rest.starts_with("//")) rest = rest.substr(2);
    if (rest.find_first_of("?/@ ") != std::string::npos) return std::nullopt;
    IceServer s;
    if (!rest.empty() && rest.front() == '[') {  // [v6]:port
        size_t close = rest.find(']');
        if (close == std::string::npos) return std::nullopt;
        s.hostname = rest.substr(1, close - 1);
        std::string tail = rest.substr(close + 1);
        if (!tail.empty()) {
            if (tail.front() != ':' || !(s.port = parse_port(tail.substr(1)))) return std::nullopt;
        }
    } else {
        size_t colon = rest.find(':');
        s.hostname = rest.substr(0, colon);
        if (colon != std::string::npos && !(s.port = parse_port(rest.substr(colon + 1)))) return std::nullopt;
    }
    if (s.hostname.empty()) return std::nullopt;
    s.type = Type::Stun;
    return s;
}

IceServer::IceServer(std::string host, uint16_t p, std::string user, std::string pass, RelayType relay)
    : hostname(std::move(host)),
      port(p),
      type(Type::Turn),
      username(std::move(user)),
      password(std::move(pass)),
      relayType(relay) {}

std::optional<Candidate> Candidate::parse(std::string candidate, std::string mid) {
    if (candidate.starts_with("a=")) candidate.erase(0, 2);
    while (!candidate.empty() && (candidate.back() == '\r' || candidate.back() == '\n')) candidate.pop_back();
    if (!candidate.starts_with("candidate:")) return std::nullopt;
    // foundation component transport priority address port "typ" type ...
    std::istringstream in(candidate.substr(10));
    std::string foundation, component, transport, priority, address, port, typ, type;
    if (!(in >> foundation >> component >> transport >> priority >> address >> port >> typ >> type) || typ != "typ")
        return std::nullopt;
    Candidate c;
    c.mid_ = std::move(mid);
    c.address_ = address;
    if (!(c.port_ = parse_port(port))) return std::nullopt;
    if (type == "host")
        c.type_ = Type::Host;
    else if (type == "srflx")
        c.type_ = Type::ServerReflexive;
    else if (type == "prflx")
        c.type_ = Type::PeerReflexive;
    else if (type == "relay")
        c.type_ = Type::Relayed;
    else
        c.type_ = Type::Unknown;
    c.text_ = std::move(candidate);
    return c;
}

Description::Description(std::string sdp, const std::string& typeString) : sdp_(std::move(sdp)) {
    if (typeString == "offer")
        type_ = Type::Offer;
    else if (typeString == "answer")
        type_ = Type::Answer;
    else if (typeString == "pranswer")
        type_ = Type::Pranswer;
    else if (typeString == "rollback")
        type_ = Type::Rollback;
    else
        type_ = Type::Unspec;
}

Description::Description(std::string sdp, Type type) : sdp_(std::move(sdp)), type_(type) {}

std::string Description::typeString() const {
    switch (type_) {
    case Type::Offer: return "offer";
    case Type::Answer: return "answer";
    case Type::Pranswer: return "pranswer";
    case Type::Rollback: return "rollback";
    case Type::Unspec: break;
    }
    return "unspec";
}

Channel::Channel() : callbacks_(std::make_shared<detail::Callbacks>()) {}

Channel::~Channel() = default;

void Channel::onOpen(std::function<void()> cb) {
    std::lock_guard lk(callbacks_->m);
    callbacks_->open = std::move(cb);
}

void Channel::onClosed(std::function<void()> cb) {
    std::lock_guard lk(callbacks_->m);
    callbacks_->closed = std::move(cb);
}

void Channel::onError(std::function<void(std::string)> cb) {
    std::lock_guard lk(callbacks_->m);
    callbacks_->error = std::move(cb);
}

void Channel::onMessage(std::function<void(message_variant)> cb) {
    callbacks_->intake->refused = !cb;
    std::lock_guard lk(callbacks_->m);
    callbacks_->message = std::move(cb);
    callbacks_->binaryMessage = nullptr;
    callbacks_->stringMessage = nullptr;
}

void Channel::onMessage(std::function<void(binary)> binaryCb, std::function<void(std::string)> stringCb) {
    callbacks_->intake->refused = !binaryCb && !stringCb;
    std::lock_guard lk(callbacks_->m);
    callbacks_->message = nullptr;
    callbacks_->binaryMessage = std::move(binaryCb);
    callbacks_->stringMessage = std::move(stringCb);
}

bool Channel::send(const std::byte* data, size_t size) { return send(message_variant(binary(data, data + size))); }

}  // namespace rtc
