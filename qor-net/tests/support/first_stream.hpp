#pragma once
// The accepting side of a test's connection: the first connection an endpoint accepts and the
// first stream its peer opens on it.

#include <optional>

#include "qor/net/endpoint.hpp"

namespace qor::net::testing_support {

// The first connection `b` accepts (kept in `keep`) and the first stream its peer opens.
inline asio::awaitable<std::optional<BiStream>> accept_first_stream(EndpointHandle b,
                                                                    ConnectionPtr* keep) {
  auto inc = co_await endpoint_accept(b);
  if (!inc) co_return std::nullopt;
  auto c = co_await inc->accept();
  if (!c) co_return std::nullopt;
  *keep = *c;
  auto st = co_await (*c)->accept_bi();
  if (!st) co_return std::nullopt;
  co_return std::move(*st);
}

}  // namespace qor::net::testing_support
