// WebRTC peer connections, data channels and WebSockets for the internet half.
//
// Small classes shaped like libdatachannel's, built on GStreamer's webrtcbin and on
// libsoup. No toolkit header leaks out of this file.
//
// Callbacks arrive on a thread of the adapter's own (one per connection or socket),
// one at a time and in event order, never inside a constructor, a handler setter,
// send, isOpen, bufferedAmount or getSelectedCandidatePair. Dropping the last
// reference of any object is allowed on any thread, inside its own callback too.
//
// Failures are results: a call that can fail returns false or null, and text that
// cannot be read gives no value. Only the constructors of PeerConnection and WebSocket
// throw, when the object cannot be built at all (std::runtime_error: GStreamer or
// webrtcbin missing or not starting; std::system_error: no thread to be had). An
// exception thrown by a callback ends that callback only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace rtc {

using binary = std::vector<std::byte>;
using message_variant = std::variant<binary, std::string>;

struct IceServer {
    enum class Type { Stun, Turn };
    enum class RelayType { TurnUdp, TurnTcp, TurnTls };

    // "stun:host[:port]" (port 3478 when absent); nothing for anything else.
    static std::optional<IceServer> parse(const std::string& url);
    // A TURN server; hostname must not be empty.
    IceServer(std::string hostname, uint16_t port, std::string username, std::string password,
              RelayType relayType = RelayType::TurnUdp);

    std::string hostname;
    uint16_t port = 3478;
    Type type = Type::Stun;
    std::string username;
    std::string password;
    RelayType relayType = RelayType::TurnUdp;

private:
    IceServer() = default;
};

enum class TransportPolicy { All, Relay };

struct Configuration {
    std::vector<IceServer> iceServers;
    TransportPolicy iceTransportPolicy = TransportPolicy::All;
};

struct WebSocketConfiguration {
    // Despite the name this carries PEM text: the only roots a wss connection trusts.
    std::optional<std::string> caCertificatePemFile;
    std::optional<std::chrono::milliseconds> connectionTimeout;  // unset: 10 s; 0: none
    std::optional<std::chrono::milliseconds> pingInterval;       // unset or 0: no pings
};

class Candidate {
public:
    enum class Type { Unknown, Host, ServerReflexive, PeerReflexive, Relayed };

    Candidate() = default;
    // The attribute with or without "a="; nothing for a text that is not a candidate.
    static std::optional<Candidate> parse(std::string candidate, std::string mid = "");

    Type type() const { return type_; }
    std::string mid() const { return mid_.empty() ? std::string("0") : mid_; }
    std::string candidate() const { return text_; }  // "candidate:..."
    std::string address() const { return address_; }
    uint16_t port() const { return port_; }
    operator std::string() const { return "a=" + text_; }

private:
    std::string text_;
    std::string mid_;
    std::string address_;
    uint16_t port_ = 0;
    Type type_ = Type::Unknown;
};

class Description {
public:
    enum class Type { Unspec, Offer, Answer, Pranswer, Rollback };

    Description(std::string sdp, const std::string& typeString);
    Description(std::string sdp, Type type);

    Type type() const { return type_; }
    std::string typeString() const;
    operator std::string() const { return sdp_; }

private:
    std::string sdp_;
    Type type_;
};

namespace detail {
class Dispatcher;
struct Callbacks;
struct DcCore;
struct PcCore;
struct WsCore;
}  // namespace detail

// Common handler surface of data channels and WebSockets.
class Channel {
public:
    virtual ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    void onOpen(std::function<void()> cb);
    void onClosed(std::function<void()> cb);
    void onError(std::function<void(std::string)> cb);
    void onMessage(std::function<void(message_variant)> cb);
    void onMessage(std::function<void(binary)> binaryCb, std::function<void(std::string)> stringCb);

    virtual bool send(message_variant data) = 0;
    bool send(const std::byte* data, size_t size);
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    virtual bool isClosed() const = 0;
    virtual size_t bufferedAmount() const { return 0; }

protected:
    Channel();
    std::shared_ptr<detail::Callbacks> callbacks_;
};

// What arrives waits for the message handler on the channel's callback thread, at most
// 16 MiB of it: past that, arriving messages are dropped unread until the handler has
// caught up. Messages that come before any handler is set wait for one; once a message
// handler has been set to none, arriving messages are dropped unread.
class DataChannel final : public Channel {
public:
    DataChannel(std::shared_ptr<detail::DcCore> core, std::shared_ptr<detail::Dispatcher> disp);
    ~DataChannel() override;

    std::string label() const;
    // False for a message over maxMessageSize(), on a channel that is not open, or when
    // the channel refuses it. Never blocks: the data is queued.
    bool send(message_variant data) override;
    using Channel::send;
    void close() override;
    bool isOpen() const override;
    bool isClosed() const override;
    size_t bufferedAmount() const override;
    size_t maxMessageSize() const { return 65536; }

private:
    std::shared_ptr<detail::DcCore> core_;
    std::shared_ptr<detail::Dispatcher> disp_;  // keeps the callback thread while the channel lives
};

class WebSocket final : public Channel {
public:
    explicit WebSocket(WebSocketConfiguration config = {});
    ~WebSocket() override;

    // False for a URL that is not ws:// or wss:// with a host, and for a socket that was
    // opened before; the outcome of the connection comes through the handlers.
    bool open(const std::string& url);
    // False while the socket is not open.
    bool send(message_variant data) override;
    using Channel::send;
    void close() override;
    bool isOpen() const override;
    bool isClosed() const override;

private:
    std::shared_ptr<detail::WsCore> core_;
};

class PeerConnection {
public:
    enum class State { New, Connecting, Connected, Disconnected, Failed, Closed };
    enum class GatheringState { New, InProgress, Complete };

    explicit PeerConnection(Configuration config = {});
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // Closes every channel (the remote side sees them close), then the transport.
    void close();
    State state() const;
    GatheringState gatheringState() const;

    // The first channel of a connection that has no descriptions yet also makes and
    // applies the offer, reported through onLocalDescription. Null once the connection
    // is closed, or when webrtcbin makes no channel.
    std::shared_ptr<DataChannel> createDataChannel(const std::string& label);
    // An offer is answered: the answer is applied and reported through onLocalDescription.
    // Its candidates reach the ICE agent by the rule of addRemoteCandidate. False for a
    // description that is not an offer or an answer, cannot be read, names no DTLS
    // fingerprint or is refused, and on a closed connection.
    bool setRemoteDescription(const Description& description);
    // False on a closed connection. A candidate whose transport address is already known
    // (from the remote description or an earlier call), whose address is not numeric, or
    // that comes past the ICE agent's limit is dropped, and the call still succeeds.
    bool addRemoteCandidate(const Candidate& candidate);
    bool getSelectedCandidatePair(Candidate* local, Candidate* remote);

    void onLocalDescription(std::function<void(Description)> cb);
    void onLocalCandidate(std::function<void(Candidate)> cb);
    void onStateChange(std::function<void(State)> cb);
    void onGatheringStateChange(std::function<void(GatheringState)> cb);
    void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> cb);

private:
    std::shared_ptr<detail::PcCore> core_;
};

}  // namespace rtc
