// The ceremony clock read from a coroutine: a refresh runs through run_blocking, off the
// runtime's workers.

#include "qor/net/pairing/ntp_async.hpp"

#include <system_error>

#include "qor/net/runtime.hpp"

namespace qor::net::pairing {

asio::awaitable<std::int64_t> ntp_offset_async(CeremonyClock& clock) {
  if (auto fresh = clock.fresh_offset()) co_return *fresh;
  std::int64_t offset = 0;
  try {
    // The refresh blocks for the SNTP exchange: a pool thread does it.
    auto refresh = [c = &clock] { return c->offset(); };
    offset = co_await run_blocking(std::move(refresh));
  } catch (const std::system_error& e) {
    // A cancelled wait unwinds; a pool without threads runs on the system time rather than
    // block the runtime.
    if (e.code() != std::errc::resource_unavailable_try_again) throw;
  }
  co_return offset;
}

asio::awaitable<std::uint64_t> ceremony_now_async(CeremonyClock& clock) {
  const std::int64_t offset = co_await ntp_offset_async(clock);
  co_return clock.now_with(offset);
}

asio::awaitable<std::uint64_t> ceremony_now_async() {
  co_return co_await ceremony_now_async(process_ceremony_clock());
}

}  // namespace qor::net::pairing
