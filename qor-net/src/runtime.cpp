// The network runtime on Asio: an io_context driven by named worker threads, and the wait
// primitives that every other network operation is built from. Each primitive keeps its state
// on a strand of its own, so callers on any thread or worker never race on Asio objects.

#include "qor/net/runtime.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <list>

#include <fmt/format.h>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "qor/platform/diag.hpp"

namespace qor::net {

namespace {
thread_local const Runtime* current_runtime = nullptr;
constexpr auto as_tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);
}  // namespace

Runtime::Runtime(unsigned workers)
    : ctx_(std::make_unique<asio::io_context>(static_cast<int>(workers))) {
  auto guard = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(
      ctx_->get_executor());
  work_ = guard;
  for (unsigned i = 0; i < workers; ++i) {
    threads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), RUNTIME_THREAD_NAME);
      current_runtime = this;
      for (;;) {
        try {
          ctx_->run();
          return;
        } catch (const std::exception& e) {
          // A task that lets an exception escape must not take the worker with it.
          platform::diag("NET_TASK_FAULT", e.what());
        }
      }
    });
  }
}

Runtime::~Runtime() {
  work_.reset();
  ctx_->stop();
  for (auto& t : threads_) t.join();
  // Pending tasks are destroyed with the context, after the workers are gone.
  ctx_.reset();
}

asio::any_io_executor Runtime::executor() const {
  return ctx_->get_executor();
}

bool Runtime::on_worker() const {
  return current_runtime == this;
}

void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(*ctx_, std::move(task), [](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        platform::diag("NET_TASK_FAULT", ex.what());
      } catch (...) {
        platform::diag("NET_TASK_FAULT", "unknown exception");
      }
    }
  });
}

void Runtime::check_not_worker() const {
  if (on_worker()) {
    platform::diag("NET_RUNTIME_FAULT", "block_on called on a runtime worker");
    std::abort();
  }
}

namespace detail {

asio::awaitable<void> unwind_if_cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none)
    throw asio::system_error(asio::error::operation_aborted, "wait cancelled");
}

asio::awaitable<bool> race_with_timer(asio::awaitable<void> op, std::chrono::nanoseconds bound) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, bound);
  auto winner = co_await (std::move(op) || timer.async_wait(as_tuple_awaitable));
  co_return winner.index() == 0;
}

namespace {
class StrandCancel final : public CancelHandle, public std::enable_shared_from_this<StrandCancel> {
 public:
  explicit StrandCancel(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  void cancel() override {
    asio::post(strand, [self = shared_from_this()] {
      if (!self->done) self->signal.emit(asio::cancellation_type::terminal);
    });
  }
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  bool done = false;  // touched on the strand only
};
}  // namespace

std::shared_ptr<CancelHandle> spawn_cancellable(asio::any_io_executor ex,
                                                asio::awaitable<void> task) {
  auto h = std::make_shared<StrandCancel>(asio::make_strand(ex));
  asio::co_spawn(
      h->strand, std::move(task),
      asio::bind_cancellation_slot(h->signal.slot(), [h](std::exception_ptr) { h->done = true; }));
  return h;
}

}  // namespace detail

std::string format_duration(std::chrono::nanoseconds d) {
  auto ns = d.count();
  auto fmt_unit = [](long long v, long long per, const char* unit) {
    long long whole = v / per;
    long long frac = v % per;
    if (frac == 0) return fmt::format("{}{}", whole, unit);
    std::string digits = fmt::format("{:0{}}", frac,
                                     per == 1000000000 ? 9
                                     : per == 1000000  ? 6
                                                       : 3);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return fmt::format("{}.{}{}", whole, digits, unit);
  };
  if (ns >= 1000000000) return fmt_unit(ns, 1000000000, "s");
  if (ns >= 1000000) return fmt_unit(ns, 1000000, "ms");
  if (ns >= 1000) return fmt_unit(ns, 1000, "µs");
  return fmt::format("{}ns", ns);
}

asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  // Throws when cancelled, so an aborted task unwinds here instead of running on.
  co_await t.async_wait(asio::use_awaitable);
}

// Waiters are timers on the strand that never expire on their own; a notification cancels them.
struct Notify::State : std::enable_shared_from_this<Notify::State> {
  explicit State(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}
  struct Waiter {
    explicit Waiter(const asio::strand<asio::any_io_executor>& s)
        : timer(s, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool queued = true;
    std::list<Waiter*>::iterator it;
  };
  asio::strand<asio::any_io_executor> strand;
  bool permit = false;
  std::list<Waiter*> waiters;

  asio::awaitable<bool> wait_on_strand() {
    auto keep = shared_from_this();
    if (permit) {
      permit = false;
      co_return true;
    }
    Waiter w(strand);
    w.it = waiters.insert(waiters.end(), &w);
    // Ends by a notification (which dequeues us) or by the caller's cancellation.
    co_await w.timer.async_wait(as_tuple_awaitable);
    if (w.queued) {
      waiters.erase(w.it);
      co_return false;
    }
    co_return true;
  }
  void wake(Waiter* w) {
    w->queued = false;
    w->timer.cancel();
  }
};

Notify::Notify(asio::any_io_executor ex) : state_(std::make_shared<State>(std::move(ex))) {}
Notify::~Notify() {
  notify_all();
}

asio::awaitable<bool> Notify::wait() {
  auto st = state_;
  auto [err, woken] = co_await asio::co_spawn(st->strand, st->wait_on_strand(), as_tuple_awaitable);
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    // A wake-up that raced with the cancellation goes on to the next waiter.
    if (!err && woken) notify_one();
    co_await detail::unwind_if_cancelled();
  }
  if (err) co_return false;
  co_return woken;
}

void Notify::notify_one() {
  asio::post(state_->strand, [st = state_] {
    if (st->waiters.empty()) {
      st->permit = true;
      return;
    }
    auto* w = st->waiters.front();
    st->waiters.pop_front();
    st->wake(w);
  });
}

void Notify::notify_all() {
  asio::post(state_->strand, [st = state_] {
    auto all = std::move(st->waiters);
    st->waiters.clear();
    for (auto* w : all) st->wake(w);
  });
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  for (;;) {
    if (!locked_.exchange(true, std::memory_order_acquire)) co_return Guard(this);
    bool ok_ = co_await waiters_.wait();
    if (!ok_) co_return Guard();
  }
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  if (locked_.exchange(true, std::memory_order_acquire)) return std::nullopt;
  return Guard(this);
}

void AsyncMutex::unlock() {
  locked_.store(false, std::memory_order_release);
  waiters_.notify_one();
}

}  // namespace qor::net
