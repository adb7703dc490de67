// The broker's network requests. Each decodes its payload first, so a bad request is told so
// whatever the broker was bound with; without a network host the requests that need one answer
// the "net disabled" texts.

#include <fmt/format.h>

#include "qor/daemon/broker/broker.hpp"
#include "qor/daemon/broker/effect.hpp"
#include "qor/daemon/net/nethost.hpp"
#include "qor/net/address.hpp"
#include "qor/platform/hangup.hpp"
#include "qor/proto/base64.hpp"

namespace qor::daemon {

namespace {

template <class R>
std::expected<R, std::string> decode_request(RequestKind kind, const json::Value& payload) {
  auto req = decode_payload<R>(payload);
  if (!req) return std::unexpected(bad_payload(kind, req.error()));
  return std::move(*req);
}

std::unexpected<std::string> disabled(std::string_view text) {
  return std::unexpected(std::string(text));
}

// The address of a dial or a join, in its one JSON form; the text follows the request's prefix.
// Read where it lies: a client's list of any length is copied once, not first into another JSON
// form and back (three copies of every address, a dial of 100,000 addresses spent seconds on
// them). A bad address is read again the way every address a peer hands in is, for its text.
std::expected<net::EndpointAddr, std::string> read_addr(const json::Value& v) {
  if (auto read = net::read_net_address(v)) {
    if (auto conv = net::to_endpoint_addr(*read)) return std::move(*conv);
  }
  auto a = net::endpoint_addr_from_json(nlohmann::json(v));
  if (!a) return std::unexpected(a.error().message());
  return std::move(*a);
}

constexpr std::string_view DIAL_RESTARTED =
    "net-dial op already applied but its connection is no longer held (broker restarted); "
    "retry with a fresh op_id";
constexpr std::string_view OPEN_RESTARTED =
    "stream-open op already applied but its stream is no longer held (broker restarted); retry "
    "with a fresh op_id";

}  // namespace

void handle_net_status(Broker& b, const json::Value&, const ClientWriterRef& w) {
  NetStatusReply reply;  // enabled false, no node id, addr null, no connections
  if (const auto& host = b.net_host()) {
    reply.enabled = true;
    reply.node_id_hex = host->node_id_hex();
    reply.addr = host->addr_json();
    reply.conn_count = host->conn_count();
  }
  write_reply(w, record_envelope("net-status-reply", reply));
}

HandlerResult handle_net_dial(Broker& b, const json::Value& payload, const ClientWriterRef& w) {
  auto req = decode_request<NetDialReq>(RequestKind::NetDial, payload);
  if (!req) return std::unexpected(req.error());
  const auto& host = b.net_host();
  if (!host) return disabled(NET_DISABLED_UNBOUND);
  auto addr = read_addr(req->addr);
  if (!addr) return std::unexpected("bad net-dial addr: " + addr.error());
  if (!req->op_id) {
    auto d = host->dial(*addr);
    if (!d) return std::unexpected(d.error().message());
    write_reply(w, net_dialed_envelope(d->conn_id, d->remote_id_hex, std::nullopt, true,
                                       host->conn_remote_addr_json(d->conn_id)));
    return {};
  }
  const std::uint64_t op_id = *req->op_id;
  auto outcome =
      b.journal().run_once(0, op_id, EffectKind::NetDial, [&]() -> platform::IoResult<void> {
        auto d = host->dial(*addr);
        if (!d) return platform::io_fail(d.error());
        host->dial_op_record(op_id, d->conn_id);
        return {};
      });
  if (!outcome) return std::unexpected("net-dial failed: " + outcome.error().message());
  auto conn_id = host->dial_op_lookup(op_id);
  if (!conn_id) return disabled(DIAL_RESTARTED);
  auto remote = host->conn_remote_id_hex(*conn_id);
  if (!remote) return disabled("dialed connection missing from the conn table");
  write_reply(w,
              net_dialed_envelope(*conn_id, *remote, op_id, *outcome == EffectOutcome::AppliedNow,
                                  host->conn_remote_addr_json(*conn_id)));
  return {};
}

HandlerResult handle_net_dial_loopback(Broker& b, const json::Value&, const ClientWriterRef& w) {
  if (!b.net_host()) return disabled(NET_DISABLED_UNBOUND);
  auto lb = b.net_host()->dial_loopback();
  write_reply(w, net_dialed_envelope(lb.conn_id, lb.remote_id_hex, std::nullopt, true, nullptr));
  return {};
}

HandlerResult handle_pair_join(Broker& b, const json::Value& payload, const ClientWriterRef& w) {
  auto req = decode_request<PairJoinReq>(RequestKind::PairJoin, payload);
  if (!req) return std::unexpected(req.error());
  if (!b.net_host()) return disabled(NET_DISABLED_UNBOUND);
  std::optional<net::EndpointAddr> responder;
  if (req->responder_addr && !req->responder_addr->is_null()) {
    auto a = read_addr(*req->responder_addr);
    if (!a) return std::unexpected("bad pair-join responder_addr: " + a.error());
    responder = std::move(*a);
  }
  auto outcome =
      b.net_host()->pair_join(std::move(req->subnet), std::move(req->code), std::move(responder));
  // A failed join is an answer, not an error of the request.
  write_reply(w, record_envelope("pair-joined", pair_join_reply(outcome)));
  return {};
}

HandlerResult handle_net_stream_open(Broker& b, const json::Value& payload,
                                     const ClientWriterRef& w) {
  auto req = decode_request<NetStreamOpenReq>(RequestKind::NetStreamOpen, payload);
  if (!req) return std::unexpected(req.error());
  const auto& host = b.net_host();
  if (!host) return disabled(NET_DISABLED);
  if (!req->op_id) {
    auto s = host->open_stream(req->conn_id, w);
    if (!s) return std::unexpected(s.error().message());
    write_reply(w, record_envelope("net-stream-opened",
                                   NetStreamOpened{*s, req->conn_id, std::nullopt, true}));
    return {};
  }
  const std::uint64_t op_id = *req->op_id;
  auto outcome =
      b.journal().run_once(0, op_id, EffectKind::NetSend, [&]() -> platform::IoResult<void> {
        auto s = host->open_stream(req->conn_id, w);
        if (!s) return platform::io_fail(s.error());
        host->stream_op_record(op_id, *s);
        return {};
      });
  if (!outcome) return std::unexpected("net-stream-open failed: " + outcome.error().message());
  auto stream_id = host->stream_op_lookup(op_id);
  if (!stream_id) return disabled(OPEN_RESTARTED);
  write_reply(w, record_envelope("net-stream-opened",
                                 NetStreamOpened{*stream_id, req->conn_id, op_id,
                                                 *outcome == EffectOutcome::AppliedNow}));
  return {};
}

HandlerResult handle_net_stream_send(Broker& b, const json::Value& payload,
                                     const ClientWriterRef& w) {
  auto req = decode_request<NetStreamSendReq>(RequestKind::NetStreamSend, payload);
  if (!req) return std::unexpected(req.error());
  auto bytes = proto::decode_b64(req->data_b64);
  if (!bytes) return std::unexpected(bad_base64(RequestKind::NetStreamSend, bytes.error()));
  return handle_net_stream_send_bytes(b, *req, net::SharedBytes(std::move(*bytes)), w);
}

HandlerResult handle_net_stream_send_bytes(Broker& b, const NetStreamSendReq& request,
                                           const net::SharedBytes& bytes,
                                           const ClientWriterRef& w) {
  const NetStreamSendReq* req = &request;
  const auto& host = b.net_host();
  if (!host) return disabled(NET_DISABLED);
  if (!req->op_id) {
    auto r = host->send_stream_shared(req->stream_id, bytes, req->finish);
    if (!r) return std::unexpected(r.error().message());
    return {};
  }
  const std::uint64_t op_id = *req->op_id;
  // A send the bound cut short is resumed by the host under the same op_id: each byte goes once.
  auto outcome = b.journal().run_once(0, op_id, EffectKind::NetSend, [&] {
    return host->send_stream_shared(req->stream_id, bytes, req->finish, op_id);
  });
  if (!outcome) return std::unexpected("net-stream-send failed: " + outcome.error().message());
  write_reply(w, record_envelope("net-sent", NetSent{req->stream_id, op_id,
                                                     *outcome == EffectOutcome::AppliedNow}));
  return {};
}

HandlerResult handle_net_streams(Broker& b, const json::Value&, const ClientWriterRef& w) {
  if (!b.net_host()) return disabled(NET_DISABLED);
  // A listing grows with the table: one asked for by a client that has hung up is not made, so
  // a flood of such requests costs the host no walk of its rows.
  if (platform::serving_client_gone()) return {};
  auto streams = b.net_host()->list_streams();
  if (platform::serving_client_gone()) return {};
  write_reply_or_error(w,
                       record_envelope("net-streams-reply", NetStreamsReply{std::move(streams)}));
  return {};
}

HandlerId handle_net_stream_subscribe(Broker& b, const json::Value& payload,
                                      const ClientWriterRef& w) {
  auto req = decode_request<NetStreamSubscribeReq>(RequestKind::NetStreamSubscribe, payload);
  if (!req) return std::unexpected(req.error());
  if (!b.net_host()) return disabled(NET_DISABLED);
  auto r = b.net_host()->subscribe_stream(req->stream_id, w, req->from_seq);
  if (!r) return std::unexpected(r.error().message());
  return req->stream_id;
}

HandlerResult handle_net_presence_subscribe(Broker& b, const json::Value& payload,
                                            const ClientWriterRef& w) {
  auto req = decode_request<NetPresenceSubscribeReq>(RequestKind::NetPresenceSubscribe, payload);
  if (!req) return std::unexpected(req.error());
  if (!b.net_host()) return disabled(NET_DISABLED);
  auto r = b.net_host()->subscribe_presence(w, req->from_seq);
  if (!r) return std::unexpected(r.error().message());
  return {};
}

void handle_brain_restart(Broker& b, const json::Value&, const ClientWriterRef& w) {
  bool honored = false;
  if (auto flag = b.restart_flag()) {
    flag->store(true, std::memory_order_seq_cst);
    honored = true;
  }
  write_reply(w, record_envelope("brain-restarted", BrainRestarted{honored}));
}

void net_unsubscribe_client(Broker& b, const std::vector<std::uint64_t>& streams, bool presence,
                            const ClientWriterRef& w) {
  if (!b.net_host()) return;
  for (auto id : streams) b.net_host()->unsubscribe_stream(id, w);
  if (presence) b.net_host()->unsubscribe_presence(w);
  b.net_host()->forget_client(w);
}

}  // namespace qor::daemon
