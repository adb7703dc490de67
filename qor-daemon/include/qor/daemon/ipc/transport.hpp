// The per-home pipe names, the pipes themselves (local sockets here) and the hello handshake
// that opens every connection.

#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "qor/daemon/ipc/frame.hpp"
#include "qor/platform/local_socket.hpp"
#include "qor/proto/record.hpp"
#include "qor/store/perch.hpp"

namespace qor::daemon {

inline constexpr std::uint32_t MIN_SUPPORTED_VERSION = 1;

enum class Role { Broker, Brain };

// The debug name used in messages: "Broker", "Brain".
std::string_view role_debug_name(Role r);

// The first frame's payload.
struct Hello {
  std::uint32_t protocol_version = PROTOCOL_VERSION;
  Role role = Role::Brain;

  static Hello make(Role r) { return Hello{PROTOCOL_VERSION, r}; }
};

// A refused hello.
struct HelloError {
  enum class Kind { IncompatibleVersion, UnexpectedRole };
  Kind kind;
  std::uint32_t peer = 0;
  std::uint32_t min_supported = MIN_SUPPORTED_VERSION;
  Role expected = Role::Brain;
  Role got = Role::Brain;

  // "peer protocol version {} below minimum supported {}" / "expected peer role {}, got {}"
  std::string message() const;
};

std::expected<void, HelloError> check_hello(const Hello& hello, Role expected);

// SipHash-1-3 with both keys zero.
std::uint64_t siphash13(std::span<const std::uint8_t> data);
// The home hash of a path text: its prefix and components hashed so that spellings differing
// only in drive-letter case, separator kind, doubled or trailing separators or "." components
// agree.
std::uint64_t home_path_hash(std::string_view path);
// 16 lower-case hex digits of the current home's hash.
store::HomeResult<std::string> home_hash_hex();

store::HomeResult<std::string> seed_endpoint_name();
store::HomeResult<std::string> drive_endpoint_name();
store::HomeResult<std::string> broker_endpoint_name();
store::HomeResult<std::string> tunnel_endpoint_name();

platform::IoResult<platform::LocalListener> listen_pipe(std::string_view name);

// Lets the kernel hold a whole bulk frame (a 1 MiB chunk's text and its record) that this end
// writes, so a frame goes out in one write and its reader takes it in one read: at the default
// size every such frame blocked its writer and woke its reader several times over. Best effort:
// a refused size leaves the default.
void widen_pipe_send_buffer(const platform::LocalStream& s);
// Connects to a pipe, its send buffer widened as above.
platform::IoResult<platform::LocalStream> connect_pipe(std::string_view name);

// The client's first frame.
platform::IoResult<void> send_hello(platform::Writer& w, Role role);
// The server's check of the first frame; nothing is sent back.
platform::IoResult<Hello> accept_hello(platform::Reader& r, Role expected);

}  // namespace qor::daemon

namespace qor::json {
template <>
struct Enum<qor::daemon::Role> {
  static constexpr std::array<std::pair<std::string_view, qor::daemon::Role>, 2> values{
      {{"broker", qor::daemon::Role::Broker}, {"brain", qor::daemon::Role::Brain}}};
};
template <>
struct Record<qor::daemon::Hello> {
  static constexpr auto desc = record<qor::daemon::Hello>(
      "Hello", field("protocol_version", &qor::daemon::Hello::protocol_version),
      field("role", &qor::daemon::Hello::role));
};
}  // namespace qor::json
