#pragma once
// The JSON form of a QUIC endpoint's address: its node id and the transport addresses it can be
// reached on. Replies carry it as a nested JSON value, and dial requests hand it back the same
// way, so the reader checks what a dial will rely on (the id's form, the socket address syntax).

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "qor/proto/record.hpp"

namespace qor::net {

// {"Relay": "https://relay.example/"}: reachable through a relay server.
struct RelayAddr {
  std::string url;
  bool operator==(const RelayAddr&) const = default;
};

// {"Ip": "127.0.0.1:4433"} or {"Ip": "[::1]:4433"}: a direct socket address.
struct IpAddr {
  std::string addr;
  bool operator==(const IpAddr&) const = default;
};

// {"Custom": {"id": ..., "data": ...}}: a transport of another kind, carried through unchanged.
struct CustomAddr {
  json::Value id;
  json::Value data;
  bool operator==(const CustomAddr&) const = default;
};

// One transport address as the JSON form carries it.
using NetTransportAddr = std::variant<RelayAddr, IpAddr, CustomAddr>;

struct NetAddress {
  // The endpoint id: 64 lower-case hexadecimal characters.
  std::string id;
  std::vector<NetTransportAddr> addrs;
  bool operator==(const NetAddress&) const = default;
};

// True for "a.b.c.d:port" and "[v6]:port" with a decimal port of at most 65535.
bool is_socket_address(std::string_view text);

// Reads a NetAddress from its JSON value; the message is the reader's, e.g. "missing field `id`".
json::Decoded<NetAddress> read_net_address(const json::Value& v);
json::Value write_net_address(const NetAddress& addr);

// The one conversion between the JSON form and what a dial takes. A custom transport whose id is
// not an unsigned 64-bit number or whose data is not a list of bytes does not convert.
struct EndpointAddr;
std::expected<EndpointAddr, std::string> to_endpoint_addr(const NetAddress& addr);
NetAddress from_endpoint_addr(const EndpointAddr& addr);

}  // namespace qor::net

template <>
struct qor::json::Record<qor::net::CustomAddr> {
  static constexpr auto desc =
      record<qor::net::CustomAddr>("CustomAddr", field("id", &qor::net::CustomAddr::id),
                                   field("data", &qor::net::CustomAddr::data));
};

template <>
struct qor::json::Codec<qor::net::NetTransportAddr> {
  static Decoded<qor::net::NetTransportAddr> decode(const Value& v);
  static Value encode(const qor::net::NetTransportAddr& a);
};

template <>
struct qor::json::Codec<qor::net::NetAddress> {
  static Decoded<qor::net::NetAddress> decode(const Value& v) {
    return qor::net::read_net_address(v);
  }
  static Value encode(const qor::net::NetAddress& a) { return qor::net::write_net_address(a); }
};
