// The broker's network requests. Each decodes its payload first, so a bad request is told so
// whatever the broker was bound with; without a network host the requests that need one answer
// the "net disabled" texts.

#include <fmt/format.h>

#include "qor/daemon/broker.hpp"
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

// Requests that reach a bound network host are served by the network host's own code; until it
// is linked into this broker, a host in the slot answers this.
// NETHOST SEAM: replaced by the host-backed branches.
std::unexpected<std::string> host_not_linked(RequestKind kind) {
  return std::unexpected(
      fmt::format("{} is not served: the network host is not linked", request_kind_name(kind)));
}

}  // namespace

void handle_net_status(Broker& b, const json::Value&, const ClientWriterRef& w) {
  NetStatusReply reply;  // enabled false, no node id, addr null, no connections
  (void)b;               // NETHOST SEAM: with a host, read node id, address and count from it.
  write_reply(w, record_envelope("net-status-reply", reply));
}

HandlerResult handle_net_dial(Broker& b, const json::Value& payload, const ClientWriterRef&) {
  auto req = decode_request<NetDialReq>(RequestKind::NetDial, payload);
  if (!req) return std::unexpected(req.error());
  if (!b.net_host()) return disabled(NET_DISABLED_UNBOUND);
  return host_not_linked(RequestKind::NetDial);
}

HandlerResult handle_net_dial_loopback(Broker& b, const json::Value&, const ClientWriterRef&) {
  if (!b.net_host()) return disabled(NET_DISABLED_UNBOUND);
  return host_not_linked(RequestKind::NetDialLoopback);
}

HandlerResult handle_pair_join(Broker& b, const json::Value& payload, const ClientWriterRef&) {
  auto req = decode_request<PairJoinReq>(RequestKind::PairJoin, payload);
  if (!req) return std::unexpected(req.error());
  if (!b.net_host()) return disabled(NET_DISABLED_UNBOUND);
  return host_not_linked(RequestKind::PairJoin);
}

HandlerResult handle_net_stream_open(Broker& b, const json::Value& payload,
                                     const ClientWriterRef&) {
  auto req = decode_request<NetStreamOpenReq>(RequestKind::NetStreamOpen, payload);
  if (!req) return std::unexpected(req.error());
  if (!b.net_host()) return disabled(NET_DISABLED);
  return host_not_linked(RequestKind::NetStreamOpen);
}

HandlerResult handle_net_stream_send(Broker& b, const json::Value& payload,
                                     const ClientWriterRef&) {
  auto req = decode_request<NetStreamSendReq>(RequestKind::NetStreamSend, payload);
  if (!req) return std::unexpected(req.error());
  auto bytes = proto::decode_b64(req->data_b64);
  if (!bytes) return std::unexpected(bad_base64(RequestKind::NetStreamSend, bytes.error()));
  if (!b.net_host()) return disabled(NET_DISABLED);
  return host_not_linked(RequestKind::NetStreamSend);
}

HandlerResult handle_net_streams(Broker& b, const json::Value&, const ClientWriterRef&) {
  if (!b.net_host()) return disabled(NET_DISABLED);
  return host_not_linked(RequestKind::NetStreams);
}

HandlerId handle_net_stream_subscribe(Broker& b, const json::Value& payload,
                                      const ClientWriterRef&) {
  auto req = decode_request<NetStreamSubscribeReq>(RequestKind::NetStreamSubscribe, payload);
  if (!req) return std::unexpected(req.error());
  if (!b.net_host()) return disabled(NET_DISABLED);
  return host_not_linked(RequestKind::NetStreamSubscribe);
}

HandlerResult handle_net_presence_subscribe(Broker& b, const json::Value& payload,
                                            const ClientWriterRef&) {
  auto req = decode_request<NetPresenceSubscribeReq>(RequestKind::NetPresenceSubscribe, payload);
  if (!req) return std::unexpected(req.error());
  if (!b.net_host()) return disabled(NET_DISABLED);
  return host_not_linked(RequestKind::NetPresenceSubscribe);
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
  // NETHOST SEAM: NetHost::unsubscribe_stream(id, w) for each stream, and
  // NetHost::unsubscribe_presence(w) when `presence`, each clearing only this writer's own.
  (void)streams;
  (void)presence;
  (void)w;
}

}  // namespace qor::daemon
