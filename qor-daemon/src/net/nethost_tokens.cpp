// Return tokens at the network host: one pending connection per token at a time.

#include "nethost_tokens.hpp"

namespace qor::daemon::nethost_detail {

std::shared_ptr<ReturnClaims::Claim> ReturnClaims::claim(
    const std::optional<net::ReturnPass>& pass) {
  if (!pass) return nullptr;
  {
    std::lock_guard lk(mu_);
    if (!in_use_.insert(pass->serial).second) return nullptr;
  }
  return std::make_shared<Claim>(shared_from_this(), *pass);
}

std::size_t ReturnClaims::entries() const {
  std::lock_guard lk(mu_);
  return in_use_.size();
}

void ReturnClaims::release(std::uint64_t serial) {
  std::lock_guard lk(mu_);
  in_use_.erase(serial);
}

}  // namespace qor::daemon::nethost_detail
