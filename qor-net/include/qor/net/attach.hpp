#pragma once
// How a client asks to attach to a terminal session: watch it, control it unless someone else
// does, or take control in any case. Carried by every subscription request.

#include <array>
#include <string_view>
#include <utility>

#include "qor/proto/record.hpp"

namespace qor::net {

enum class AttachIntent { Viewer, Control, Take };

// "viewer", "control" or "take".
std::string_view attach_intent_name(AttachIntent intent);

}  // namespace qor::net

// Written as its spelling; read from the spelling (case-sensitive) or from a one-key object
// whose value is null, so both forms that peers send are understood.
template <>
struct qor::json::Enum<qor::net::AttachIntent> {
  static constexpr std::string_view name = "AttachIntent";
  static constexpr std::array<std::pair<std::string_view, qor::net::AttachIntent>, 3> values{{
      {"viewer", qor::net::AttachIntent::Viewer},
      {"control", qor::net::AttachIntent::Control},
      {"take", qor::net::AttachIntent::Take},
  }};
};
