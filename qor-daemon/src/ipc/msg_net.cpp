// Envelopes and texts of the broker's network requests: dials, and the outcomes of a pairing
// join.

#include <fmt/format.h>

#include "qor/daemon/ipc/msg.hpp"

namespace qor::daemon {
namespace {

// Builds the replies to a pairing join and the envelope that reports a dial. Each join failure
// passes through one helper, which clears the success flag and pairs a fixed class string, meant
// for comparison, with a readable detail. A retry delay is left out unless the caller gives one.
PairJoinReply failed(std::string_view failure_class, std::string detail,
                     std::optional<std::uint64_t> retry_after_secs = std::nullopt) {
  return PairJoinReply{false, std::string(failure_class), retry_after_secs, std::move(detail)};
}

}  // namespace

// Success carries neither a failure class nor a delay; for the subnet "lab" the detail reads
// "joined subnet 'lab'".
PairJoinReply pair_join_succeeded(std::string_view subnet) {
  return PairJoinReply{true, std::nullopt, std::nullopt, fmt::format("joined subnet '{}'", subnet)};
}

PairJoinReply pair_join_no_seed_holder(std::string_view cause) {
  return failed("no-seed-holder", fmt::format("no seed-holder found: {}", cause));
}

PairJoinReply pair_join_wrong_code() {
  return failed("wrong-code", "pairing confirmation failed (wrong code?)");
}

PairJoinReply pair_join_wrong_code(std::string detail) {
  return failed("wrong-code", std::move(detail));
}

// The delay goes out twice: 30 gives "retry in 30s" in the text and 30 in its own field, so a
// client need not parse the text.
PairJoinReply pair_join_rate_limited(std::uint64_t retry_after_secs) {
  return failed("rate-limited", fmt::format("rate-limited \u2014 retry in {}s", retry_after_secs),
                retry_after_secs);
}

// Shares the class of pair_join_rate_limited but has no delay, so a reader of "rate-limited" must
// cope with an absent one.
PairJoinReply pair_join_responder_busy() {
  return failed("rate-limited", "responder busy with another ceremony");
}

PairJoinReply pair_join_unknown_subnet(std::string_view subnet) {
  return failed("unknown-subnet", fmt::format("responder holds no subnet '{}'", subnet));
}

PairJoinReply pair_join_clock_skew() {
  return failed("clock-skew", "TOTP step rejected \u2014 check this machine's clock");
}

PairJoinReply pair_join_other(std::string detail) {
  return failed("other", std::move(detail));
}

Envelope net_dialed_envelope(std::uint64_t conn_id, std::string_view remote_id_hex,
                             std::optional<std::uint64_t> op_id, bool applied_now,
                             json::Value remote_addr) {
  return record_envelope("net-dialed", NetDialed{conn_id, std::string(remote_id_hex), op_id,
                                                 applied_now, std::move(remote_addr)});
}

}  // namespace qor::daemon
