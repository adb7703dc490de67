// Endpoint ids, addresses and their JSON form, kept apart from the transport so that callers
// reading or writing addresses need none of it.

#include <sodium.h>

#include <algorithm>

#include <fmt/format.h>

#include "qor/net/endpoint.hpp"

namespace qor::net {

EndpointId endpoint_id_of(const SecretKey& secret) {
  EndpointId pk{};
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk.data(), sk, secret.data());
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
    id[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return id;
}

void EndpointAddr::add(TransportAddr a) {
  if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(std::move(a));
}

EndpointAddr EndpointAddr::ip(const EndpointId& id, std::vector<std::string> socket_addrs) {
  EndpointAddr out{id, {}};
  for (auto& s : socket_addrs) out.add(TransportAddr{TransportAddr::Kind::Ip, std::move(s), 0, {}});
  return out;
}

nlohmann::ordered_json endpoint_addr_to_json(const EndpointAddr& addr) {
  nlohmann::ordered_json addrs = nlohmann::ordered_json::array();
  for (auto& a : addr.addrs) {
    nlohmann::ordered_json one = nlohmann::ordered_json::object();
    switch (a.kind) {
      case TransportAddr::Kind::Ip:
        one["Ip"] = a.text;
        break;
      case TransportAddr::Kind::Relay:
        one["Relay"] = a.text;
        break;
      case TransportAddr::Kind::Custom: {
        nlohmann::ordered_json c = nlohmann::ordered_json::object();
        c["id"] = a.custom_id;
        c["data"] = a.custom_data;
        one["Custom"] = std::move(c);
        break;
      }
    }
    addrs.push_back(std::move(one));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id_to_hex(addr.id);
  out["addrs"] = std::move(addrs);
  return out;
}

namespace {
platform::IoResult<EndpointAddr> bad(std::string text) {
  return platform::io_fail(platform::IoError::invalid_data(std::move(text)));
}
std::string type_name(const nlohmann::json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return fmt::format("boolean `{}`", v.get<bool>());
  if (v.is_number_integer()) return fmt::format("integer `{}`", v.dump());
  if (v.is_number_float()) return fmt::format("floating point `{}`", v.dump());
  if (v.is_string()) return fmt::format("string {}", v.dump());
  if (v.is_array()) return "a sequence";
  return "a map";
}
}  // namespace

platform::IoResult<EndpointAddr> endpoint_addr_from_json(const nlohmann::json& v) {
  if (!v.is_object())
    return bad("invalid type: " + type_name(v) + ", expected struct EndpointAddr");
  if (!v.contains("id")) return bad("missing field `id`");
  if (!v.contains("addrs")) return bad("missing field `addrs`");
  const auto& jid = v["id"];
  if (!jid.is_string()) return bad("invalid type: " + type_name(jid) + ", expected an endpoint id");
  auto id = id_from_hex(jid.get<std::string>());
  if (!id) return bad("invalid endpoint id: expected 64 hexadecimal characters");
  const auto& ja = v["addrs"];
  if (!ja.is_array()) return bad("invalid type: " + type_name(ja) + ", expected a sequence");
  EndpointAddr out{*id, {}};
  for (const auto& e : ja) {
    if (!e.is_object() || e.size() != 1) {
      return bad("invalid type: " + type_name(e) + ", expected enum TransportAddr");
    }
    auto first = e.begin();
    const std::string key = first.key();
    const nlohmann::json& val = first.value();
    TransportAddr a;
    if (key == "Ip" || key == "Relay") {
      if (!val.is_string()) return bad("invalid type: " + type_name(val) + ", expected a string");
      a.kind = key == "Ip" ? TransportAddr::Kind::Ip : TransportAddr::Kind::Relay;
      a.text = val.get<std::string>();
    } else if (key == "Custom") {
      if (!val.is_object())
        return bad("invalid type: " + type_name(val) + ", expected struct CustomAddr");
      if (!val.contains("id")) return bad("missing field `id`");
      if (!val.contains("data")) return bad("missing field `data`");
      if (!val["id"].is_number_unsigned())
        return bad("invalid type: " + type_name(val["id"]) + ", expected u64");
      if (!val["data"].is_array())
        return bad("invalid type: " + type_name(val["data"]) + ", expected a sequence");
      a.kind = TransportAddr::Kind::Custom;
      a.custom_id = val["id"].get<std::uint64_t>();
      for (const auto& b : val["data"]) {
        if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) {
          return bad("invalid value: " + type_name(b) + ", expected u8");
        }
        a.custom_data.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
      }
    } else {
      return bad(fmt::format("unknown variant `{}`, expected one of `Relay`, `Ip`, `Custom`", key));
    }
    out.add(std::move(a));
  }
  return out;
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
      return fmt::format("closed by peer with transport error {:#x}{}", code,
                         reason.empty() ? "" : ": " + reason);
    case Cause::IdleTimeout:
      return "connection timed out (idle)";
    case Cause::HandshakeTimeout:
      return "handshake timed out";
    case Cause::Error:
      return reason.empty() ? "connection failed" : "connection failed: " + reason;
  }
  return "connection closed";
}

std::shared_ptr<const TransportConfig> quic_transport_config() {
  return std::make_shared<const TransportConfig>();
}

}  // namespace qor::net
