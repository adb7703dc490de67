// The subnet registry files in <identity>/registry (<subnet>.json and "repair-evict.meta") and
// the repair a pairing runs when a machine rejoins under a new node key: instances of the same
// label and machine id under another key are evicted, their keys tombstoned in the roster, and a
// "MACHINE_REKEYED:" line printed. The registry has a writer of its own (a "json.tmp" file
// renamed over the target, 5 attempts); the repair sleeps between them, so callers run it off the
// runtime's workers.

#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor/platform/io_error.hpp"
#include "qor/proto/record.hpp"
#include "qor/store/roster.hpp"

namespace qor::daemon {

enum class InstanceStatus : std::uint8_t { Active, Dormant, Suspended, Offline };

struct RegistryInstance {
  std::string node;
  InstanceStatus status = InstanceStatus::Active;
  std::uint64_t epoch = 0;
  std::optional<std::string> resources;
  std::optional<std::uint64_t> last_active_ms;
  std::vector<std::string> shell_adapters;
  std::optional<std::string> node_label;
  std::optional<std::string> machine_id;
  std::optional<std::string> endpoint_type;
  bool operator==(const RegistryInstance&) const = default;
};

struct NodeLabel {
  std::string label;
  std::uint64_t epoch = 0;
  bool operator==(const NodeLabel&) const = default;
};

struct SubnetRegistry {
  std::map<std::string, std::vector<RegistryInstance>> by_id;
  std::map<std::string, NodeLabel> node_labels;
  // Removes every instance of the given nodes, then every id left without instances.
  void evict_nodes(const std::vector<std::string>& nodes);
  bool operator==(const SubnetRegistry&) const = default;
};

// What a rejoining machine announced.
struct MachineIntro {
  std::string label;
  std::string machine_id;
};

// Reads a registry document; a record key given twice, a bad status or a wrong type refuses the
// whole file.
std::expected<SubnetRegistry, std::string> read_subnet_registry(std::string_view text);
// Pretty-printed with two-space indentation, no final line feed.
std::string write_subnet_registry(const SubnetRegistry& reg);

// The registry file of `subnet`, or none when the name is not one plain path component.
std::optional<std::filesystem::path> registry_file_path(const std::filesystem::path& dir,
                                                        std::string_view subnet);
std::filesystem::path repair_meta_path(const std::filesystem::path& dir);
// The keys of instances that carry the machine's label and id under another key, each once.
std::vector<std::string> find_rekeyed_nodes(const SubnetRegistry& reg, std::string_view new_key,
                                            const MachineIntro& machine);
// "MACHINE_REKEYED:{subnet} machine '{label}' (id {8}…): last seen as {8}…, now presents {8}…
// (roster tombstoned — awareness only, not a block)".
std::string rekeyed_line(std::string_view subnet, const MachineIntro& machine,
                         std::string_view old_key, std::string_view new_key);

// What the writer and the repair do to the outside world; tests replace the parts they watch.
struct RegistryIo {
  std::function<platform::IoResult<void>(const std::filesystem::path& from,
                                         const std::filesystem::path& to)>
      rename;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::uint64_t()> now_unix_ms;
  std::function<void(std::string_view line)> print;  // the operator line, without its line feed
};

// Writes the bytes to the target's "json.tmp" file (flushed to disk), then renames it over the
// target: 5 attempts with 20, 40, 80, 160 ms between them.
platform::IoResult<void> write_registry_file(const std::filesystem::path& target,
                                             std::string_view bytes, const RegistryIo& io = {});

// The repair; never fails and reports nothing (see the header comment).
void evict_rekeyed_machine(store::RosterStore& roster, std::string_view subnet,
                           std::string_view new_key_hex, const MachineIntro& machine,
                           const std::filesystem::path& registry_dir, const RegistryIo& io = {});

}  // namespace qor::daemon

template <>
struct qor::json::Enum<qor::daemon::InstanceStatus> {
  static constexpr std::string_view name = "Status";
  static constexpr std::array<std::pair<std::string_view, qor::daemon::InstanceStatus>, 4> values{
      {{"Active", qor::daemon::InstanceStatus::Active},
       {"Dormant", qor::daemon::InstanceStatus::Dormant},
       {"Suspended", qor::daemon::InstanceStatus::Suspended},
       {"Offline", qor::daemon::InstanceStatus::Offline}}};
};

template <>
struct qor::json::Record<qor::daemon::RegistryInstance> {
  using R = qor::daemon::RegistryInstance;
  static constexpr auto desc =
      record<R>("Instance", field("node", &R::node), field("status", &R::status),
                field("epoch", &R::epoch), field("resources", &R::resources).omit_if_none(),
                field("last_active_ms", &R::last_active_ms).omit_if_none(),
                field("shell_adapters", &R::shell_adapters).with_default().omit_if_empty(),
                field("node_label", &R::node_label).omit_if_none(),
                field("machine_id", &R::machine_id).omit_if_none(),
                field("endpoint_type", &R::endpoint_type).omit_if_none());
};

template <>
struct qor::json::Record<qor::daemon::NodeLabel> {
  using R = qor::daemon::NodeLabel;
  static constexpr auto desc =
      record<R>("NodeLabel", field("label", &R::label), field("epoch", &R::epoch));
};

template <>
struct qor::json::Record<qor::daemon::SubnetRegistry> {
  using R = qor::daemon::SubnetRegistry;
  static constexpr auto desc = record<R>("SubnetRegistry", field("by_id", &R::by_id).with_default(),
                                         field("node_labels", &R::node_labels).with_default());
};
