// Streams: writes kept until acknowledged with back pressure at the send buffer, offers that
// hand bytes over from other threads without waiting for the strand, reads that hand credit
// back as the reader consumes, and the handles' reset and early-end behaviour.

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
    bool ok_ = false;
    {
      PeerWait waiting(*c);
      ok_ = co_await wait_on(c->waiters, c->ep->strand);
    }
    if (!ok_) co_return io_fail(err(IoKind::Interrupted, "accept stream cancelled"));
  }
}

namespace {

// Why the sending side takes nothing more, if it does not.
std::optional<IoError> send_refused(const StreamCore& s) {
  if (s.tx_stopped) return err(IoKind::BrokenPipe, "stream stopped by peer");
  if (s.tx_reset) return err(IoKind::BrokenPipe, "stream was reset");
  return std::nullopt;
}

// Whether the sending side takes no bytes at all any more (every write would fail).
bool takes_no_bytes(const StreamCore& s) {
  return send_refused(s).has_value() || s.fin_requested || s.closed || !s.conn->open();
}

// Takes room for up to `n` more bytes in the stream's send buffer (what waits among the offers
// included), with offer_mu held: how many it took, 0 when the buffer is full. The caller adds
// that many bytes.
std::size_t reserve_room(StreamCore& s, std::size_t n) {
  const std::size_t cap = s.conn->ep->cfg->send_buffer;
  const std::uint64_t used = s.accepted_end - s.tx_base;
  if (used >= cap) return 0;
  const std::size_t take = std::min<std::size_t>(n, cap - static_cast<std::size_t>(used));
  s.accepted_end += take;
  return take;
}

// Appends what other threads offered (in their order) to the bytes to send; true when it added
// any. A stream that takes nothing more lets them go, as it lets go of what it had queued.
bool take_offers(const std::shared_ptr<StreamCore>& s) {
  std::vector<SharedBytes> got;
  {
    std::lock_guard lk(s->offer_mu);
    got.swap(s->offered);
  }
  auto& c = *s->conn;
  if (got.empty() || takes_no_bytes(*s)) return false;
  for (auto& piece : got) {
    s->tx_end += piece.size();
    s->tx.append_shared(std::move(piece));
  }
  c.enqueue(s);
  return true;
}

// Queues `data` (all of it, or with `some` as much as fits once anything fits); returns how many
// bytes it queued, and adds them to `*accepted` (when given) as it queues them. Bytes of `shared`
// (when given, `data` is its view) are queued by reference instead of copied.
asio::awaitable<IoResult<std::size_t>> write_impl(std::shared_ptr<StreamCore> s,
                                                  std::span<const std::uint8_t> data, bool some,
                                                  std::atomic<std::size_t>* accepted,
                                                  const SharedBytes* shared) {
  auto c = s->conn;
  std::size_t queued = 0;
  while (!data.empty()) {
    // What was offered before this write goes first.
    if (take_offers(s)) c->flush();
    if (auto e = send_refused(*s)) co_return io_fail(*e);
    if (s->fin_requested) co_return io_fail(err(IoKind::BrokenPipe, "stream already finished"));
    if (!c->open() || s->closed) co_return io_fail(c->closed_error());
    // Room is counted and taken under the offers' lock, so writes and offers together never
    // pass the cap.
    std::size_t take = 0;
    {
      std::lock_guard lk(s->offer_mu);
      take = reserve_room(*s, data.size());
    }
    if (take == 0) {
      if (some && queued > 0) break;
      // Back pressure: wait until the peer acknowledges (and so has credited) what is queued.
      bool ok_ = false;
      {
        PeerWait waiting(*c);
        ok_ = co_await wait_on(s->waiters, c->ep->strand);
      }
      if (!ok_) co_return io_fail(err(IoKind::Interrupted, "write cancelled"));
      continue;
    }
    if (shared != nullptr) {
      s->tx.append_shared(
          shared->sub(static_cast<std::size_t>(data.data() - shared->data()), take));
    } else {
      s->tx.append(data.data(), take);
    }
    s->tx_end += take;
    data = data.subspan(take);
    queued += take;
    if (accepted != nullptr) accepted->fetch_add(take, std::memory_order_release);
    c->enqueue(s);
    c->flush();
  }
  co_return queued;
}

asio::awaitable<IoResult<void>> finish_impl(std::shared_ptr<StreamCore> s) {
  auto c = s->conn;
  // The end comes after every byte offered before it.
  if (take_offers(s)) c->flush();
  if (auto e = send_refused(*s)) co_return io_fail(*e);
  if (s->fin_requested) co_return IoResult<void>{};
  if (!c->open() || s->closed) co_return io_fail(c->closed_error());
  s->fin_requested = true;
  c->enqueue(s);
  c->flush();
  co_return IoResult<void>{};
}

}  // namespace

void take_end(StreamCore& s) {
  if (s.end_taken) return;
  s.end_taken = true;
  auto& c = *s.conn;
  if (!c.open() || c.conn == nullptr) return;
  if (ngtcp2_conn_is_local_stream(c.conn, s.id) || !ngtcp2_is_bidi_stream(s.id)) return;
  ngtcp2_conn_extend_max_streams_bidi(c.conn, 1);
  c.flush();
}

namespace {

void give_credit(StreamCore& s, std::size_t n) {
  auto& c = *s.conn;
  if (n == 0 || !c.open()) return;
  if (!s.closed) ngtcp2_conn_extend_max_stream_offset(c.conn, s.id, n);
  ngtcp2_conn_extend_max_offset(c.conn, n);
}

// What a read finds now: bytes (their count), the end (0) or a failure; nothing while it has to
// wait. A read that finds the end or the reset has taken the stream's end.
std::optional<IoResult<std::size_t>> readable(StreamCore& s) {
  const auto& c = *s.conn;
  if (!s.rx.empty()) return s.rx.size();
  if (s.rx_reset) {
    take_end(s);
    return io_fail(
        err(IoKind::ConnectionReset, fmt::format("stream reset by peer (code {})", *s.rx_reset)));
  }
  if (s.rx_fin) {
    take_end(s);
    return std::size_t{0};
  }
  if (!c.open() || s.closed) return io_fail(c.closed_error());
  return std::nullopt;
}

// Hands up to `n` buffered bytes to the reader, and credit for them back to the peer: a slow
// reader holds the sender back.
std::size_t take_bytes(StreamCore& s, std::uint8_t* out, std::size_t n) {
  std::size_t got = s.rx.consume_into(out, n);
  give_credit(s, got);
  s.conn->flush();
  return got;
}

// Fills `out` with what is buffered, waiting while nothing is; 0 at the end of the stream.
asio::awaitable<IoResult<std::size_t>> read_into_impl(std::shared_ptr<StreamCore> s,
                                                      std::span<std::uint8_t> out) {
  auto c = s->conn;
  if (out.empty()) co_return std::size_t{0};
  for (;;) {
    if (auto r = readable(*s)) {
      if (!*r || **r == 0) co_return *r;
      co_return take_bytes(*s, out.data(), out.size());
    }
    bool ok_ = false;
    {
      PeerWait waiting(*c);
      ok_ = co_await wait_on(s->waiters, c->ep->strand);
    }
    if (!ok_) co_return io_fail(err(IoKind::Interrupted, "read cancelled"));
  }
}

// A receive buffer's contiguous bytes are handed out by reference once at least this many are
// there; fewer are copied, so a small chunk a reader keeps never holds a whole slab.
constexpr std::size_t RX_SHARE_MIN = SLAB_SIZE / 2;

asio::awaitable<IoResult<SharedBytes>> read_shared_impl(std::shared_ptr<StreamCore> s,
                                                        std::size_t max) {
  auto c = s->conn;
  max = std::clamp<std::size_t>(max, 1, MAX_READ_CHUNK);
  for (;;) {
    if (auto r = readable(*s)) {
      if (!*r) co_return io_fail(r->error());
      if (**r == 0) co_return SharedBytes{};
      SharedBytes out = s->rx.take_shared(max, std::min(max, RX_SHARE_MIN));
      if (out.empty()) {
        Bytes copy(std::min(max, **r));
        s->rx.consume_into(copy.data(), copy.size());
        out = SharedBytes(std::move(copy));
      }
      give_credit(*s, out.size());
      s->conn->flush();
      co_return out;
    }
    bool ok_ = false;
    {
      PeerWait waiting(*c);
      ok_ = co_await wait_on(s->waiters, c->ep->strand);
    }
    if (!ok_) co_return io_fail(err(IoKind::Interrupted, "read cancelled"));
  }
}

asio::awaitable<IoResult<Bytes>> read_some_impl(std::shared_ptr<StreamCore> s, std::size_t max) {
  auto c = s->conn;
  max = std::clamp<std::size_t>(max, 1, MAX_READ_CHUNK);
  for (;;) {
    if (auto r = readable(*s)) {
      if (!*r) co_return io_fail(r->error());
      Bytes out(std::min(max, **r));
      if (!out.empty()) take_bytes(*s, out.data(), out.size());
      co_return out;
    }
    bool ok_ = false;
    {
      PeerWait waiting(*c);
      ok_ = co_await wait_on(s->waiters, c->ep->strand);
    }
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
      ConnCore::wake_stream(*s);
      c.flush();
    }
  });
}

asio::awaitable<IoResult<void>> SendStream::write_all(std::span<const std::uint8_t> data) {
  auto r = co_await detail::on_strand(core_->conn->ep->strand,
                                      detail::write_impl(core_, data, false, nullptr, nullptr));
  if (!r) co_return io_fail(r.error());
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<std::size_t>> SendStream::write_some(std::span<const std::uint8_t> data) {
  co_return co_await detail::on_strand(core_->conn->ep->strand,
                                       detail::write_impl(core_, data, true, nullptr, nullptr));
}

asio::awaitable<IoResult<std::size_t>> SendStream::write_some(std::span<const std::uint8_t> data,
                                                              std::atomic<std::size_t>& accepted) {
  co_return co_await detail::on_strand(core_->conn->ep->strand,
                                       detail::write_impl(core_, data, true, &accepted, nullptr));
}

asio::awaitable<IoResult<void>> SendStream::write_all_shared(const SharedBytes& data) {
  auto r = co_await detail::on_strand(
      core_->conn->ep->strand, detail::write_impl(core_, data.span(), false, nullptr, &data));
  if (!r) co_return io_fail(r.error());
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<std::size_t>> SendStream::write_some_shared(
    const SharedBytes& data, std::atomic<std::size_t>& accepted) {
  co_return co_await detail::on_strand(
      core_->conn->ep->strand, detail::write_impl(core_, data.span(), true, &accepted, &data));
}

asio::awaitable<IoResult<void>> SendStream::finish() {
  co_return co_await detail::on_strand(core_->conn->ep->strand, detail::finish_impl(core_));
}

std::size_t SendStream::offer_shared(const SharedBytes& data) {
  auto& s = *core_;
  if (data.empty() || detail::takes_no_bytes(s)) return 0;
  std::lock_guard lk(s.offer_mu);
  const std::size_t take = detail::reserve_room(s, data.size());
  if (take == 0) return 0;
  s.offered.push_back(take == data.size() ? data : data.sub(0, take));
  if (!s.offer_posted) {
    s.offer_posted = true;
    post_to(s.conn, [core = core_] {
      {
        std::lock_guard lk(core->offer_mu);
        core->offer_posted = false;
      }
      if (detail::take_offers(core)) core->conn->flush();
    });
  }
  return take;
}

void SendStream::reset(std::uint64_t code) {
  post_to(core_->conn, [s = core_, code] {
    auto& c = *s->conn;
    if (s->tx_reset || s->closed || !c.open()) return;
    s->tx_reset = true;
    ngtcp2_conn_shutdown_stream_write(c.conn, s->id, code);
    ConnCore::wake_stream(*s);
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
    std::size_t unread = s->rx.size();
    s->rx.clear();
    if (!c.open()) return;
    // Let go of: whatever its end, the stream no longer counts against the peer's limit.
    detail::take_end(*s);
    // Unread bytes still count against the connection window: hand that credit back.
    if (unread > 0) ngtcp2_conn_extend_max_offset(c.conn, unread);
    if (!s->rx_fin && !s->rx_reset && !s->closed)
      ngtcp2_conn_shutdown_stream_read(c.conn, s->id, 0);
    c.flush();
  });
}

asio::awaitable<IoResult<Bytes>> RecvStream::read_some(std::size_t max) {
  co_return co_await detail::on_strand(core_->conn->ep->strand, detail::read_some_impl(core_, max));
}

asio::awaitable<IoResult<SharedBytes>> RecvStream::read_shared(std::size_t max) {
  co_return co_await detail::on_strand(core_->conn->ep->strand,
                                       detail::read_shared_impl(core_, max));
}

asio::awaitable<IoResult<std::size_t>> RecvStream::read_into(std::span<std::uint8_t> out) {
  co_return co_await detail::on_strand(core_->conn->ep->strand, detail::read_into_impl(core_, out));
}

asio::awaitable<IoResult<void>> RecvStream::read_exact(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto r = co_await read_into(out.subspan(got));
    if (!r) co_return io_fail(r.error());
    if (*r == 0) co_return io_fail(IoError::unexpected_eof());
    got += *r;
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<Bytes>> RecvStream::read_to_end(std::size_t limit) {
  Bytes all;
  for (;;) {
    // One byte past the limit tells a stream that is too long.
    std::size_t room = limit - all.size();
    std::size_t want = room >= MAX_READ_CHUNK ? MAX_READ_CHUNK : room + 1;
    std::size_t had = all.size();
    all.resize(had + want);
    auto r = co_await read_into(std::span<std::uint8_t>(all).subspan(had));
    if (!r) co_return io_fail(r.error());
    all.resize(had + *r);
    if (*r == 0) co_return all;
    if (all.size() > limit) {
      co_return io_fail(IoError::invalid_data(fmt::format("stream longer than {} bytes", limit)));
    }
  }
}

std::int64_t RecvStream::id() const {
  return core_->id;
}

}  // namespace qor::net
