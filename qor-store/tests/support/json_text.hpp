#pragma once
// JSON values written as text in the store's tests.

#include "qor/proto/json.hpp"

namespace qor::store::test {

inline json::Value v(const char* text) {
  return json::parse(text).value().value;
}

}  // namespace qor::store::test
