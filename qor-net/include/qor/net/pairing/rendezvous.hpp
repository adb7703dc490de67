#pragma once
// The rendezvous: for every subnet and code step, every member derives the same throw-away meet
// endpoint key from the subnet's name and the step alone, so a joiner that knows only the name
// can find a member without any directory. Whoever answers there is checked by the ceremony.

#include <array>
#include <cstdint>
#include <string_view>

#include "qor/net/endpoint.hpp"

namespace qor::net::pairing {

using RendezvousSecret = std::array<std::uint8_t, 32>;

// SHA-256 over the label, the name's u32 big-endian length, the name and the u64 step.
RendezvousSecret rendezvous_secret(std::string_view subnet, std::uint64_t step);
// The secrets of steps s - 1 (0 twice at step 0), s and s + 1, in that order.
std::array<RendezvousSecret, 3> rendezvous_window(std::string_view subnet, std::uint64_t step);
// SHA-256 over the endpoint-key label and the secret, taken as an Ed25519 secret key.
SecretKey rendezvous_key(const RendezvousSecret& secret);
// The meet endpoint id of a (subnet, step).
EndpointId meet_endpoint_id(std::string_view subnet, std::uint64_t step);

}  // namespace qor::net::pairing
