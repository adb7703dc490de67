#pragma once
// Running an operation on a strand from a coroutine elsewhere. The caller's cancellation (a
// time-out, an abort) fires on whatever thread cut its wait short; it reaches the operation only
// through the strand, so the operation's waits are never cancelled from another thread while
// they complete on the strand.
//
// The hop costs no wake-up of another worker: the operation's result comes back through the
// strand and the caller resumes on its own executor as a continuation of the thread that ran
// the operation. Asio's own hand-back (a post to the caller's executor when the operation did
// not suspend) wakes an idle worker each time, and on these machines a cross-CPU wake-up costs
// more than the stream operation it follows.

#include <exception>
#include <memory>
#include <tuple>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/defer.hpp>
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

// Resumes the calling coroutine on its own executor, queued behind this thread's current handler.
// A cancellation that came meanwhile does not throw here: the caller looks at it itself.
inline asio::awaitable<void> continue_on_own_executor() {
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  if (throws) co_await asio::this_coro::throw_if_cancelled(false);
  co_await asio::defer(asio::use_awaitable);
  if (throws) co_await asio::this_coro::throw_if_cancelled(true);
}

// Runs `op` on `strand` (a named strand that outlives the call); its exception, if any, and its
// value, as co_spawn hands them over.
template <class T, class Strand>
asio::awaitable<std::tuple<std::exception_ptr, T>> spawn_on_strand(const Strand& strand,
                                                                   asio::awaitable<T> op) {
  constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  auto slot = cs.slot();
  // Once the operation is done the caller runs inside the strand, on the thread that completed
  // it, and leaves it again without handing itself to an idle worker.
  if (!slot.is_connected()) {
    // Nobody can cancel the caller: nothing to carry over.
    auto out =
        co_await asio::co_spawn(strand, std::move(op), asio::bind_executor(strand, as_tuple));
    co_await continue_on_own_executor();
    co_return out;
  }
  auto c = std::make_shared<StrandCancellation>();
  slot.assign([strand, c](asio::cancellation_type type) {
    asio::post(strand, [c, type] {
      if (!c->done) c->signal.emit(type);
    });
  });
  auto out = co_await asio::co_spawn(
      strand, run_then_mark(c, std::move(op)),
      asio::bind_executor(strand, asio::bind_cancellation_slot(c->signal.slot(), as_tuple)));
  slot.clear();
  co_await continue_on_own_executor();
  co_return out;
}

}  // namespace qor::net::detail
