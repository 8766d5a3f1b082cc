// Internal: the check that a peer's DTLS certificate is the one its remote session
// description names in a=fingerprint. GStreamer's DTLS layer takes any certificate,
// so without this check anyone on the path could stand in for the peer, and the PIN
// proof, which is bound to the session descriptions, would protect nothing.
//
//   remote description --a=fingerprint--> DtlsGate::expect (algorithm, digest)
//   DTLS transport connected --remote certificate (PEM)--> digest --> DtlsGate::judge
//     match:    the held events run, and every later one runs at once
//     mismatch: the held events are dropped; the connection tears itself down (Failed)
#pragma once

#include <gst/sdp/sdp.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

typedef struct _GstWebRTCDTLSTransport GstWebRTCDTLSTransport;

namespace rtc::detail {

// The a=fingerprint of a description, from its first media section, else from the
// session level: the algorithm in lower case ("sha-256"), the digest as upper-case hex
// pairs with colons. False when it has none.
bool sdp_fingerprint(const GstSDPMessage* sdp, std::string* algo, std::string* hex);

// The digest by `algo` (sha-1, sha-256, sha-384, sha-512) of the DER inside a PEM
// certificate, in the form above; empty for another algorithm or no certificate.
std::string pem_fingerprint(const char* pem, const std::string& algo);

// The peer's certificate in PEM form once the transport is connected ("" when it
// offers none); nothing while it is not connected yet.
std::optional<std::string> connected_certificate(GstWebRTCDTLSTransport* transport);

// Holds back the events that show a connected peer (connected state, incoming channels,
// their opening and messages) until the certificate has been judged, keeping event
// order. One per connection; expect() on any thread, the rest on its dispatcher thread.
class DtlsGate {
public:
    void expect(std::string algo, std::string hex);

    // Runs f now or once the certificate matched; `gated` marks an event that shows a
    // connected peer. Every event queues behind a held one. After a mismatch gated
    // events are dropped and the others run at once.
    void run(std::function<void()> f, bool gated);

    // Compares the peer's certificate with the expected digest. True on a match (the
    // held events have run); false on a mismatch (they are dropped).
    bool judge(const std::string& pem);

    bool decided() const { return matched_ || mismatched_; }

    // The connection is closing: held events never run, and they hold the connection.
    void drop_held();

private:
    std::mutex m_;  // guards the expected digest
    std::string algo_;
    std::string hex_;
    // dispatcher thread only
    bool matched_ = false;
    bool mismatched_ = false;
    std::vector<std::function<void()>> held_;
};

}  // namespace rtc::detail
