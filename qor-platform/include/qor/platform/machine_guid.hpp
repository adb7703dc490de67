#pragma once
// The operating system's own identifier of this computer, in place of the registry's
// MachineGuid: systemd's /etc/machine-id, else D-Bus's copy of it.

#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace qor::platform {

// The first of /etc/machine-id and /var/lib/dbus/machine-id that yields an identifier.
std::optional<std::string> os_machine_guid();

// The identifier in the first of `paths` that holds one: the content with surrounding ASCII
// white space removed. An empty file, one longer than 128 characters, or systemd's
// "uninitialized" placeholder of an early boot holds none.
std::optional<std::string> os_machine_guid_from(std::span<const std::filesystem::path> paths);

}  // namespace qor::platform
