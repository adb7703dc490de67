#pragma once
// The roster, identity/roster.json: the nodes known in each subnet and the tombstones of node keys
// withdrawn from a subnet. Both are keyed by (subnet, node key text). A plain value: load it
// whole, change it in memory, save it whole.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor/proto/record.hpp"

namespace qor::store {

struct RosterEntry {
  std::string pubkey_hex;
  std::string subnet;
  std::string label;
  std::string machine_id;
  // The network address as the network layer gives it; stored as read.
  std::optional<json::Value> address;
  std::string last_seen;
  std::uint64_t lease_epoch = 0;

  friend bool operator==(const RosterEntry&, const RosterEntry&) = default;
};

struct Tombstone {
  std::string pubkey_hex;
  std::string subnet;
  std::string stamp;

  friend bool operator==(const Tombstone&, const Tombstone&) = default;
};

enum class UpsertOutcome : std::uint8_t { Inserted = 0, Replaced = 1, Kept = 2 };

struct RosterError {
  std::string detail;
  // "roster store io: {text}"
  std::string message() const { return "roster store io: " + detail; }
};

struct RosterStore {
  std::vector<RosterEntry> members;
  std::vector<Tombstone> tombstones;

  // Loading never fails: a missing, unreadable or malformed file reads as the empty roster.
  static RosterStore load();
  static RosterStore load_from(const std::filesystem::path& path);

  // Writes the roster pretty-printed, creating the directory when missing. A file that is there
  // but does not read as a roster is not replaced (no tombstone is lost to one bad byte).
  std::expected<void, RosterError> save() const;
  std::expected<void, RosterError> save_to(const std::filesystem::path& path) const;

  // Inserts a new (subnet, key) pair; replaces the stored entry only for a greater lease epoch.
  UpsertOutcome upsert(RosterEntry entry);
  // Stores the entry whatever the stored lease epoch is.
  void put_member(std::string subnet, std::string pubkey_hex, std::string label,
                  std::string machine_id, std::optional<json::Value> address, std::string last_seen,
                  std::uint64_t lease_epoch);

  bool is_tombstoned(std::string_view subnet, std::string_view pubkey_hex) const;
  // Adds a tombstone unless the pair has one (the earlier stamp stays).
  void add_tombstone(std::string subnet, std::string pubkey_hex, std::string stamp);
  // Removes every tombstone of the pair; true when one was removed.
  bool lift_tombstone(std::string_view subnet, std::string_view pubkey_hex);

  // Copies of the members and tombstones of one subnet, in order.
  RosterStore for_subnet(std::string_view subnet) const;

  friend bool operator==(const RosterStore&, const RosterStore&) = default;
};

}  // namespace qor::store

template <>
struct qor::json::Record<qor::store::RosterEntry> {
  using R = qor::store::RosterEntry;
  static constexpr auto desc =
      record<R>("RosterEntry", field("pubkey_hex", &R::pubkey_hex), field("subnet", &R::subnet),
                field("label", &R::label), field("machine_id", &R::machine_id),
                field("address", &R::address).omit_if_none(), field("last_seen", &R::last_seen),
                field("lease_epoch", &R::lease_epoch));
};

template <>
struct qor::json::Record<qor::store::Tombstone> {
  using R = qor::store::Tombstone;
  static constexpr auto desc = record<R>("Tombstone", field("pubkey_hex", &R::pubkey_hex),
                                         field("subnet", &R::subnet), field("stamp", &R::stamp));
};

template <>
struct qor::json::Record<qor::store::RosterStore> {
  using R = qor::store::RosterStore;
  static constexpr auto desc =
      record<R>("RosterStore", field("members", &R::members).with_default(),
                field("tombstones", &R::tombstones).with_default());
};
