// The derivation of the rendezvous secrets of a subnet and step, and of the window of three
// steps a joiner probes.

#include "qor/net/pairing/rendezvous.hpp"

#include "qor/net/pairing/crypto.hpp"
#include "qor/net/pairing/labels.hpp"

namespace qor::net::pairing {

RendezvousSecret rendezvous_secret(std::string_view subnet, std::uint64_t step) {
  ByteString in;
  put_raw(in, as_bytes(RENDEZVOUS_LABEL));
  put_field(in, as_bytes(subnet));
  put_u64(in, step);
  return sha256(in);
}

std::array<RendezvousSecret, 3> rendezvous_window(std::string_view subnet, std::uint64_t step) {
  const std::uint64_t before = step == 0 ? 0 : step - 1;
  return {rendezvous_secret(subnet, before), rendezvous_secret(subnet, step),
          rendezvous_secret(subnet, step + 1)};
}

SecretKey rendezvous_key(const RendezvousSecret& secret) {
  ByteString in;
  put_raw(in, as_bytes(RENDEZVOUS_ID_LABEL));
  put_raw(in, secret);
  return sha256(in);
}

EndpointId meet_endpoint_id(std::string_view subnet, std::uint64_t step) {
  return endpoint_id_of(rendezvous_key(rendezvous_secret(subnet, step)));
}

}  // namespace qor::net::pairing
