#pragma once
// The ceremony clock as the network runtime reads it: a fresh cached offset is used at once;
// a refresh (a blocking SNTP exchange of up to a few seconds) runs through run_blocking while
// the calling coroutine waits, so a slow or silent server never stalls a runtime worker.

#include <cstdint>

#include <asio/awaitable.hpp>

#include "qor/net/pairing/ntp.hpp"

namespace qor::net::pairing {

// The clock must outlive the wait; the process clock always does. The runtime's io_context is
// kept from running out of work until the refresh has completed.
asio::awaitable<std::int64_t> ntp_offset_async(CeremonyClock& clock);
asio::awaitable<std::uint64_t> ceremony_now_async(CeremonyClock& clock);
// On the process clock.
asio::awaitable<std::uint64_t> ceremony_now_async();

}  // namespace qor::net::pairing
