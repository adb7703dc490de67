// The shell channel: spooled messages typed into the shell's broker session and marked
// delivered once applied, and the signed close notice queued at a link break.

#include "qor/daemon/shell/shellchan.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include <vector>

#include "qor/daemon/ipc/transport.hpp"
#include "qor/daemon/shell/brain.hpp"
#include "qor/platform/diag.hpp"
#include "qor/platform/text.hpp"
#include "qor/proto/event.hpp"
#include "qor/proto/identity.hpp"
#include "qor/store/perch.hpp"
#include "qor/store/spool.hpp"

namespace qor::daemon {

// Delivery finds its session by comparing this string with the endpoints the broker lists, so both
// must be built alike: owner "ana" and shell "s1" give "ana/shells/s1".
std::string shell_session_endpoint(std::string_view owner, std::string_view shell_id) {
  return fmt::format("{}/shells/{}", owner, shell_id);
}

// ---- Close notice.

std::array<std::uint8_t, 32> link_token_key(std::string_view token) {
  // Blanks are trimmed before hashing, so a token read with a trailing newline gives the same key
  // as the bare token.
  auto trimmed = platform::trim_blanks(token);
  std::array<std::uint8_t, 32> key{};
  crypto_hash_sha256(key.data(), reinterpret_cast<const unsigned char*>(trimmed.data()),
                     trimmed.size());
  return key;
}

std::string close_notice_element(std::string_view owner, std::string_view pre_close) {
  return event::format_event("shell_close", {{"from", std::string(owner)}}, pre_close);
}

std::string close_notice_mac(const std::array<std::uint8_t, 32>& key, std::string_view element) {
  // libsodium takes the key as a bare pointer and reads its own fixed length from it, so the array
  // size has to match.
  static_assert(crypto_auth_hmacsha256_KEYBYTES == 32);
  std::array<std::uint8_t, crypto_auth_hmacsha256_BYTES> tag{};
  crypto_auth_hmacsha256(tag.data(), reinterpret_cast<const unsigned char*>(element.data()),
                         element.size(), key.data());
  return identity::hex_encode(tag);
}

// The result is the MAC in hex (64 characters for the 32-byte tag), one space, then the element.
// Hex holds no space, so the first space ends the MAC. The MAC covers exactly the element text
// that follows, so any change to that text after signing breaks the match.
std::string sign_close_notice(std::string_view token, std::string_view owner,
                              std::string_view pre_close) {
  auto key = link_token_key(token);
  auto element = close_notice_element(owner, pre_close);
  auto mac = close_notice_mac(key, element);
  // A plain memset on a local about to go out of scope may be optimised away; sodium_memzero is
  // not.
  sodium_memzero(key.data(), key.size());
  return mac + " " + element;
}

// This only queues the notice. It reaches the shell when a delivery drains the spool, so a caller
// that wants it typed must queue first and deliver afterwards, as break_link does.
std::expected<void, std::string> enqueue_close_notice(const std::filesystem::path& dir,
                                                      std::string_view token,
                                                      std::string_view owner,
                                                      std::string_view pre_close) {
  auto queued = store::spool_enqueue(dir, "", sign_close_notice(token, owner, pre_close));
  if (!queued) return std::unexpected("spool: " + queued.error().message());
  return {};
}

// ---- Delivery.

std::optional<std::string> untypable_reason(std::string_view body) {
  // Bytes since the last newline, so the limit applies to each line and not to the whole body.
  std::size_t line = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    auto c = static_cast<unsigned char>(body[i]);
    if (c == '\n') {
      line = 0;
      continue;
    }
    // Tab and newline are the only control bytes let through. Bytes from 0x80 up pass, so UTF-8
    // text is typed; the unsigned cast matters here, as a signed char would make them negative and
    // below 0x20.
    if ((c < 0x20 && c != '\t') || c == 0x7F)
      return fmt::format("control byte 0x{:02x} at offset {}", c, i);
    // A line of exactly MAX_TYPED_LINE bytes passes; the reported offset is that of the first byte
    // beyond it.
    if (++line > MAX_TYPED_LINE)
      return fmt::format("a line longer than {} bytes at offset {}", MAX_TYPED_LINE, i);
  }
  return std::nullopt;
}

std::expected<std::size_t, std::string> deliver_shell_spool(const std::filesystem::path& base,
                                                            std::string_view owner,
                                                            std::string_view shell_id,
                                                            const DeliveryOptions& options) {
  // The daemon is started even when the spool turns out to be empty, because the rows are first
  // read in deliver_spool_via_broker.
  auto started = options.start ? ensure_daemon_with(*options.start) : ensure_daemon();
  if (!started) return std::unexpected("daemon start: " + started.error().message());
  auto endpoint = broker_endpoint_name();
  if (!endpoint) return std::unexpected("broker connect: " + endpoint.error().message());
  return deliver_spool_via_broker(*endpoint, base, owner, shell_id, options);
}

namespace {

using TextFail = std::unexpected<std::string>;

// Reads events until the row's acknowledgement; every other event is skipped.
std::expected<void, std::string> await_applied(BrainClient& client, std::uint64_t op_id) {
  // The client's read timeout applies to each event, so a shell that keeps printing can hold this
  // wait longer than one timeout.
  for (;;) {
    auto ev = client.next_event();
    if (!ev) return TextFail("read: " + ev.error().message());
    if (std::holds_alternative<ExitEvent>(*ev)) return TextFail("shell binary exited mid-delivery");
    if (auto* err = std::get_if<ErrorEvent>(&*ev)) return TextFail("broker error: " + err->message);
    // Matching on `op_id` keeps an acknowledgement of some other input from counting for this row.
    if (auto* applied = std::get_if<AppliedEvent>(&*ev); applied && applied->op_id == op_id)
      return {};
  }
}

}  // namespace

std::expected<std::size_t, std::string> deliver_spool_via_broker(std::string_view broker_endpoint,
                                                                 const std::filesystem::path& base,
                                                                 std::string_view owner,
                                                                 std::string_view shell_id,
                                                                 const DeliveryOptions& options) {
  // Names that are not one path component are refused before any path is made.
  auto dir = store::shell_dir(base, owner, shell_id);
  if (!dir) return TextFail("shell dir: " + dir.error().message());

  // Read before connecting, so an empty spool costs no broker connection. Rows queued after this
  // point wait for the next call.
  auto rows = store::spool_drain(*dir);
  if (!rows) return TextFail("peek spool: " + rows.error().message());
  if (rows->empty()) return 0;

  const auto endpoint = shell_session_endpoint(owner, shell_id);
  auto client = BrainClient::connect(broker_endpoint);
  if (!client) return TextFail("broker connect: " + client.error().message());
  // Set before the first request, so the session list and each acknowledgement below are read
  // under the same bound.
  client->set_read_timeout(options.reply_wait);

  auto list = client->sessions();
  if (!list) return TextFail("sessions: " + list.error().message());
  std::optional<std::uint64_t> target;
  for (const auto& s : *list) {
    if (s.endpoint == endpoint) {
      target = s.session_id;
      break;
    }
  }
  if (!target) return TextFail(fmt::format("no broker session for {} (shell offline?)", endpoint));

  // A viewer that wants only what comes next: a controller without a name is not displaced,
  // and output sent before the attach is neither replayed nor checked.
  if (auto a = client->attach_viewer(*target); !a)
    return TextFail("attach: " + a.error().message());

  std::size_t delivered = 0;
  for (const auto& row : *rows) {
    // A refused row is skipped without being marked, so it does not hold up the rows behind it,
    // and it is looked at again on the next call.
    if (auto why = untypable_reason(row.body)) {
      platform::diag("SHELL_SPOOL_ROW_REFUSED",
                     fmt::format("row {} of {} stays undelivered: {}", row.id, endpoint, *why));
      continue;
    }
    // Derived from the row id, so each row in the batch has its own number: row 7 is sent as
    // SPOOL_OP_ID_BASE + 7.
    const std::uint64_t op_id = SPOOL_OP_ID_BASE + static_cast<std::uint64_t>(row.id);
    // The closing newline enters the line in the shell. A body with newlines of its own is typed
    // as several lines under one `op_id`.
    std::string line = row.body + "\n";
    auto sent = client->input_acked(op_id, platform::as_bytes(line));
    if (!sent) return TextFail(fmt::format("send row {}: {}", row.id, sent.error().message()));
    // One row at a time: it is marked delivered only after the broker reports it applied, and the
    // next is sent only after that. An error in between leaves the row queued to be typed again,
    // while rows already marked stay marked although the call returns an error and no count.
    if (auto applied = await_applied(*client, op_id); !applied) return TextFail(applied.error());
    const std::int64_t id = row.id;
    if (auto acked = store::spool_ack(*dir, std::span<const std::int64_t>(&id, 1)); !acked)
      return TextFail("mark delivered: " + acked.error().message());
    ++delivered;
  }
  // Refused rows are not counted: three rows with one refused return 2.
  return delivered;
}

}  // namespace qor::daemon
