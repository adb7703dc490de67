// The JSON form of the tunnel pipe's pair of stream ids.

#include "qor/daemon/ipc/tunnel_msg.hpp"

namespace qor::json {

// Type is checked before length and the elements are decoded in order, so the first bad one
// decides the error and a half-filled pair never leaves.
Decoded<std::array<std::uint64_t, 2>> Codec<std::array<std::uint64_t, 2>>::decode(const Value& v) {
  if (!v.is_array()) return invalid_type(v, "an array of length 2");
  if (v.size() != 2) return invalid_length(v.size(), "an array of length 2");
  std::array<std::uint64_t, 2> out{};
  for (std::size_t i = 0; i < 2; ++i) {
    auto x = Codec<std::uint64_t>::decode(v[i]);
    if (!x) return std::unexpected(std::move(x.error()));
    out[i] = *x;
  }
  return out;
}

// Pushes in index order, because decode reads the ids back by position.
Value Codec<std::array<std::uint64_t, 2>>::encode(const std::array<std::uint64_t, 2>& a) {
  Value arr = Value::array();
  arr.push_back(a[0]);
  arr.push_back(a[1]);
  return arr;
}

}  // namespace qor::json
