/*
 * Reads small token and pid files under a size cap, builds a forced kill command, sends one
 * drive-clear message over its own connection, and computes deadlines that cannot overflow. Both
 * file readers go through read_bounded, which returns one byte more than the cap for a file that
 * is too long, so they compare the size before parsing. The functions share no state and can be
 * called in any order.
 */
#include "qor/daemon/shellhost.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <limits>
#include <thread>

#include "qor/daemon/transport.hpp"
#include "qor/daemon/tunnelhub.hpp"
#include "qor/platform/diag.hpp"
#include "qor/platform/fd.hpp"
#include "qor/platform/liveness.hpp"
#include "qor/platform/text.hpp"
#include "qor/store/perch.hpp"
#include "qor/store/shellinfo.hpp"

namespace qor::daemon {

namespace fs = std::filesystem;
using platform::IoError;
using platform::IoKind;
using platform::IoResult;

namespace {

// Reads at most `limit` + 1 bytes, so a caller can tell a file longer than `limit`.
IoResult<std::string> read_bounded(const fs::path& path, std::size_t limit) {
  // O_CLOEXEC keeps the descriptor out of spawned programs, and O_NOCTTY stops a terminal path
  // from becoming the controlling terminal.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return platform::io_fail_errno(errno);
  std::string out(limit + 1, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::io_fail_errno(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

std::optional<std::string> read_link_token(const fs::path& dir) {
  auto text = read_bounded(dir / LINK_TOKEN_FILE, MAX_LINK_TOKEN_FILE);
  // A failed read, an oversized file and a blank one all give nullopt, so callers cannot tell them
  // apart.
  if (!text || text->size() > MAX_LINK_TOKEN_FILE) return std::nullopt;
  auto token = platform::trim_blanks(*text);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

// Bad content gives an empty optional, just like a missing file; an error means the file could not
// be opened or read for another reason.
IoResult<std::optional<std::uint32_t>> read_pid_file(const fs::path& path) {
  // Ten digits and some blanks is all a pid file can hold.
  constexpr std::size_t LIMIT = 64;
  auto text = read_bounded(path, LIMIT);
  if (!text) {
    if (text.error().kind == IoKind::NotFound) return std::optional<std::uint32_t>();
    return platform::io_fail(std::move(text.error()));
  }
  if (text->size() > LIMIT) return std::optional<std::uint32_t>();
  auto digits = platform::trim_blanks(*text);
  // Ten digits reach at most 9999999999, which fits 64 bits, so the loop cannot overflow before
  // the 32-bit range check.
  if (digits.empty() || digits.size() > 10) return std::optional<std::uint32_t>();
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::optional<std::uint32_t>();
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value == 0 || value > std::numeric_limits<std::uint32_t>::max())
    return std::optional<std::uint32_t>();
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(value));
}

std::vector<std::string> taskkill_args(std::uint32_t pid) {
  return {"/PID", std::to_string(pid), "/T", "/F"};
}

IoResult<void> send_drive_clear(std::string_view endpoint, std::string_view owner,
                                std::string_view shell_id) {
  auto conn = connect_pipe(endpoint);
  if (!conn) return platform::io_fail(std::move(conn.error()));
  // The hello goes out before the request frame; if it fails, no request is sent.
  if (auto h = send_hello(*conn, Role::Brain); !h) return h;
  DriveClearReq req{std::string(owner), std::string(shell_id)};
  return write_frame(*conn, Envelope::make(std::string(DRIVE_CLEAR), json::to_value(req)));
}

std::chrono::steady_clock::time_point saturated_deadline(std::chrono::steady_clock::time_point now,
                                                         std::uint64_t timeout_ms) {
  using clock = std::chrono::steady_clock;
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock::time_point::max() - now);
  // Comparing before adding keeps now + timeout from wrapping, and it also makes the cast to a
  // signed count lossless.
  if (room.count() < 0 || timeout_ms >= static_cast<std::uint64_t>(room.count()))
    return clock::time_point::max();
  return now + std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms));
}

}  // namespace qor::daemon
