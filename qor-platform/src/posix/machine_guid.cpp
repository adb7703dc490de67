// The machine identifier on Linux: /etc/machine-id, else /var/lib/dbus/machine-id.

#include "qor/platform/machine_guid.hpp"

#include <array>
#include <fstream>

#include "qor/platform/text.hpp"

namespace qor::platform {
namespace {

constexpr std::size_t MAX_GUID_CHARS = 128;

}  // namespace

std::optional<std::string> os_machine_guid_from(std::span<const std::filesystem::path> paths) {
  for (const auto& p : paths) {
    std::ifstream in(p, std::ios::binary);
    if (!in) continue;
    std::string text(4096, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    std::string_view id = trim_blanks(text);
    // Every machine still in its first boot shows the same placeholder: it names none of them.
    if (id.empty() || id.size() > MAX_GUID_CHARS || id == "uninitialized") continue;
    return std::string(id);
  }
  return std::nullopt;
}

std::optional<std::string> os_machine_guid() {
  static const std::array<std::filesystem::path, 2> paths{"/etc/machine-id",
                                                          "/var/lib/dbus/machine-id"};
  return os_machine_guid_from(paths);
}

}  // namespace qor::platform
