// Reading and writing the JSON form of an endpoint's address, with the checks of the node id and
// of the socket address syntax that a dial relies on.

#include "qor/net/address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace qor::net {
namespace {

// The record as it stands on the wire, before the id is checked.
struct NetAddressWire {
  // Held exactly as received, upper case included; read_net_address lowers it once is_hex_node_id
  // has passed.
  std::string id;
  std::vector<NetTransportAddr> addrs;
};

// Handed to unknown_variant along with a tag that decode does not know, so a new kind needs its
// name here as well as a branch in decode and in encode.
constexpr std::array<std::string_view, 3> TRANSPORT_NAMES{"Relay", "Ip", "Custom"};

// At most five digits get through, so the value stays at or below 99999 and cannot overflow before
// the range check: "65535" passes, "65536" fails on the last line, and "" or "+80" fails earlier.
bool is_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

// Takes both cases of the letters. The cast matters because isxdigit is undefined for a negative
// char.
bool is_hex_node_id(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c));
         });
}

}  // namespace
}  // namespace qor::net

template <>
struct qor::json::Record<qor::net::NetAddressWire> {
  static constexpr auto desc =
      record<qor::net::NetAddressWire>("NetAddress", field("id", &qor::net::NetAddressWire::id),
                                       field("addrs", &qor::net::NetAddressWire::addrs));
};

namespace qor::net {

// A leading bracket selects IPv6, anything else is split at its last colon and read as IPv4.
// "[::1]:80" gives host "::1" and port "80"; the same address without brackets fails, since "::1"
// is no IPv4 address. Host names fail too, because inet_pton takes numeric addresses alone.
bool is_socket_address(std::string_view text) {
  std::string host;
  std::string_view port;
  int family = AF_INET;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The size is tested before the index, so a text that ends at the bracket does not read past
    // its end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return false;
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
    family = AF_INET6;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  if (!is_port(port)) return false;
  // Sixteen bytes hold an IPv6 address, the larger of the two forms; the parsed bytes are dropped
  // and just the verdict is kept.
  std::array<unsigned char, 16> buf{};
  return inet_pton(family, host.c_str(), buf.data()) == 1;
}

// A failure of the record itself is passed on unchanged, and the id is checked before anything is
// moved out of it. Lowering the letters gives each id one spelling, so ids that differ in case
// alone compare equal afterwards.
json::Decoded<NetAddress> read_net_address(const json::Value& v) {
  auto wire = json::from_value<NetAddressWire>(v);
  if (!wire) return std::unexpected(std::move(wire.error()));
  if (!is_hex_node_id(wire->id)) {
    return json::invalid_value("string " + json::quoted_debug(wire->id),
                               "a node id of 64 hexadecimal characters");
  }
  NetAddress out;
  out.id = std::move(wire->id);
  std::transform(out.id.begin(), out.id.end(), out.id.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  out.addrs = std::move(wire->addrs);
  return out;
}

json::Value write_net_address(const NetAddress& addr) {
  return json::to_value(NetAddressWire{addr.id, addr.addrs});
}

}  // namespace qor::net

namespace qor::json {

Decoded<net::NetTransportAddr> Codec<net::NetTransportAddr>::decode(const Value& v) {
  if (!v.is_object()) return invalid_type(v, "enum TransportAddr");
  if (v.size() != 1) return invalid_value("map", "map with a single key");
  auto it = v.begin();
  const std::string& tag = it.key();
  const Value& inner = it.value();
  if (tag == "Relay" || tag == "Ip") {
    auto text = from_value<std::string>(inner);
    if (!text) return std::unexpected(std::move(text.error()));
    if (tag == "Relay") return net::NetTransportAddr(net::RelayAddr{std::move(*text)});
    if (!net::is_socket_address(*text))
      return invalid_value("string " + quoted_debug(*text), "a socket address");
    return net::NetTransportAddr(net::IpAddr{std::move(*text)});
  }
  if (tag == "Custom") {
    auto custom = from_value<net::CustomAddr>(inner);
    if (!custom) return std::unexpected(std::move(custom.error()));
    return net::NetTransportAddr(std::move(*custom));
  }
  return unknown_variant(tag, net::TRANSPORT_NAMES);
}

// Writes the one-key object that decode reads. The last branch relies on CustomAddr being the sole
// alternative left: std::get throws for any other.
Value Codec<net::NetTransportAddr>::encode(const net::NetTransportAddr& a) {
  Value o = Value::object();
  if (const auto* r = std::get_if<net::RelayAddr>(&a)) {
    o["Relay"] = r->url;
  } else if (const auto* ip = std::get_if<net::IpAddr>(&a)) {
    o["Ip"] = ip->addr;
  } else {
    o["Custom"] = to_value(std::get<net::CustomAddr>(a));
  }
  return o;
}

}  // namespace qor::json
