// The ceremony clock and its SNTP exchange: one request from a connected UDP socket to the
// first address the server name resolves to. A failed probe is cached for the full period too.

#include "qor/net/pairing/ntp.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "qor/platform/diag.hpp"
#include "qor/platform/env.hpp"
#include "qor/platform/fd.hpp"
#include "qor/platform/no_destroy.hpp"

namespace qor::net::pairing {

namespace {

std::atomic<bool> g_ntp_enabled{true};

constexpr std::size_t SNTP_PACKET_LEN = 48;
constexpr std::size_t SNTP_MIN_REPLY_LEN = 44;
constexpr std::uint8_t SNTP_CLIENT_REQUEST = 0x23;  // leap 0, version 4, mode 3 (client)
constexpr std::uint8_t SNTP_MODE_SERVER = 4;

// "host:port" split at the last colon; a bracketed IPv6 host loses its brackets.
std::optional<std::pair<std::string, std::string>> split_server(std::string_view server) {
  const auto colon = server.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == server.size()) return std::nullopt;
  std::string_view host = server.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::nullopt;
  return std::pair{std::string(host), std::string(server.substr(colon + 1))};
}

}  // namespace

void set_ntp_enabled(bool on) {
  g_ntp_enabled.store(on);
}
bool ntp_enabled() {
  return g_ntp_enabled.load();
}

std::uint64_t system_unix_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::optional<std::uint64_t> parse_sntp_reply(ByteView reply) {
  if (reply.size() < SNTP_MIN_REPLY_LEN) return std::nullopt;
  const std::uint64_t secs = get_u32(reply.data() + 40);
  if (secs < NTP_UNIX_EPOCH_DELTA) return std::nullopt;
  return secs - NTP_UNIX_EPOCH_DELTA;
}

std::optional<std::uint64_t> sntp_query(std::string_view server,
                                        std::chrono::milliseconds timeout) {
  auto parts = split_server(server);
  if (!parts) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(parts->first.c_str(), parts->second.c_str(), &hints, &res) != 0 ||
      res == nullptr)
    return std::nullopt;
  // The request goes to the first address resolution yields, from a socket of its family.
  platform::UniqueFd fd(::socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  // Connecting binds a system-chosen port and makes the kernel drop datagrams from anyone but
  // the server we asked.
  const bool connected = fd && ::connect(fd.get(), res->ai_addr, res->ai_addrlen) == 0;
  ::freeaddrinfo(res);
  if (!connected) return std::nullopt;

  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return std::nullopt;

  std::uint8_t request[SNTP_PACKET_LEN] = {};
  request[0] = SNTP_CLIENT_REQUEST;
  if (::send(fd.get(), request, sizeof request, MSG_NOSIGNAL) !=
      static_cast<ssize_t>(sizeof request))
    return std::nullopt;

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    std::uint8_t reply[SNTP_PACKET_LEN];
    const ssize_t n = ::recv(fd.get(), reply, sizeof reply, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::nullopt;  // e.g. the server's port is closed
    }
    // Anything but a server-mode reply (an echo of our request, a stray packet) is not an answer.
    if (n == 0 || (reply[0] & 0x07) != SNTP_MODE_SERVER) continue;
    return parse_sntp_reply(ByteView(reply, static_cast<std::size_t>(n)));
  }
}

std::optional<std::int64_t> probe_ntp_offset() {
  if (!ntp_enabled()) return std::nullopt;
  std::vector<std::string> servers;
  const auto configured = platform::env_var(NTP_SERVER_ENV);
  if (configured && *configured == "off") return std::nullopt;
  if (configured && is_valid_utf8(as_bytes(*configured))) {
    servers.push_back(*configured);
  } else {
    for (std::string_view s : NTP_DEFAULT_SERVERS) servers.emplace_back(s);
  }
  for (const std::string& server : servers) {
    const auto answer = sntp_query(server, NTP_SERVER_TIMEOUT);
    if (!answer) continue;
    // Read after the reply, without correcting for the network delay: whole seconds are all
    // the 30-second steps need.
    const std::uint64_t sys = system_unix_secs();
    return static_cast<std::int64_t>(*answer) - static_cast<std::int64_t>(sys);
  }
  return std::nullopt;
}

CeremonyClock::CeremonyClock()
    : CeremonyClock(Sources{[] { return std::chrono::steady_clock::now(); }, system_unix_secs,
                            probe_ntp_offset}) {}

CeremonyClock::CeremonyClock(Sources sources) : src_(std::move(sources)) {}

bool CeremonyClock::fresh_locked() const {
  return fetched_at_ && src_.monotonic() - *fetched_at_ < NTP_CACHE_TTL;
}

std::int64_t CeremonyClock::offset() {
  std::lock_guard lock(mu_);
  if (fresh_locked()) return offset_;
  // Stamped before probing, so a failed probe is cached for the full period too.
  fetched_at_ = src_.monotonic();
  offset_ = src_.probe().value_or(0);
  if (offset_ != 0)
    platform::diag("NTP_TOTP_OFFSET",
                   fmt::format("ceremony clock corrected by {}s (system clock skewed; OS clock "
                               "untouched)",
                               offset_));
  return offset_;
}

std::optional<std::int64_t> CeremonyClock::fresh_offset() {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock() || !fresh_locked()) return std::nullopt;
  return offset_;
}

std::uint64_t CeremonyClock::now_with(std::int64_t offset) const {
  const std::uint64_t sys = src_.system_secs();
  if (offset >= 0) {
    const auto add = static_cast<std::uint64_t>(offset);
    return sys > std::numeric_limits<std::uint64_t>::max() - add
               ? std::numeric_limits<std::uint64_t>::max()
               : sys + add;
  }
  // Negating through unsigned keeps INT64_MIN well defined.
  const std::uint64_t sub = 0 - static_cast<std::uint64_t>(offset);
  return sys < sub ? 0 : sys - sub;
}

std::uint64_t CeremonyClock::now() {
  return now_with(offset());
}

CeremonyClock& process_ceremony_clock() {
  static platform::NoDestroy<CeremonyClock> clock;
  return *clock;
}

std::int64_t ntp_offset() {
  return process_ceremony_clock().offset();
}

std::uint64_t ceremony_now() {
  return process_ceremony_clock().now();
}

}  // namespace qor::net::pairing
