/*
 * Checks the JSON form of a network address in both directions, along with the rules for socket
 * address text. Expected output and error messages are compared as exact strings, so a change of
 * key order or wording fails here. The refusal cases go through the same parse helper as the
 * accepted ones, so they exercise the address reader and not the JSON parser.
 */
#include "qor/net/address.hpp"

#include <gtest/gtest.h>

namespace qor::net {
namespace {

// The text must be well-formed JSON, since the parse result is unwrapped without a check.
json::Value v(const std::string& text) {
  return json::parse(text).value().value;
}

// Lower case matters: the reader folds ids to lower case, so an upper-case id would not compare
// equal after a round trip.
const std::string ID(64, 'a');

TEST(NetAddress, every_transport_round_trips_as_nested_json) {
  NetAddress a{ID,
               {RelayAddr{"https://relay.example/"}, IpAddr{"127.0.0.1:4433"}, IpAddr{"[::1]:9"},
                CustomAddr{json::Value(7), v(R"([1,2])")}}};
  auto text = json::dump(write_net_address(a));
  EXPECT_EQ(text, R"({"id":")" + ID +
                      R"(","addrs":[{"Relay":"https://relay.example/"},{"Ip":"127.0.0.1:4433"},)"
                      R"({"Ip":"[::1]:9"},{"Custom":{"id":7,"data":[1,2]}}]})");
  auto back = read_net_address(v(text));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, a);
}

TEST(NetAddress, upper_case_id_is_read_in_lower_case) {
  auto r = read_net_address(v(R"({"id":")" + std::string(64, 'A') + R"(","addrs":[]})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->id, ID);
}

TEST(NetAddress, refusals_carry_the_readers_message) {
  const std::string id = R"("id":")" + ID + R"(")";
  // Each text breaks one rule where it can. "abc" fails on length, while 63 times "a" plus "g" has
  // the right length and fails on its last character. "{}" lacks both fields, and `id` is the one
  // reported.
  const std::pair<std::string, std::string> cases[] = {
      {"null", "invalid type: null, expected struct NetAddress"},
      {R"("addr")", "invalid type: string \"addr\", expected struct NetAddress"},
      {"{}", "missing field `id`"},
      {"{" + id + "}", "missing field `addrs`"},
      {R"({"id":"abc","addrs":[]})",
       "invalid value: string \"abc\", expected a node id of 64 hexadecimal characters"},
      {R"({"id":")" + std::string(63, 'a') + R"(g","addrs":[]})",
       "invalid value: string \"" + std::string(63, 'a') +
           "g\", expected a node id of 64 hexadecimal characters"},
      {"{" + id + R"(,"addrs":null})", "invalid type: null, expected a sequence"},
      {"{" + id + R"(,"addrs":["Ip"]})",
       "invalid type: string \"Ip\", expected enum TransportAddr"},
      {"{" + id + R"(,"addrs":[{"Tcp":"1.2.3.4:5"}]})",
       "unknown variant `Tcp`, expected one of `Relay`, `Ip`, `Custom`"},
      {"{" + id + R"(,"addrs":[{"Ip":"1.2.3.4:5","Relay":"x"}]})",
       "invalid value: map, expected map with a single key"},
      {"{" + id + R"(,"addrs":[{"Ip":"1.2.3.4"}]})",
       "invalid value: string \"1.2.3.4\", expected a socket address"},
      {"{" + id + R"(,"addrs":[{"Ip":5}]})", "invalid type: integer `5`, expected a string"},
      {"{" + id + R"(,"addrs":[{"Custom":{"id":1}}]})", "missing field `data`"},
  };
  for (const auto& [text, err] : cases) {
    // An accepted text ends the test, because there is no error to read; a wrong message lets the
    // remaining cases run.
    auto r = read_net_address(v(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), err) << text;
  }
}

TEST(NetAddress, socket_address_syntax) {
  // Ports run from 0 to 65535, so 65536 is refused, as are an empty port and a sign. IPv6 needs
  // brackets and IPv4 must not have them; host names are not resolved.
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:0", true},   {"10.1.2.3:65535", true},  {"[::1]:443", true},
      {"[fe80::1]:1", true},   {"10.1.2.3:65536", false}, {"::1:443", false},
      {"[::1]", false},        {"[::1]443", false},       {"localhost:80", false},
      {"1.2.3.4:", false},     {"1.2.3.4:+1", false},     {"", false},
      {"256.1.1.1:80", false}, {"[1.2.3.4]:80", false},
  };
  for (auto [text, ok] : cases) EXPECT_EQ(is_socket_address(text), ok) << text;
}

}  // namespace
}  // namespace qor::net
