#pragma once
// Address lookup by endpoint id alone, for this user: a process-wide table plus small records in
// the per-user runtime directory, so that a dial naming only an id finds endpoints of this
// process and of this user's other processes. Endpoints publish at bind and withdraw at close.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qor/net/endpoint.hpp"

namespace qor::net {

class AddressLookup {
 public:
  // The folder of the machine-wide records (created on demand).
  static platform::IoResult<std::filesystem::path> record_dir();

  // Publishes `addr`; returns a token for `withdraw`. A failure to write the record only loses
  // the machine-wide half (the process-wide entry always lands).
  static std::uint64_t publish(const EndpointAddr& addr);
  static void withdraw(std::uint64_t token);
  // Every address known for `id`, this process's first; empty when nobody published it.
  static std::vector<TransportAddr> find(const EndpointId& id);
};

}  // namespace qor::net
