#pragma once
// The seed record the seed map keeps for a parent process and hands, once, to a later taker.
// Only read from and written into message payloads; no file holds it.

#include <cstdint>
#include <optional>
#include <string>

#include "qor/proto/record.hpp"

namespace qor::store {

struct Seed {
  std::uint32_t parent_pid = 0;
  std::string session_id;
  std::optional<std::string> cwd;
  std::string created;
  friend bool operator==(const Seed&, const Seed&) = default;
};

}  // namespace qor::store

template <>
struct qor::json::Record<qor::store::Seed> {
  using R = qor::store::Seed;
  static constexpr auto desc =
      record<R>("Seed", field("parent_pid", &R::parent_pid), field("session_id", &R::session_id),
                field("cwd", &R::cwd).omit_if_none(), field("created", &R::created));
};
