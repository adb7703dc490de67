// The tunnel pipe's messages: each request and reply the tunnel hub and its clients exchange,
// with its kind and JSON form, and the one message of the drive hub's pipe. Both the hub and the
// client's tunnel commands speak them.

#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qor/proto/record.hpp"

namespace qor::daemon {

// Which end of a tunnel a resolve asks for; "Owner" or "Shell", spelled exactly so.
enum class TunnelEnd { Owner, Shell };

struct TunnelEnsureReq {
  std::string owner;
  std::string shell_id;
  std::string token;
};

// Exactly one key: `streams` [owner end, shell end] on success, `error` on failure.
struct TunnelEnsured {
  std::optional<std::array<std::uint64_t, 2>> streams;
  std::optional<std::string> error;
};

struct TunnelResolveReq {
  std::string owner;
  std::string shell_id;
  TunnelEnd end = TunnelEnd::Owner;
  std::string token;
};

// `stream_id` only when the tunnel exists and the token matches; otherwise {}. `error` only when
// the resolved end's sending direction has failed: what was sent on it after the failure was
// dropped, so a sender that resolves after its sends learns that they did not all go through.
struct TunnelResult {
  std::optional<std::uint64_t> stream_id;
  std::optional<std::string> error;
};

struct TunnelSendReq {
  std::uint64_t stream_id = 0;
  std::string data_b64;
  bool finish = false;
};

struct TunnelRecvReq {
  std::uint64_t stream_id = 0;
};

// `error` is written only with `finished`, when the other end's sending failed: the bytes before
// it arrived whole, the rest never will.
struct TunnelRecvResult {
  std::string data_b64;
  bool finished = false;
  std::optional<std::string> error;
};

struct TunnelClearReq {
  std::string owner;
  std::string shell_id;
};

// The one message sent to the drive hub, on its own pipe.
struct DriveClearReq {
  std::string owner;
  std::string shell_id;
};

inline constexpr std::string_view TUNNEL_ENSURE = "tunnel_ensure";
inline constexpr std::string_view TUNNEL_ENSURED = "tunnel_ensured";
inline constexpr std::string_view TUNNEL_RESOLVE = "tunnel_resolve";
inline constexpr std::string_view TUNNEL_RESULT = "tunnel_result";
inline constexpr std::string_view TUNNEL_SEND = "tunnel_send";
inline constexpr std::string_view TUNNEL_RECV = "tunnel_recv";
inline constexpr std::string_view TUNNEL_RECV_RESULT = "tunnel_recv_result";
inline constexpr std::string_view TUNNEL_CLEAR = "tunnel_clear";
inline constexpr std::string_view DRIVE_CLEAR = "drive_clear";

}  // namespace qor::daemon

// ---- JSON forms.

namespace qor::json {

// A pair of stream ids as a two-element array; any other length is refused.
template <>
struct Codec<std::array<std::uint64_t, 2>> {
  static Decoded<std::array<std::uint64_t, 2>> decode(const Value& v);
  static Value encode(const std::array<std::uint64_t, 2>& a);
};

template <>
struct Enum<qor::daemon::TunnelEnd> {
  static constexpr std::array<std::pair<std::string_view, qor::daemon::TunnelEnd>, 2> values{
      {{"Owner", qor::daemon::TunnelEnd::Owner}, {"Shell", qor::daemon::TunnelEnd::Shell}}};
};

}  // namespace qor::json

#define QOR_TUNNEL_RECORD(T, ...)                                       \
  template <>                                                           \
  struct qor::json::Record<qor::daemon::T> {                            \
    using R = qor::daemon::T;                                           \
    static constexpr auto desc = qor::json::record<R>(#T, __VA_ARGS__); \
  }

QOR_TUNNEL_RECORD(TunnelEnsureReq, field("owner", &R::owner), field("shell_id", &R::shell_id),
                  field("token", &R::token));
QOR_TUNNEL_RECORD(TunnelEnsured, field("streams", &R::streams).omit_if_none(),
                  field("error", &R::error).omit_if_none());
QOR_TUNNEL_RECORD(TunnelResolveReq, field("owner", &R::owner), field("shell_id", &R::shell_id),
                  field("end", &R::end), field("token", &R::token));
QOR_TUNNEL_RECORD(TunnelResult, field("stream_id", &R::stream_id).omit_if_none(),
                  field("error", &R::error).omit_if_none());
QOR_TUNNEL_RECORD(TunnelSendReq, field("stream_id", &R::stream_id), field("data_b64", &R::data_b64),
                  field("finish", &R::finish).with_default());
QOR_TUNNEL_RECORD(TunnelRecvReq, field("stream_id", &R::stream_id));
QOR_TUNNEL_RECORD(TunnelRecvResult, field("data_b64", &R::data_b64),
                  field("finished", &R::finished), field("error", &R::error).omit_if_none());
QOR_TUNNEL_RECORD(TunnelClearReq, field("owner", &R::owner), field("shell_id", &R::shell_id));
QOR_TUNNEL_RECORD(DriveClearReq, field("owner", &R::owner), field("shell_id", &R::shell_id));

#undef QOR_TUNNEL_RECORD
