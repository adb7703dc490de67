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

// Runs `op` on `strand` (a named strand that outlives the call) and hands its exception, if any,
// and its value, as co_spawn hands them over, to `done`, which then runs on its own executor.
// The result comes back through the strand, and `done` is deferred to its executor: queued
// behind the handler that finished the operation, on that thread, instead of posted to a worker
// woken for it.
template <class T, class Strand, class Done, class Slot>
void spawn_then_defer(const Strand& strand, asio::awaitable<T> op, Done done, Slot slot) {
  auto ex = asio::get_associated_executor(done);
  asio::co_spawn(
      strand, std::move(op),
      asio::bind_executor(
          strand, asio::bind_cancellation_slot(
                      slot, [done = std::move(done), ex](std::exception_ptr e, T v) mutable {
                        asio::defer(ex, [done = std::move(done),
                                         out = std::make_tuple(e, std::move(v))]() mutable {
                          std::move(done)(std::move(out));
                        });
                      })));
}

// Runs `op` on `strand` (a named strand that outlives the call); its exception, if any, and its
// value, as co_spawn hands them over.
template <class T, class Strand>
asio::awaitable<std::tuple<std::exception_ptr, T>> spawn_on_strand(const Strand& strand,
                                                                   asio::awaitable<T> op) {
  using Out = std::tuple<std::exception_ptr, T>;
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  auto slot = cs.slot();
  if (!slot.is_connected()) {
    // Nobody can cancel the caller: nothing to carry over.
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Out)>(
        [&](auto done) {
          spawn_then_defer(strand, std::move(op), std::move(done), asio::cancellation_slot());
        },
        asio::use_awaitable);
  }
  auto c = std::make_shared<StrandCancellation>();
  slot.assign([strand, c](asio::cancellation_type type) {
    asio::post(strand, [c, type] {
      if (!c->done) c->signal.emit(type);
    });
  });
  auto out = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Out)>(
      [&](auto done) {
        spawn_then_defer(strand, run_then_mark(c, std::move(op)), std::move(done),
                         c->signal.slot());
      },
      asio::use_awaitable);
  slot.clear();
  co_return out;
}

}  // namespace qor::net::detail
