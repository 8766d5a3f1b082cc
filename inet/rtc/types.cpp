// Value types: ICE servers, candidates, descriptions, and the common channel surface.
#include <charconv>
#include <sstream>
#include <stdexcept>

#include "inet/rtc/dispatch.h"
#include "inet/rtc/rtc.h"

namespace rtc {

namespace {

// With a start limit of 0, rfind can match only at index 0, so a long string is not scanned for
// later occurrences.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Accepts decimal digits only and uses the whole text. "3478x" stops before the end, "+80" and ""
// fail to parse, and "0" and "65536" fall outside 1 to 65535; each throws std::invalid_argument.
uint16_t parse_port(const std::string& text) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v == 0 || v > 65535)
    throw std::invalid_argument("bad port: " + text);
  return static_cast<uint16_t>(v);
}

}  // namespace

IceServer::IceServer(const std::string& url) {
  if (!starts_with(url, "stun:")) throw std::invalid_argument("not a stun: URL: " + url);
  std::string rest = url.substr(5);
  // The optional slashes have to go before the next check, which would refuse them as a path.
  if (starts_with(rest, "//")) rest = rest.substr(2);
  if (rest.find_first_of("?/@ ") != std::string::npos)
    throw std::invalid_argument("bad stun: URL: " + url);
  // Brackets keep the address's own colons apart from the port separator: "[::1]:5000" gives
  // hostname "::1" and port 5000. With nothing after the bracket, port keeps its default of 3478.
  if (!rest.empty() && rest.front() == '[') {  // [v6]:port
    size_t close = rest.find(']');
    if (close == std::string::npos) throw std::invalid_argument("bad stun: URL: " + url);
    hostname = rest.substr(1, close - 1);
    std::string tail = rest.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') throw std::invalid_argument("bad stun: URL: " + url);
      port = parse_port(tail.substr(1));
    }
  } else {
    // Splits at the first colon, so an IPv6 address without brackets is refused: "::1" leaves ":1"
    // for parse_port, which throws.
    size_t colon = rest.find(':');
    hostname = rest.substr(0, colon);
    if (colon != std::string::npos) port = parse_port(rest.substr(colon + 1));
  }
  // Catches every form that leaves no host, such as "stun:", "stun:[]" and "stun::5000".
  if (hostname.empty()) throw std::invalid_argument("stun: URL without a host: " + url);
  type = Type::Stun;
}

IceServer::IceServer(std::string host, uint16_t p, std::string user, std::string pass,
                     RelayType relay)
    : hostname(std::move(host)),
      port(p),
      type(Type::Turn),
      username(std::move(user)),
      password(std::move(pass)),
      relayType(relay) {
  // Tests the member, since the parameter has already been moved from.
  if (hostname.empty()) throw std::invalid_argument("TURN server without a host");
}

Candidate::Candidate(std::string candidate, std::string mid) : mid_(std::move(mid)) {
  // text_ is kept without "a=" because the string conversion puts it back.
  if (starts_with(candidate, "a=")) candidate.erase(0, 2);
  while (!candidate.empty() && (candidate.back() == '\r' || candidate.back() == '\n'))
    candidate.pop_back();
  if (!starts_with(candidate, "candidate:")) throw std::invalid_argument("not a candidate");
  // foundation component transport priority address port "typ" type ...
  std::istringstream in(candidate.substr(10));
  std::string foundation, component, transport, priority, address, port, typ, type;
  // Eight fields are required. Whatever follows the type, such as a related address, is not parsed
  // but stays in text_.
  if (!(in >> foundation >> component >> transport >> priority >> address >> port >> typ >> type) ||
      typ != "typ")
    throw std::invalid_argument("malformed candidate");
  address_ = address;
  port_ = parse_port(port);
  // An unfamiliar type is kept as Unknown instead of being refused.
  if (type == "host")
    type_ = Type::Host;
  else if (type == "srflx")
    type_ = Type::ServerReflexive;
  else if (type == "prflx")
    type_ = Type::PeerReflexive;
  else if (type == "relay")
    type_ = Type::Relayed;
  else
    type_ = Type::Unknown;
  text_ = std::move(candidate);
}

// Matching is exact and never throws: "Offer" becomes Unspec, which typeString() reports as
// "unspec".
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

// The two onMessage forms exclude each other. Setting one clears the other under the same lock, so
// code holding the lock never finds both set.
void Channel::onMessage(std::function<void(message_variant)> cb) {
  std::lock_guard lk(callbacks_->m);
  callbacks_->message = std::move(cb);
  callbacks_->binaryMessage = nullptr;
  callbacks_->stringMessage = nullptr;
}

void Channel::onMessage(std::function<void(binary)> binaryCb,
                        std::function<void(std::string)> stringCb) {
  std::lock_guard lk(callbacks_->m);
  callbacks_->message = nullptr;
  callbacks_->binaryMessage = std::move(binaryCb);
  callbacks_->stringMessage = std::move(stringCb);
}

// Copies the bytes into a vector, so the caller may reuse its buffer on return, then passes them
// as a binary message to the derived class's send.
bool Channel::send(const std::byte* data, size_t size) {
  return send(message_variant(binary(data, data + size)));
}

}  // namespace rtc
