#pragma once
// Pairing services for network hosts of tests and benches that only prove membership: a pairing
// connection is closed, a join reports "joined" without a ceremony, and no meet runs. A subclass
// decides the member proof.

#include <optional>
#include <set>
#include <string>

#include "qor/net/host_seam.hpp"

namespace qor::daemon::testing {

class ProofOnlyPairing : public net::PairingServices {
 public:
  asio::awaitable<void> respond(net::ConnectionPtr conn, const net::PairingContext&) override {
    conn->close(0, "no pairing here");
    co_return;
  }
  asio::awaitable<net::PairJoinOutcome> join(net::EndpointHandle, const net::PairingContext&,
                                             std::string, std::string,
                                             std::optional<net::EndpointAddr>) override {
    co_return std::string("joined");
  }
  void spawn_meet(net::Runtime&, net::EndpointHandle, const net::PairingContext&, net::RelaySetting,
                  bool, std::uint16_t, std::uint16_t) override {}
};

}  // namespace qor::daemon::testing
