#include "qor/platform/machine_guid.hpp"

#include <array>
#include <fstream>

namespace qor::platform {
namespace {

constexpr std::size_t MAX_GUID_CHARS = 128;

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::optional<std::string> os_machine_guid_from(std::span<const std::filesystem::path> paths) {
  for (const auto& p : paths) {
    std::ifstream in(p, std::ios::binary);
    if (!in) continue;
    std::string text(4096, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    std::string_view id = trim_ascii(text);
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
