#pragma once
// identity/peer-addrs.json: the last network address seen for each peer, as the network layer's
// JSON value, keyed by node id and kept in ascending key order. Rewritten only on a change.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "qor/platform/io_error.hpp"
#include "qor/proto/record.hpp"
#include "qor/store/perch.hpp"

namespace qor::store {

struct PeerAddrStore {
  std::map<std::string, json::Value> addrs;

  // A missing, unreadable or malformed file reads as the empty store.
  static PeerAddrStore load(const std::filesystem::path& path);
  // Sets the entry unless an equal value is there (object key order does not count, array order
  // and integer versus float do); true when the store changed.
  bool set_addr(std::string_view peer, json::Value address);
  // Writes pretty-printed, creating the directory. A file that is there but does not read as a
  // peer-address store is not replaced.
  platform::IoResult<void> save(const std::filesystem::path& path) const;

  friend bool operator==(const PeerAddrStore&, const PeerAddrStore&) = default;
};

// Load, set, and save only when the entry changed.
platform::IoResult<void> remember_peer_addr(const std::filesystem::path& path,
                                            std::string_view peer, json::Value address);

// Equality of address values as the peer-address file uses it.
bool json_values_equal(const json::Value& a, const json::Value& b);

}  // namespace qor::store

template <>
struct qor::json::Record<qor::store::PeerAddrStore> {
  using R = qor::store::PeerAddrStore;
  static constexpr auto desc = record<R>("PeerAddrStore", field("addrs", &R::addrs).with_default());
};
