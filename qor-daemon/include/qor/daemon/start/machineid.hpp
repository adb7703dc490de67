// The machine id: a name for this computer that outlives any one home's node key, published only
// as the SHA-256 digest (64 lower-case hex characters) of "qor-machine-id:" and a source
// identifier: the operating system's, else a random one kept in identity/machine-id.

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qor/daemon/ipc/white_space.hpp"

namespace qor::daemon {

// The digest of the first source that yields an identifier; nothing when neither does.
std::optional<std::string> machine_id();
// The same with the operating system's identifier given (tests stand in for it here).
std::optional<std::string> machine_id_from(const std::optional<std::string>& os_identifier);

// The operating system's identifier (/etc/machine-id, else /var/lib/dbus/machine-id).
std::optional<std::string> registry_machine_guid();
// The home's identifier in identity/machine-id. A missing, unreadable, non-UTF-8 or blank file
// is replaced by a fresh one (an Ed25519 public key in hex, written 0600); nothing when that
// cannot be written.
std::optional<std::string> file_machine_id();

std::string machine_id_digest(std::string_view text);
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace qor::daemon
