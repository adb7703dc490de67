// Endpoints on loopback inside one process: binding, authentication, protocols, streams, close.

#include "qor/net/endpoint.hpp"

#include <gtest/gtest.h>

#include "qor/net/runtime.hpp"

namespace qor::net {
namespace {

SecretKey key(std::uint8_t seed) {
  SecretKey k{};
  k.fill(seed);
  return k;
}

TEST(EndpointBind, LoopbackModeBindsBothFamiliesOnChosenPorts) {
  Runtime rt;
  auto ep = rt.block_on(
      bind_endpoint(BindOptions{key(1), {std::string(ALPN_NET)}, {}, true, 1, 12345, nullptr}));
  ASSERT_TRUE(ep) << ep.error().message();
  auto addrs = (*ep)->bound_addrs();
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_TRUE(addrs[0].starts_with("127.0.0.1:"));
  EXPECT_TRUE(addrs[1].starts_with("[::1]:"));
  EXPECT_FALSE(addrs[0].ends_with(":12345"));
  EXPECT_EQ((*ep)->id_hex(), id_to_hex(endpoint_id_of(key(1))));
  (*ep)->close();
}

}  // namespace
}  // namespace qor::net
