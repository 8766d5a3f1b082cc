// Internal: which remote candidates a connection hands to its ICE agent.
//
// libnice 0.1.21 aborts the whole process (an assertion in its nomination step) when
// two remote candidates share one transport address and the checks run through a
// TURN relay: the answer to the second check turns the first pair, already valid, back
// to discovered. Any peer can send such a pair (a host and a server-reflexive candidate
// on a public address are one), so only the first candidate of each transport address
// goes on, from the remote description and from trickled candidates alike.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>

namespace rtc::detail {

// libnice keeps at most 25 remote candidates per component and ignores the rest.
constexpr size_t kRemoteCandidatesMax = 32;

// The transport address of a candidate attribute value ("1 1 UDP 2130706431 10.0.0.1
// 5000 typ host ...", with or without "candidate:"): component, transport (TCP with its
// tcptype), address in canonical form and port. Nothing for text that is not a
// candidate, for TCP without a tcptype, or for an address that is not a numeric IPv4 or
// IPv6 address: a name would be resolved by the ICE layer to an address the check here
// never sees.
std::optional<std::string> candidate_transport_key(const std::string& value);

// The transport addresses already handed on, for one connection.
class RemoteCandidates {
public:
    // True when the candidate is usable, new, and there is room: it is then remembered.
    bool admit(const std::string& value);
    size_t size() const { return keys_.size(); }

private:
    std::set<std::string> keys_;
};

}  // namespace rtc::detail
