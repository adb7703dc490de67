#pragma once
// The ceremony clock: the system clock corrected by an offset to one NTP server's time, asked
// with a minimal SNTP exchange and kept for 15 minutes. Pairing codes are time-based, so two
// machines with skewed clocks can still pair; the operating system's clock is never touched.
// QOR_NTP_SERVER names the one server ("host:port") or switches the check off ("off").

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qor/net/pairing/bytes.hpp"

namespace qor::net::pairing {

inline constexpr std::chrono::seconds NTP_CACHE_TTL{900};
inline constexpr std::chrono::milliseconds NTP_SERVER_TIMEOUT{1500};
inline constexpr std::uint64_t NTP_UNIX_EPOCH_DELTA = 2208988800ULL;
inline constexpr std::string_view NTP_SERVER_ENV = "QOR_NTP_SERVER";
// Asked in this order when QOR_NTP_SERVER is unset.
inline constexpr std::string_view NTP_DEFAULT_SERVERS[] = {"time.cloudflare.com:123",
                                                           "pool.ntp.org:123"};

// The process-wide switch; the network host turns it off when it runs on loopback only.
void set_ntp_enabled(bool on);
bool ntp_enabled();

// Whole seconds since 1970 on the system clock; 0 before that.
std::uint64_t system_unix_secs();
// The transmit time of an SNTP reply in Unix seconds; absent when shorter than 44 bytes or when
// the seconds lie before 1970.
std::optional<std::uint64_t> parse_sntp_reply(ByteView reply);
// One SNTP exchange with "host:port" over a connected UDP socket, so only datagrams from that
// server are seen; datagrams that are not server replies are ignored until the time-out.
std::optional<std::uint64_t> sntp_query(std::string_view server, std::chrono::milliseconds timeout);
// NTP time minus system time from the first configured server that answers; absent when the
// switch or QOR_NTP_SERVER says off, or when no server answered.
std::optional<std::int64_t> probe_ntp_offset();

// The cached offset and its refresh. Sources are injectable so tests control the clocks and the
// probe; the process uses one instance with the real ones.
class CeremonyClock {
 public:
  struct Sources {
    std::function<std::chrono::steady_clock::time_point()> monotonic;
    std::function<std::uint64_t()> system_secs;
    std::function<std::optional<std::int64_t>()> probe;
  };

  CeremonyClock();
  explicit CeremonyClock(Sources sources);

  // The offset, refreshed first when the last refresh is 900 s old or there was none. Blocks for
  // the probe; at most one probe runs at a time and later callers reuse its result.
  std::int64_t offset();
  // The offset when it is fresh and nobody is refreshing it; never blocks.
  std::optional<std::int64_t> fresh_offset();
  // System seconds plus the offset, saturating at 0 and at the largest u64.
  std::uint64_t now();
  std::uint64_t now_with(std::int64_t offset) const;

 private:
  bool fresh_locked() const;

  Sources src_;
  std::mutex mu_;
  std::int64_t offset_ = 0;
  std::optional<std::chrono::steady_clock::time_point> fetched_at_;
};

// The process's clock (never destroyed, so a probe thread may outlive main's return).
CeremonyClock& process_ceremony_clock();
std::int64_t ntp_offset();
// Unix seconds on the ceremony clock. Blocking; code on the network runtime uses
// ceremony_now_async (ntp_async.hpp) instead.
std::uint64_t ceremony_now();

}  // namespace qor::net::pairing
