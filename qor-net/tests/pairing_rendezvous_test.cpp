#include "qor/net/pairing/rendezvous.hpp"

#include <gtest/gtest.h>

#include <set>

namespace qor::net::pairing {
namespace {

TEST(Rendezvous, EveryNodeDerivesTheSameMeetIdAndNothingElseDoes) {
  EXPECT_EQ(rendezvous_secret("lab", 100), rendezvous_secret("lab", 100));
  EXPECT_EQ(meet_endpoint_id("lab", 100),
            endpoint_id_of(rendezvous_key(rendezvous_secret("lab", 100))));
  std::set<EndpointId> ids = {meet_endpoint_id("lab", 100), meet_endpoint_id("lab", 101),
                              meet_endpoint_id("lab2", 100), meet_endpoint_id("Lab", 100),
                              meet_endpoint_id("", 100)};
  EXPECT_EQ(ids.size(), 5u);
  // The name's length is part of the input, so a name cannot borrow bytes of the step.
  EXPECT_NE(rendezvous_secret("a", 0), rendezvous_secret(std::string("a\0", 2), 0));
  // The key is derived from the secret, not the secret itself.
  EXPECT_NE(rendezvous_key(rendezvous_secret("lab", 1)), rendezvous_secret("lab", 1));
}

TEST(Rendezvous, TheWindowHoldsThePreviousCurrentAndNextStep) {
  auto w = rendezvous_window("lab", 50);
  EXPECT_EQ(w[0], rendezvous_secret("lab", 49));
  EXPECT_EQ(w[1], rendezvous_secret("lab", 50));
  EXPECT_EQ(w[2], rendezvous_secret("lab", 51));
  auto zero = rendezvous_window("lab", 0);
  EXPECT_EQ(zero[0], rendezvous_secret("lab", 0));
  EXPECT_EQ(zero[1], rendezvous_secret("lab", 0));
  EXPECT_EQ(zero[2], rendezvous_secret("lab", 1));
}

}  // namespace
}  // namespace qor::net::pairing
