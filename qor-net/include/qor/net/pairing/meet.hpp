#pragma once
// The meet endpoints of the rendezvous: a member binds one per subnet and step and answers each
// probe with its real endpoint's address; a joiner probes the three endpoints of the step window
// at once and dials the first address it gets on the pairing protocol.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "qor/net/endpoint.hpp"

namespace qor::net::pairing {

inline constexpr std::uint8_t MEET_PROBE_BYTE = 0x01;
inline constexpr std::size_t MEET_REPLY_MAX = 4096;
inline constexpr std::chrono::seconds MEET_PROBE_TIMEOUT{7};
// The pairing connection to the address a probe returned; an address that never answers would
// otherwise hold the join until the transport's idle time-out.
inline constexpr std::chrono::seconds MEET_CONNECT_TIMEOUT{10};

// The error of the meet exchange.
class MeetError {
 public:
  enum class Kind { Endpoint, Protocol };
  static MeetError endpoint(EndpointError e);
  static MeetError protocol(std::string text);
  Kind kind() const { return kind_; }
  // Protocol: the text; Endpoint: the endpoint error's text.
  const std::string& detail() const { return detail_; }
  // Endpoint only.
  const std::optional<EndpointError>& endpoint_error() const { return endpoint_; }
  // "rendezvous meet: {}" or "rendezvous meet protocol error: {}".
  std::string message() const;

 private:
  Kind kind_ = Kind::Protocol;
  std::string detail_;
  std::optional<EndpointError> endpoint_;
};

template <class T>
using MeetResult = std::expected<T, MeetError>;

// The endpoint settings of the network host that every meet endpoint copies.
struct MeetBindSettings {
  RelaySetting relay;
  std::uint16_t port_mode = 1;
  std::uint16_t port = 0;
  bool disable_discovery = true;
  std::shared_ptr<const TransportConfig> transport;  // null: the default
};

// What a joiner's probes leave out and how long each may take.
struct ProbeOptions {
  std::chrono::nanoseconds timeout = MEET_PROBE_TIMEOUT;
  std::chrono::nanoseconds connect_timeout = MEET_CONNECT_TIMEOUT;
  // Transport addresses of this node's own meet endpoints: they share their ids with the
  // members' ones, and a node must never pair with itself.
  std::function<bool(const TransportAddr&)> is_own_addr;
  // This node's own endpoint id: a reply that names it is not a member.
  std::optional<EndpointId> own_id;
};

asio::awaitable<std::expected<EndpointHandle, EndpointError>> bind_meet_endpoint(
    const MeetBindSettings& settings, std::string_view subnet, std::uint64_t step);

// Answers exactly one probe. Waiting for the probe is unbounded (the endpoint's owner closes
// it); once a probe has arrived its whole exchange is bounded by `bound`. "meet endpoint closed"
// tells the caller to stop serving.
asio::awaitable<MeetResult<void>> serve_meet_probe(
    const EndpointHandle& meet, const EndpointAddr& own,
    std::chrono::nanoseconds bound = MEET_PROBE_TIMEOUT);
inline constexpr std::string_view MEET_CLOSED_TEXT = "meet endpoint closed";
// The reason of the prober's close once it has read the reply (application code 0).
inline constexpr std::string_view MEET_DONE_REASON = "met";
bool is_met_close(const CloseInfo& info);

// The meet endpoint's side of one probe's stream: reads the probe, writes the own address, then
// waits for the connection's end through `closed`. A finish that fails because the prober
// already closed with "met" is a served probe.
asio::awaitable<MeetResult<void>> answer_meet_stream(
    ByteSink& send, ByteSource& recv, const EndpointAddr& own,
    const std::function<asio::awaitable<CloseInfo>()>& closed);

// One probe of one meet endpoint, under options.timeout.
asio::awaitable<MeetResult<EndpointAddr>> probe_meet_endpoint(const EndpointHandle& ep,
                                                              const EndpointId& meet_id,
                                                              const ProbeOptions& options);

// Probes the window of `step` in parallel and dials the first member address on the pairing
// protocol; the error of the probe that finished last when none answered.
asio::awaitable<MeetResult<ConnectionPtr>> rendezvous_probe(const EndpointHandle& ep,
                                                            std::string_view subnet,
                                                            std::uint64_t step,
                                                            const ProbeOptions& options);

}  // namespace qor::net::pairing
