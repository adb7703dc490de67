// Endpoint ids, addresses and their JSON form, kept apart from the transport so that callers
// reading or writing addresses need none of it.

#include <sodium.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "qor/net/address.hpp"
#include "qor/net/endpoint.hpp"

namespace qor::net {

// Turns endpoint ids and addresses into the forms they travel in and back. A secret key, used as
// an Ed25519 seed, yields the public key that serves as the id, and ids are written as 64 hex
// digits. Incoming JSON goes through read_net_address into a NetAddress and then through
// to_endpoint_addr, which checks and deduplicates it; outgoing addresses take from_endpoint_addr
// and write_net_address. The rest words endpoint errors and close reasons and hands out a default
// transport configuration.
EndpointId endpoint_id_of(const SecretKey& secret) {
  EndpointId pk{};
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk.data(), sk, secret.data());
  // The expanded key contains the seed, so it is wiped before the stack frame goes; unlike a plain
  // memset, this call is not optimised away.
  sodium_memzero(sk, sizeof sk);
  return pk;
}

std::string id_to_hex(const EndpointId& id) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (auto b : id) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Takes both letter cases while id_to_hex writes lower case, so text that goes through both may
// come back changed. The length check comes first because the loop reads up to index 63.
std::optional<EndpointId> id_from_hex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  EndpointId id{};
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = val(hex[2 * i]);
    int lo = val(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // High digit first: "1f" gives 1 * 16 + 15 = 31.
    id[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return id;
}

// Keeps the first of equal addresses and the order of insertion. Each call scans the whole list,
// which is why to_endpoint_addr removes duplicates another way.
void EndpointAddr::add(TransportAddr a) {
  if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(std::move(a));
}

EndpointAddr EndpointAddr::ip(const EndpointId& id, std::vector<std::string> socket_addrs) {
  EndpointAddr out{id, {}};
  for (auto& s : socket_addrs) out.add(TransportAddr{TransportAddr::Kind::Ip, std::move(s), 0, {}});
  return out;
}

namespace {
// An address as one ordered key, for the set of those already taken.
auto addr_key(const TransportAddr& a) {
  // The tuple holds references, so the key is valid only while the address lives and stays
  // unmoved.
  return std::tie(a.kind, a.text, a.custom_id, a.custom_data);
}
struct AddrLess {
  bool operator()(const TransportAddr* x, const TransportAddr* y) const {
    return addr_key(*x) < addr_key(*y);
  }
};
}  // namespace

// Stops at the first malformed entry and returns its error text, never a partial address.
std::expected<EndpointAddr, std::string> to_endpoint_addr(const NetAddress& addr) {
  auto id = id_from_hex(addr.id);
  if (!id) return std::unexpected("invalid endpoint id: expected 64 hexadecimal characters");
  EndpointAddr out{*id, {}};
  out.addrs.reserve(addr.addrs.size());
  // Duplicates are dropped through a sort of the list's places: a list of any length costs no
  // more than that sort (a scan of the list per address took half a minute for 100,000).
  std::vector<TransportAddr> all;
  all.reserve(addr.addrs.size());
  for (const auto& t : addr.addrs) {
    TransportAddr a;
    if (const auto* r = std::get_if<RelayAddr>(&t)) {
      a.kind = TransportAddr::Kind::Relay;
      a.text = r->url;
    } else if (const auto* ip = std::get_if<IpAddr>(&t)) {
      a.kind = TransportAddr::Kind::Ip;
      a.text = ip->addr;
    } else {
      const auto& c = std::get<CustomAddr>(t);
      if (!c.id.is_number_unsigned()) {
        return std::unexpected("invalid type: " + json::unexpected_text(c.id) + ", expected u64");
      }
      if (!c.data.is_array()) {
        return std::unexpected("invalid type: " + json::unexpected_text(c.data) +
                               ", expected a sequence");
      }
      a.kind = TransportAddr::Kind::Custom;
      a.custom_id = c.id.get<std::uint64_t>();
      for (const auto& b : c.data) {
        // The type test must come first, since get relies on it; 255 passes and 256 is refused, so
        // the cast below loses nothing.
        if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) {
          return std::unexpected("invalid value: " + json::unexpected_text(b) + ", expected u8");
        }
        a.custom_data.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
      }
    }
    all.push_back(std::move(a));
  }
  // Each address moves once into the result, the first of its equals in the order given.
  std::vector<std::size_t> order(all.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Stability keeps equal addresses in ascending position, so each run starts with its earliest.
  // For B, A, B the order becomes 1, 0, 2, places 1 and 0 are marked first, and the result is B,
  // A.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return AddrLess{}(&all[x], &all[y]); });
  std::vector<bool> first(all.size(), false);
  for (std::size_t i = 0; i < order.size(); ++i)
    first[order[i]] = i == 0 || AddrLess{}(&all[order[i - 1]], &all[order[i]]);
  // Moves start only after all marks are set, because the comparisons above still read the
  // addresses.
  for (std::size_t i = 0; i < all.size(); ++i)
    if (first[i]) out.addrs.push_back(std::move(all[i]));
  return out;
}

NetAddress from_endpoint_addr(const EndpointAddr& addr) {
  NetAddress out{id_to_hex(addr.id), {}};
  for (const auto& a : addr.addrs) {
    switch (a.kind) {
      case TransportAddr::Kind::Ip:
        out.addrs.emplace_back(IpAddr{a.text});
        break;
      case TransportAddr::Kind::Relay:
        out.addrs.emplace_back(RelayAddr{a.text});
        break;
      case TransportAddr::Kind::Custom: {
        // Starts as an array so that empty custom data still meets the array check in
        // to_endpoint_addr.
        json::Value data = json::Value::array();
        for (auto b : a.custom_data) data.push_back(b);
        out.addrs.emplace_back(CustomAddr{json::Value(a.custom_id), std::move(data)});
        break;
      }
    }
  }
  return out;
}

nlohmann::ordered_json endpoint_addr_to_json(const EndpointAddr& addr) {
  return write_net_address(from_endpoint_addr(addr));
}

// The address reader's text, then the conversion's: one source for every address a peer or a
// client hands in.
platform::IoResult<EndpointAddr> endpoint_addr_from_json(const nlohmann::json& v) {
  auto read = read_net_address(json::Value(v));
  if (!read) return platform::io_fail(platform::IoError::invalid_data(read.error()));
  auto conv = to_endpoint_addr(*read);
  if (!conv) return platform::io_fail(platform::IoError::invalid_data(conv.error()));
  return std::move(*conv);
}

std::string EndpointError::message() const {
  return (kind_ == Kind::Bind ? "endpoint bind failed: " : "connect failed: ") + inner_.message();
}

std::string CloseInfo::message() const {
  switch (cause) {
    case Cause::LocallyClosed:
      return reason.empty() ? "connection closed locally" : "connection closed locally: " + reason;
    case Cause::PeerApplication:
      return fmt::format("closed by peer: code {}{}", code, reason.empty() ? "" : ": " + reason);
    case Cause::PeerTransport:
      // The transport code is shown in hex, so 10 reads 0xa, whereas the application code above is
      // decimal.
      return fmt::format("closed by peer with transport error {:#x}{}", code,
                         reason.empty() ? "" : ": " + reason);
    case Cause::IdleTimeout:
      return "connection timed out (idle)";
    case Cause::HandshakeTimeout:
      return "handshake timed out";
    case Cause::Error:
      return reason.empty() ? "connection failed" : "connection failed: " + reason;
  }
  // Reached only if cause holds none of the values listed above.
  return "connection closed";
}

std::shared_ptr<const TransportConfig> quic_transport_config() {
  return std::make_shared<const TransportConfig>();
}

}  // namespace qor::net
