// Streams: writes kept until acknowledged with back pressure at the send buffer, reads that hand
// credit back as the reader consumes, and the handles' reset and early-end behaviour.

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "endpoint_core.hpp"

namespace qor::net {

using platform::io_fail;
using platform::IoError;
using platform::IoKind;
using platform::IoResult;

namespace detail {

asio::awaitable<IoResult<BiStream>> open_bi_impl(std::shared_ptr<ConnCore> c) {
  for (;;) {
    if (!c->open() || c->state != ConnCore::State::Established)
      co_return io_fail(c->closed_error());
    int64_t sid = -1;
    int rv = ngtcp2_conn_open_bidi_stream(c->conn, &sid, nullptr);
    if (rv == 0) {
      auto s = c->new_stream(sid);
      co_return BiStream{std::make_unique<SendStream>(s), std::make_unique<RecvStream>(s)};
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
      co_return io_fail(err(IoKind::Other, fmt::format("open stream: {}", ngtcp2_strerror(rv))));
    }
    // Wait for the peer to raise the stream limit.
    bool ok_ = co_await wait_on(c->waiters, c->ep->strand);
    if (!ok_) co_return io_fail(err(IoKind::Interrupted, "open stream cancelled"));
  }
}

asio::awaitable<IoResult<BiStream>> accept_bi_impl(std::shared_ptr<ConnCore> c) {
  for (;;) {
    if (!c->incoming_streams.empty()) {
      auto s = c->incoming_streams.front();
      c->incoming_streams.pop_front();
      co_return BiStream{std::make_unique<SendStream>(s), std::make_unique<RecvStream>(s)};
    }
    if (!c->open()) co_return io_fail(c->closed_error());
    bool ok_ = co_await wait_on(c->waiters, c->ep->strand);
    if (!ok_) co_return io_fail(err(IoKind::Interrupted, "accept stream cancelled"));
  }
}

namespace {

// Queues `data` (all of it, or with `some` as much as fits once anything fits); returns how many
// bytes it queued.
asio::awaitable<IoResult<std::size_t>> write_impl(std::shared_ptr<StreamCore> s,
                                                  std::span<const std::uint8_t> data, bool some) {
  auto c = s->conn;
  const std::size_t cap = c->ep->cfg->send_buffer;
  std::size_t queued = 0;
  while (!data.empty()) {
    if (s->tx_stopped) {
      co_return io_fail(
          err(IoKind::BrokenPipe, fmt::format("stream stopped by peer (code {})", *s->tx_stopped)));
    }
    if (s->tx_reset) co_return io_fail(err(IoKind::BrokenPipe, "stream was reset"));
    if (s->fin_requested) co_return io_fail(err(IoKind::BrokenPipe, "stream already finished"));
    if (!c->open() || s->closed) co_return io_fail(c->closed_error());
    std::size_t buffered = static_cast<std::size_t>(s->tx_end - s->tx_base);
    if (buffered >= cap) {
      if (some && queued > 0) break;
      // Back pressure: wait until the peer acknowledges (and so has credited) what is queued.
      bool ok_ = co_await wait_on(c->waiters, c->ep->strand);
      if (!ok_) co_return io_fail(err(IoKind::Interrupted, "write cancelled"));
      continue;
    }
    std::size_t take = std::min(data.size(), cap - buffered);
    while (take > 0) {
      std::size_t piece = std::min<std::size_t>(take, 65536);
      s->tx.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(piece));
      s->tx_end += piece;
      data = data.subspan(piece);
      take -= piece;
      queued += piece;
    }
    c->enqueue(s);
    c->flush();
  }
  co_return queued;
}

asio::awaitable<IoResult<void>> finish_impl(std::shared_ptr<StreamCore> s) {
  auto c = s->conn;
  if (s->tx_reset) co_return io_fail(err(IoKind::BrokenPipe, "stream was reset"));
  if (s->tx_stopped) {
    co_return io_fail(
        err(IoKind::BrokenPipe, fmt::format("stream stopped by peer (code {})", *s->tx_stopped)));
  }
  if (s->fin_requested) co_return IoResult<void>{};
  if (!c->open() || s->closed) co_return io_fail(c->closed_error());
  s->fin_requested = true;
  c->enqueue(s);
  c->flush();
  co_return IoResult<void>{};
}

void give_credit(StreamCore& s, std::size_t n) {
  auto& c = *s.conn;
  if (n == 0 || !c.open()) return;
  if (!s.closed) ngtcp2_conn_extend_max_stream_offset(c.conn, s.id, n);
  ngtcp2_conn_extend_max_offset(c.conn, n);
}

asio::awaitable<IoResult<Bytes>> read_impl(std::shared_ptr<StreamCore> s, std::size_t max) {
  auto c = s->conn;
  max = std::clamp<std::size_t>(max, 1, MAX_READ_CHUNK);
  for (;;) {
    if (s->rx_bytes > 0) {
      Bytes out;
      out.reserve(std::min(max, s->rx_bytes));
      while (out.size() < max && !s->rx.empty()) {
        auto& f = s->rx.front();
        std::size_t avail = f.size() - s->rx_front_off;
        std::size_t take = std::min(avail, max - out.size());
        out.insert(out.end(), f.begin() + static_cast<std::ptrdiff_t>(s->rx_front_off),
                   f.begin() + static_cast<std::ptrdiff_t>(s->rx_front_off + take));
        s->rx_front_off += take;
        if (s->rx_front_off == f.size()) {
          s->rx.pop_front();
          s->rx_front_off = 0;
        }
      }
      s->rx_bytes -= out.size();
      // Credit goes back only as the reader consumes: a slow reader holds the sender back.
      give_credit(*s, out.size());
      c->flush();
      co_return out;
    }
    if (s->rx_reset) {
      co_return io_fail(err(IoKind::ConnectionReset,
                            fmt::format("stream reset by peer (code {})", *s->rx_reset)));
    }
    if (s->rx_fin) co_return Bytes{};
    if (!c->open() || s->closed) co_return io_fail(c->closed_error());
    bool ok_ = co_await wait_on(c->waiters, c->ep->strand);
    if (!ok_) co_return io_fail(err(IoKind::Interrupted, "read cancelled"));
  }
}

}  // namespace

}  // namespace detail

using detail::ConnCore;
using detail::EndpointCore;
using detail::StreamCore;

using detail::post_to;

SendStream::~SendStream() {
  post_to(core_->conn, [s = core_] {
    auto& c = *s->conn;
    s->tx_dropped = true;
    if (!s->fin_requested && !s->tx_reset && !s->closed && c.open()) {
      s->tx_reset = true;
      ngtcp2_conn_shutdown_stream_write(c.conn, s->id, 0);
      c.flush();
    }
  });
}

asio::awaitable<IoResult<void>> SendStream::write_all(std::span<const std::uint8_t> data) {
  auto r =
      co_await detail::on_strand(core_->conn->ep->strand, detail::write_impl(core_, data, false));
  if (!r) co_return io_fail(r.error());
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<std::size_t>> SendStream::write_some(std::span<const std::uint8_t> data) {
  co_return co_await detail::on_strand(core_->conn->ep->strand,
                                       detail::write_impl(core_, data, true));
}

asio::awaitable<IoResult<void>> SendStream::finish() {
  co_return co_await detail::on_strand(core_->conn->ep->strand, detail::finish_impl(core_));
}

void SendStream::reset(std::uint64_t code) {
  post_to(core_->conn, [s = core_, code] {
    auto& c = *s->conn;
    if (s->tx_reset || s->closed || !c.open()) return;
    s->tx_reset = true;
    ngtcp2_conn_shutdown_stream_write(c.conn, s->id, code);
    c.flush();
  });
}

std::int64_t SendStream::id() const {
  return core_->id;
}

RecvStream::~RecvStream() {
  post_to(core_->conn, [s = core_] {
    auto& c = *s->conn;
    s->rx_dropped = true;
    std::size_t unread = s->rx_bytes;
    s->rx.clear();
    s->rx_bytes = 0;
    if (!c.open()) return;
    // Unread bytes still count against the connection window: hand that credit back.
    if (unread > 0) ngtcp2_conn_extend_max_offset(c.conn, unread);
    if (!s->rx_fin && !s->rx_reset && !s->closed)
      ngtcp2_conn_shutdown_stream_read(c.conn, s->id, 0);
    c.flush();
  });
}

asio::awaitable<IoResult<Bytes>> RecvStream::read_some(std::size_t max) {
  co_return co_await detail::on_strand(core_->conn->ep->strand, detail::read_impl(core_, max));
}

asio::awaitable<IoResult<void>> RecvStream::read_exact(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto r = co_await read_some(std::min(out.size() - got, MAX_READ_CHUNK));
    if (!r) co_return io_fail(r.error());
    if (r->empty()) co_return io_fail(IoError::unexpected_eof());
    std::memcpy(out.data() + got, r->data(), r->size());
    got += r->size();
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<Bytes>> RecvStream::read_to_end(std::size_t limit) {
  Bytes all;
  for (;;) {
    auto r = co_await read_some(MAX_READ_CHUNK);
    if (!r) co_return io_fail(r.error());
    if (r->empty()) co_return all;
    if (all.size() + r->size() > limit) {
      co_return io_fail(IoError::invalid_data(fmt::format("stream longer than {} bytes", limit)));
    }
    all.insert(all.end(), r->begin(), r->end());
  }
}

std::int64_t RecvStream::id() const {
  return core_->id;
}

}  // namespace qor::net
