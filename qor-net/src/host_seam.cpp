// The operator text of a failed join, as the network host reports it.

#include "qor/net/host_seam.hpp"

#include <fmt/format.h>

namespace qor::net {

// Turns the kind of failure held in a join error into one line of text by visiting it with one
// overload per kind; a new kind needs its own overload here.
std::string PairJoinError::message() const {
  struct Text {
    std::string operator()(const NoSeedHolder& e) const {
      return fmt::format("no seed-holder found: {}", e.reason);
    }
    std::string operator()(const WrongCode& e) const {
      // A text in `malformed` replaces the general wrong-code message.
      if (!e.malformed.empty()) return e.malformed;
      return "pairing confirmation failed (wrong code?)";
    }
    std::string operator()(const Refused& e) const {
      // Every refusal kind other than Busy is reported as rate limiting, with its
      // retry_after_secs, so a new kind needs its own branch.
      if (e.refusal.kind == pairing::PairingRefusal::Kind::Busy) {
        return "responder busy with another ceremony";
      }
      return fmt::format("rate-limited \u2014 retry in {}s", e.refusal.retry_after_secs);
    }
    std::string operator()(const UnknownSubnet& e) const {
      return fmt::format("responder holds no subnet '{}'", e.subnet);
    }
    std::string operator()(const ClockSkew&) const {
      return "TOTP step rejected \u2014 check this machine's clock";
    }
    std::string operator()(const Other& e) const { return e.text; }
  };
  return std::visit(Text{}, value);
}

}  // namespace qor::net
