// Broker payloads from a peer: every record either decodes or fails with a message; a record
// that decodes is written back and reads as the same text; every reply and event kind goes
// through the client's reader, numbering included, without a crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qor/daemon/ipc/msg.hpp"
#include "qor/daemon/ipc/msg_sequence.hpp"
#include "qor/net/address.hpp"

namespace {

template <class R>
void round_trip(const qor::json::Value& payload) {
  auto r = qor::daemon::decode_payload<R>(payload);
  if (!r) {
    if (r.error().empty()) std::abort();
    return;
  }
  auto text = qor::json::to_text(*r);
  auto again = qor::daemon::decode_payload<R>(qor::json::parse(text).value().value);
  if (!again || qor::json::to_text(*again) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = qor::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  const auto& payload = parsed->value;
  using namespace qor::daemon;
  round_trip<SpawnReq>(payload);
  round_trip<KillReq>(payload);
  round_trip<ResizeReq>(payload);
  round_trip<EndpointInputReq>(payload);
  round_trip<SubscribeReq>(payload);
  round_trip<UnsubscribeReq>(payload);
  round_trip<InputReq>(payload);
  round_trip<NetDialReq>(payload);
  round_trip<PairJoinReq>(payload);
  round_trip<NetStreamOpenReq>(payload);
  round_trip<NetStreamSendReq>(payload);
  round_trip<NetStreamSubscribeReq>(payload);
  round_trip<NetPresenceSubscribeReq>(payload);
  round_trip<SubscribedReply>(payload);
  round_trip<SessionsReply>(payload);
  round_trip<NetStreamsReply>(payload);
  round_trip<qor::net::NetAddress>(payload);

  SequenceChecker seqs;
  for (const auto& k : EVENT_KINDS) {
    // Twice, so the second read meets a count the first one set.
    for (int i = 0; i < 2; ++i)
      (void)read_broker_event(Envelope::make(std::string(k.name), payload), seqs);
  }
  return 0;
}
