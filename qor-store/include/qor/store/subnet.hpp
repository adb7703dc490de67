#pragma once
// The node's subnets, kept in identity/subnet.json: each record names a subnet and holds its
// 20-byte secret seed as hexadecimal text. The store is a plain value: load it whole, change it
// in memory, save it whole. The file holds seeds, so it is written readable by its owner only.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor/platform/io_error.hpp"
#include "qor/proto/record.hpp"

namespace qor::store {

using SubnetSeed = std::array<std::uint8_t, 20>;

struct SubnetRecord {
  std::string name;
  std::string seed_hex;
  std::uint64_t epoch = 0;
  std::optional<std::string> prev_seed_hex;
  std::optional<std::string> user;
  std::string created;
  bool hide_new_endpoints = false;

  // The seed decoded from seed_hex, or nothing when it is not 40 hexadecimal characters.
  std::optional<SubnetSeed> seed_bytes() const;

  friend bool operator==(const SubnetRecord&, const SubnetRecord&) = default;
};

// The store's error. It never carries a seed.
struct SubnetError {
  enum class Kind { AlreadyExists, NotFound, Io };
  Kind kind = Kind::Io;
  std::string detail;

  // "subnet already exists: {name}", "subnet not found: {name}", "subnet store io: {text}"
  std::string message() const;
};

struct SubnetStore {
  std::vector<SubnetRecord> subnets;

  // Loading never fails: a missing, unreadable or malformed file reads as the empty store.
  static SubnetStore load();
  static SubnetStore load_from(const std::filesystem::path& path);
  // As load_from, but a file that is there and cannot be read is its error (the store's text
  // still decides what a malformed one holds: nothing).
  static platform::IoResult<SubnetStore> read_from(const std::filesystem::path& path);

  // Writes the store pretty-printed (mode 0600), creating the directory (0700) when missing. A
  // file that is there but does not read as a subnet store is not replaced: the save fails with
  // Io naming the file, so no seed is lost to one bad byte.
  std::expected<void, SubnetError> save() const;
  std::expected<void, SubnetError> save_to(const std::filesystem::path& path) const;

  // Appends a new record (created now) and returns it, or AlreadyExists when the name is taken,
  // leaving the store as it was.
  std::expected<std::reference_wrapper<SubnetRecord>, SubnetError> add_subnet(
      std::string_view name, const SubnetSeed& seed, std::uint64_t epoch);

  // The first record of that name (byte for byte), or null.
  const SubnetRecord* find(std::string_view name) const;
  SubnetRecord* find(std::string_view name);

  friend bool operator==(const SubnetStore&, const SubnetStore&) = default;
};

std::optional<SubnetSeed> parse_seed_hex(std::string_view text);
std::string encode_seed_hex(const SubnetSeed& seed);

// Whole Unix seconds as decimal text; "0" for a time before 1970.
std::string unix_seconds_text(std::chrono::system_clock::time_point t);
std::string unix_seconds_text();

}  // namespace qor::store

template <>
struct qor::json::Record<qor::store::SubnetRecord> {
  using R = qor::store::SubnetRecord;
  static constexpr auto desc =
      record<R>("SubnetRecord", field("name", &R::name), field("seed_hex", &R::seed_hex),
                field("epoch", &R::epoch), field("prev_seed_hex", &R::prev_seed_hex).omit_if_none(),
                field("user", &R::user).omit_if_none(), field("created", &R::created),
                field("hide_new_endpoints", &R::hide_new_endpoints).with_default());
};

template <>
struct qor::json::Record<qor::store::SubnetStore> {
  using R = qor::store::SubnetStore;
  static constexpr auto desc =
      record<R>("SubnetStore", field("subnets", &R::subnets).with_default());
};
