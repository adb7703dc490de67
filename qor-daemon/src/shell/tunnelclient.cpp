// The client's side of the tunnel pipe and of a shell's directory: the connection with its hello,
// and the parked link token. Kept apart from the hub and the shell host, so a client that only
// moves a tunnel's bytes links these without the services (the library `qor_daemon_ipc`, see
// qor-daemon/CMakeLists.txt).

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "qor/daemon/ipc/transport.hpp"
#include "qor/daemon/ipc/tunnel_msg.hpp"
#include "qor/daemon/shell/shellhost.hpp"
#include "qor/platform/fd.hpp"
#include "qor/platform/text.hpp"

namespace qor::daemon {

namespace fs = std::filesystem;
using platform::IoResult;

IoResult<platform::LocalStream> connect_tunnel(std::string_view endpoint) {
  auto conn = connect_pipe(endpoint);
  if (!conn) return conn;
  if (auto h = send_hello(*conn, Role::Brain); !h) return platform::io_fail(std::move(h.error()));
  return conn;
}

IoResult<std::string> read_bounded_file(const fs::path& path, std::size_t limit) {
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

std::optional<std::string> read_link_token(const fs::path& dir) {
  auto text = read_bounded_file(dir / LINK_TOKEN_FILE, MAX_LINK_TOKEN_FILE);
  if (!text || text->size() > MAX_LINK_TOKEN_FILE) return std::nullopt;
  auto token = platform::trim_blanks(*text);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

}  // namespace qor::daemon
