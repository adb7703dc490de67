#pragma once
// An agent's information record, "info.json" in its perch directory, written compact. Single
// fields change through a locked read-modify-write under ".info.lock" beside it, so changes made
// at the same time from several threads or processes never lose one another.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "qor/platform/io_error.hpp"
#include "qor/proto/record.hpp"

namespace qor::store {

// A process id stored either as a number or as text, without a tag.
struct PidValue {
  std::variant<std::uint32_t, std::string> value;
  friend bool operator==(const PidValue&, const PidValue&) = default;
};

struct PsycheHostError {
  std::string reason;
  std::string ts;
  std::uint32_t attempts = 0;
  friend bool operator==(const PsycheHostError&, const PsycheHostError&) = default;
};

struct InfoJson {
  std::string id;
  std::string started;
  PidValue pid;
  std::string session_id;
  std::string state;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> cwd;
  std::optional<std::string> status;
  std::optional<std::uint64_t> last_active_ms;
  std::optional<std::string> driven_by;
  std::optional<std::uint32_t> viewer_count;
  std::optional<std::string> rest_state;
  std::optional<std::uint64_t> dormant_since_ms;
  std::optional<std::uint64_t> auto_suspend_after_ms;
  std::optional<std::string> resources;
  std::optional<std::string> home_subnet;
  std::optional<std::string> adapter;
  std::optional<PsycheHostError> psyche_host_error;
  std::optional<bool> controllable;
  std::optional<bool> input_backpressure;

  // The five required fields set, every optional one absent.
  static InfoJson fresh(std::string id, std::string started, std::uint32_t pid,
                        std::string session_id, std::string state);

  friend bool operator==(const InfoJson&, const InfoJson&) = default;
};

// Replaces dir/info.json with the record's compact form. Takes no lock; dir must exist.
platform::IoResult<void> write_info_json(const std::filesystem::path& dir, const InfoJson& info);
// The record in dir/info.json (five attempts, to ride out a replacement in progress), or absent.
std::optional<InfoJson> read_info_json(const std::filesystem::path& dir);
// The locked read-modify-write: fails with not-found "info.json absent or unreadable" when
// there is no readable record; never creates one.
platform::IoResult<void> update_info_json(const std::filesystem::path& dir,
                                          const std::function<void(InfoJson&)>& change);

platform::IoResult<void> set_driven_by(const std::filesystem::path& dir,
                                       std::optional<std::string> name);
// 0 removes the key.
platform::IoResult<void> set_viewer_count(const std::filesystem::path& dir, std::uint32_t count);
// Off removes the key; the file never holds false.
platform::IoResult<void> set_input_backpressure(const std::filesystem::path& dir, bool on);

}  // namespace qor::store

template <>
struct qor::json::Codec<qor::store::PidValue> {
  static Decoded<qor::store::PidValue> decode(const Value& v) {
    if (auto n = Codec<std::uint32_t>::decode(v)) return qor::store::PidValue{*n};
    if (v.is_string()) return qor::store::PidValue{v.get<std::string>()};
    return std::unexpected(std::string("data did not match any variant of untagged enum PidValue"));
  }
  static Value encode(const qor::store::PidValue& p) {
    if (auto* n = std::get_if<std::uint32_t>(&p.value)) return static_cast<std::uint64_t>(*n);
    return std::get<std::string>(p.value);
  }
};

template <>
struct qor::json::Record<qor::store::PsycheHostError> {
  using R = qor::store::PsycheHostError;
  static constexpr auto desc = record<R>("PsycheHostError", field("reason", &R::reason),
                                         field("ts", &R::ts), field("attempts", &R::attempts));
};

template <>
struct qor::json::Record<qor::store::InfoJson> {
  using R = qor::store::InfoJson;
  static constexpr auto desc =
      record<R>("InfoJson", field("id", &R::id), field("started", &R::started),
                field("pid", &R::pid), field("session_id", &R::session_id),
                field("state", &R::state), field("parent_pid", &R::parent_pid).omit_if_none(),
                field("cwd", &R::cwd).omit_if_none(), field("status", &R::status).omit_if_none(),
                field("last_active_ms", &R::last_active_ms).omit_if_none(),
                field("driven_by", &R::driven_by).omit_if_none(),
                field("viewer_count", &R::viewer_count).omit_if_none(),
                field("rest_state", &R::rest_state).omit_if_none(),
                field("dormant_since_ms", &R::dormant_since_ms).omit_if_none(),
                field("auto_suspend_after_ms", &R::auto_suspend_after_ms).omit_if_none(),
                field("resources", &R::resources).omit_if_none(),
                field("home_subnet", &R::home_subnet).omit_if_none(),
                field("adapter", &R::adapter).omit_if_none(),
                field("psyche_host_error", &R::psyche_host_error).omit_if_none(),
                field("controllable", &R::controllable).omit_if_none(),
                field("input_backpressure", &R::input_backpressure).omit_if_none());
};
