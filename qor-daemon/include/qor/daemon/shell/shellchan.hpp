// The shell channel: a shell's spooled messages typed into its broker session, one line per
// row, each marked delivered only once the broker reports its input applied. Also the signed
// close notice that a link break queues in the spool.

#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qor/daemon/start/daemon.hpp"

namespace qor::daemon {

// "{owner}/shells/{shell_id}": the endpoint of the shell's broker session.
std::string shell_session_endpoint(std::string_view owner, std::string_view shell_id);

// ---- Close notice.

// SHA-256 of the trimmed token: the notice is keyed by it, never by the token itself.
std::array<std::uint8_t, 32> link_token_key(std::string_view token);
// The "shell_close" event element: one attribute "from" (the owner), the text as its body.
std::string close_notice_element(std::string_view owner, std::string_view pre_close);
// HMAC-SHA-256 of the element under the key, 64 lower-case hex digits.
std::string close_notice_mac(const std::array<std::uint8_t, 32>& key, std::string_view element);
// "{mac} {element}".
std::string sign_close_notice(std::string_view token, std::string_view owner,
                              std::string_view pre_close);
// Queues the signed notice in the spool of `dir` with an empty sender; "spool: {error}".
std::expected<void, std::string> enqueue_close_notice(const std::filesystem::path& dir,
                                                      std::string_view token,
                                                      std::string_view owner,
                                                      std::string_view pre_close);

// ---- Delivery.

// How long each wait for the broker may take before delivery gives up.
inline constexpr std::chrono::milliseconds DELIVERY_REPLY_WAIT{10000};

// A row's input carries this plus the row's id as its operation id, above every small id that
// other clients of the session use, so no other client's acknowledgement marks a row.
inline constexpr std::uint64_t SPOOL_OP_ID_BASE = std::uint64_t{1} << 63;

// The longest line (without its line feed) that a terminal passes whole.
inline constexpr std::size_t MAX_TYPED_LINE = 4095;

struct DeliveryOptions {
  // How a daemon is found or started; the system's own when empty.
  std::optional<DaemonStartOps> start;
  std::chrono::milliseconds reply_wait = DELIVERY_REPLY_WAIT;
};

// Why a row's body is not typed: it holds a byte that a terminal would act on (below 0x20 but
// tab and line feed, or DEL), or a line longer than MAX_TYPED_LINE. Nullopt when it may go.
std::optional<std::string> untypable_reason(std::string_view body);

// Makes sure a daemon runs ("daemon start: {error}"), then delivers through its broker pipe.
std::expected<std::size_t, std::string> deliver_shell_spool(const std::filesystem::path& base,
                                                            std::string_view owner,
                                                            std::string_view shell_id,
                                                            const DeliveryOptions& options = {});

// Types every undelivered row into the session whose endpoint is the shell's, in id order,
// waiting for each row's "applied" before the next; returns how many were marked delivered.
std::expected<std::size_t, std::string> deliver_spool_via_broker(
    std::string_view broker_endpoint, const std::filesystem::path& base, std::string_view owner,
    std::string_view shell_id, const DeliveryOptions& options = {});

}  // namespace qor::daemon
