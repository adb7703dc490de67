// Return tokens at the network host: which tokens pending connections use now (one connection at
// a time each), and the check of a token's key once the handshake shows the peer's.

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "qor/net/endpoint.hpp"

namespace qor::daemon::nethost_detail {

// Why a connection that came with a token handed to another key loses its place.
inline constexpr std::string_view RETURN_TOKEN_REFUSED =
    "return token refused: it was handed to another key";

// The tokens in use by connections not yet admitted. A token copied (or seen on the path and
// replayed) while its member's connection is pending counts as none for the copy.
class ReturnClaims : public std::enable_shared_from_this<ReturnClaims> {
 public:
  // One connection's use of a token, given back when dropped.
  class Claim {
   public:
    Claim(std::shared_ptr<ReturnClaims> owner, net::ReturnPass pass)
        : owner_(std::move(owner)), pass_(pass) {}
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() { owner_->release(pass_.serial); }
    // Whether the peer the handshake showed is the one the token was handed to.
    bool matches(const net::EndpointId& peer) const { return peer == pass_.key; }

   private:
    std::shared_ptr<ReturnClaims> owner_;
    net::ReturnPass pass_;
  };
  // The use of `pass`'s token by one pending connection; none without a pass or while another
  // connection uses that token.
  std::shared_ptr<Claim> claim(const std::optional<net::ReturnPass>& pass);
  // Tokens in use, and what their entries cost (ENTRY_BYTES each: a set node and a claim).
  std::size_t entries() const;
  std::size_t bytes() const { return entries() * ENTRY_BYTES; }
  static constexpr std::size_t ENTRY_BYTES = 128;

 private:
  void release(std::uint64_t serial);
  mutable std::mutex mu_;
  std::set<std::uint64_t> in_use_;
};

}  // namespace qor::daemon::nethost_detail
