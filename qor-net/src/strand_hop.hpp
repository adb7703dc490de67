#pragma once
// Running an operation on a strand from a coroutine elsewhere. The caller's cancellation (a
// time-out, an abort) fires on whatever thread cut its wait short; it reaches the operation only
// through the strand, so the operation's waits are never cancelled from another thread while
// they complete on the strand.

#include <exception>
#include <memory>
#include <tuple>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace qor::net::detail {

struct StrandCancellation {
  asio::cancellation_signal signal;  // emitted on the strand only
  bool done = false;                 // touched on the strand only
};

template <class T>
asio::awaitable<T> run_then_mark(std::shared_ptr<StrandCancellation> c, asio::awaitable<T> op) {
  struct Mark {
    StrandCancellation& c;
    ~Mark() { c.done = true; }
  } mark{*c};
  co_return co_await std::move(op);
}

// Runs `op` on `strand` (a named strand that outlives the call); its exception, if any, and its
// value, as co_spawn hands them over.
template <class T, class Strand>
asio::awaitable<std::tuple<std::exception_ptr, T>> spawn_on_strand(const Strand& strand,
                                                                   asio::awaitable<T> op) {
  constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  auto slot = cs.slot();
  if (!slot.is_connected()) {
    // Nobody can cancel the caller: nothing to carry over.
    co_return co_await asio::co_spawn(strand, std::move(op), as_tuple);
  }
  auto c = std::make_shared<StrandCancellation>();
  slot.assign([strand, c](asio::cancellation_type type) {
    asio::post(strand, [c, type] {
      if (!c->done) c->signal.emit(type);
    });
  });
  auto out = co_await asio::co_spawn(strand, run_then_mark(c, std::move(op)),
                                     asio::bind_cancellation_slot(c->signal.slot(), as_tuple));
  slot.clear();
  co_return out;
}

}  // namespace qor::net::detail
