// Input requests: "input" by session id (raw, optionally once under an op_id) and
// "endpoint-input" by endpoint name (through the key translator when one is in service).

#include <fmt/format.h>

#include "qor/daemon/broker.hpp"
#include "qor/platform/diag.hpp"
#include "qor/proto/base64.hpp"
#if __has_include("qor/daemon/effect.hpp")
#include "qor/daemon/effect.hpp"
// Set only when the effect header exists; the run-once path for an op_id in handle_input is
// compiled under it.
#define QOR_HAVE_EFFECT 1
#endif

namespace qor::daemon {

namespace {

// Holds shared ownership of both objects, so they outlive the sessions lock and delivery still
// works if the row is erased meanwhile.
struct InputTarget {
  std::shared_ptr<InputInjector> injector;
  std::shared_ptr<KeyTranslator> translator;
};

// Takes the length from the iterators, so zero bytes inside the input are kept.
std::string bytes_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

HandlerResult handle_input(Broker& b, const json::Value& payload, const ClientWriterRef& w) {
  auto req = decode_payload<InputReq>(payload);
  if (!req) return std::unexpected(bad_payload(RequestKind::Input, req.error()));
  // Decoded before the session lookup, so malformed base64 is reported even when the session id is
  // unknown too.
  auto bytes = proto::decode_b64(req->data_b64);
  if (!bytes) return std::unexpected(bad_base64(RequestKind::Input, bytes.error()));
  InputTarget target;
  {
    // Held only for the lookup and the pointer copies; delivery and the journal run after it is
    // released.
    std::lock_guard lock(b.sessions().mutex);
    auto it = b.sessions().rows.find(req->session_id);
    if (it == b.sessions().rows.end()) return std::unexpected(no_such_session(req->session_id));
    target = {it->second->injector, it->second->translator};
  }
  auto data = bytes_text(*bytes);
  // Without an op_id the delivery result is dropped, so the client gets no error when the input is
  // refused.
  if (!req->op_id) {
    (void)deliver_raw_input(target.translator.get(), *target.injector, std::move(data));
    return {};
  }
#ifdef QOR_HAVE_EFFECT
  // A refused delivery becomes a WouldBlock error inside the callback and comes back to the client
  // behind the INPUT_ENQUEUE_FAILED prefix.
  auto outcome = b.journal().run_once(
      req->session_id, *req->op_id, EffectKind::Pty, [&]() -> platform::IoResult<void> {
        if (deliver_raw_input(target.translator.get(), *target.injector, data)) return {};
        return platform::io_fail(
            platform::IoError::make(platform::IoKind::WouldBlock, "input queue full"));
      });
  if (!outcome)
    return std::unexpected(fmt::format("{}{}", INPUT_ENQUEUE_FAILED, outcome.error().message()));
  // The ack is opt-in, and its flag is true only for AppliedNow; any other successful outcome is
  // acked with false.
  if (req->ack)
    write_reply(w, applied_event_envelope(req->session_id, *req->op_id,
                                          *outcome == EffectOutcome::AppliedNow));
#else
  (void)w;
#endif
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
    // Endpoint names are matched by a linear scan, and the first match in the map's order wins if
    // several sessions share one.
    for (const auto& [id, entry] : b.sessions().rows) {
      if (entry->endpoint == req->endpoint) {
        target = InputTarget{entry->injector, entry->translator};
        break;
      }
    }
  }
  // An unknown endpoint is not an error here: the client gets the same injected=false reply as for
  // a failed delivery.
  if (!target) {
    write_reply(w, endpoint_injected_envelope(req->endpoint, false));
    return {};
  }
  const bool delivered =
      deliver_endpoint_input(target->translator.get(), *target->injector, bytes_text(*bytes))
          .delivered();
  write_reply(w, endpoint_injected_envelope(req->endpoint, delivered));
  return {};
}

}  // namespace qor::daemon
