// The names of the attach intents, as subscription requests carry them.

#include "qor/net/attach.hpp"

namespace qor::net {

std::string_view attach_intent_name(AttachIntent intent) {
  return json::enum_spelling(intent);
}

}  // namespace qor::net
