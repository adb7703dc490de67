// Input requests: "input" by session id (raw, optionally once under an op_id) and
// "endpoint-input" by endpoint name (through the key translator when one is in service).

#include <fmt/format.h>

#include "qor/daemon/broker/broker.hpp"
#include "qor/daemon/broker/effect.hpp"
#include "qor/platform/diag.hpp"
#include "qor/proto/base64.hpp"

namespace qor::daemon {

namespace {

struct InputTarget {
  std::shared_ptr<InputInjector> injector;
  std::shared_ptr<KeyTranslator> translator;
};

std::string bytes_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

HandlerResult handle_input(Broker& b, const json::Value& payload, const ClientWriterRef& w) {
  auto req = decode_payload<InputReq>(payload);
  if (!req) return std::unexpected(bad_payload(RequestKind::Input, req.error()));
  auto bytes = proto::decode_b64(req->data_b64);
  if (!bytes) return std::unexpected(bad_base64(RequestKind::Input, bytes.error()));
  return handle_input_bytes(b, *req, bytes_text(*bytes), w);
}

HandlerResult handle_input_bytes(Broker& b, const InputReq& req, std::string data,
                                 const ClientWriterRef& w) {
  InputTarget target;
  {
    std::lock_guard lock(b.sessions().mutex);
    auto it = b.sessions().rows.find(req.session_id);
    if (it == b.sessions().rows.end() || it->second->state->ended())
      return std::unexpected(no_such_session(req.session_id));
    target = {it->second->injector, it->second->translator};
  }
  // The translator hears of every "input", also one whose op_id was applied before.
  send_input_notice(target.translator.get());
  if (!req.op_id) {
    // A refused chunk is dropped; the injector has marked the backpressure.
    (void)deliver_input(target.translator.get(), *target.injector, std::move(data));
    return {};
  }
  // Bytes the queue refuses are not applied: the key stays open for a retry.
  auto outcome = b.journal().run_once(
      req.session_id, *req.op_id, EffectKind::Pty, [&]() -> platform::IoResult<void> {
        auto pushed = deliver_input(target.translator.get(), *target.injector, data);
        if (pushed) return {};
        return platform::io_fail(platform::IoError::make(
            pushed.error() == PushRefusal::Full ? platform::IoKind::WouldBlock
                                                : platform::IoKind::BrokenPipe,
            std::string(push_refusal_text(pushed.error()))));
      });
  if (!outcome)
    return std::unexpected(fmt::format("{}{}", INPUT_ENQUEUE_FAILED, outcome.error().message()));
  if (req.ack)
    write_reply(w, applied_event_envelope(req.session_id, *req.op_id,
                                          *outcome == EffectOutcome::AppliedNow));
  return {};
}

HandlerResult handle_endpoint_input(Broker& b, const json::Value& payload,
                                    const ClientWriterRef& w) {
  auto req = decode_payload<EndpointInputReq>(payload);
  if (!req) return std::unexpected(bad_payload(RequestKind::EndpointInput, req.error()));
  auto bytes = proto::decode_b64(req->data_b64);
  if (!bytes) return std::unexpected(bad_base64(RequestKind::EndpointInput, bytes.error()));
  std::optional<InputTarget> target;
  {
    std::lock_guard lock(b.sessions().mutex);
    for (const auto& [id, entry] : b.sessions().rows) {
      // A session whose program has ended is passed over for a live one of the same name.
      if (entry->endpoint == req->endpoint && !entry->state->ended()) {
        target = InputTarget{entry->injector, entry->translator};
        break;
      }
    }
  }
  if (!target) {
    write_reply(w, endpoint_injected_envelope(req->endpoint, false));
    return {};
  }
  const auto count = bytes->size();
  auto delivery =
      deliver_endpoint_input(target->translator.get(), *target->injector, bytes_text(*bytes));
  platform::diag_line(
      "ENDPOINT_INJECT:",
      delivery.path == EndpointPath::Translated
          ? fmt::format("{} ({} bytes \u2192 translation binary)", req->endpoint, count)
          : fmt::format("{} ({} bytes, idle-direct \u2014 activity not yet gated)", req->endpoint,
                        count));
  // A raw delivery that the queue refused is not delivered.
  const bool delivered = delivery.delivered();
  write_reply(w, endpoint_injected_envelope(req->endpoint, delivered));
  return {};
}

}  // namespace qor::daemon
