#pragma once
// The roster records that a Seed frame carries: a subnet member and a removed member's
// tombstone, with the fields the roster store keeps for them.

#include <cstdint>
#include <optional>
#include <string>

#include "qor/proto/json.hpp"

namespace qor::net::pairing {

struct RosterEntry {
  std::string pubkey_hex;
  std::string subnet;
  std::string label;
  std::string machine_id;
  std::optional<json::Value> address;  // an endpoint address
  std::string last_seen;
  std::uint64_t lease_epoch = 0;
  bool operator==(const RosterEntry&) const = default;
};

struct Tombstone {
  std::string pubkey_hex;
  std::string subnet;
  std::string stamp;
  bool operator==(const Tombstone&) const = default;
};

}  // namespace qor::net::pairing
