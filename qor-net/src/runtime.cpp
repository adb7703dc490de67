// The network runtime on Asio: an io_context driven by named worker threads, and the wait
// primitives that every other network operation is built from. Each primitive keeps its state
// on a strand of its own, so callers on any thread or worker never race on Asio objects.

#include "qor/net/runtime.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <list>
#include <system_error>

#include <fmt/format.h>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "qor/platform/diag.hpp"
#include "strand_hop.hpp"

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
  while (spawning_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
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
  spawning_.fetch_add(1, std::memory_order_relaxed);
  struct Leave {
    std::atomic<unsigned>& n;
    ~Leave() { n.fetch_sub(1, std::memory_order_release); }
  } leave{spawning_};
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

asio::awaitable<void> unwind_if_cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none)
    throw asio::system_error(asio::error::operation_aborted, "wait cancelled");
}

namespace detail {

namespace {
asio::awaitable<bool> race_here(asio::awaitable<void> op, std::chrono::nanoseconds bound,
                                std::shared_ptr<Notify> stop) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, bound);
  if (stop) {
    auto winner = co_await (std::move(op) || timer.async_wait(as_tuple_awaitable) || stop->wait());
    co_return winner.index() == 0;
  }
  auto winner = co_await (std::move(op) || timer.async_wait(as_tuple_awaitable));
  co_return winner.index() == 0;
}
}  // namespace

asio::awaitable<bool> race_with_timer(asio::awaitable<void> op, std::chrono::nanoseconds bound,
                                      std::shared_ptr<Notify> stop) {
  // The operation and its timer each cancel the other when they finish first. On the workers of
  // a multi-threaded runtime the two could finish at once on two threads, and one would cancel
  // the other while it completes: the race runs on a strand of its own instead.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto [e, won] =
      co_await spawn_on_strand(strand, race_here(std::move(op), bound, std::move(stop)));
  if (e) std::rethrow_exception(e);
  co_return won;
}

}  // namespace detail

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

std::shared_ptr<CancelHandle> TaskGroup::spawn(asio::awaitable<void> task) {
  std::uint64_t id = 0;
  {
    std::lock_guard lk(state_->mu);
    if (state_->closed) return nullptr;
    id = state_->next++;
    // A place before the task can finish, so its own erase always finds it.
    state_->running[id] = nullptr;
  }
  // Spawned without the lock: spawned from a worker, a task may run (and end) right here.
  auto h = spawn_cancellable(ex_, run(std::move(task), state_, id));
  bool closed = false;
  {
    std::lock_guard lk(state_->mu);
    if (auto it = state_->running.find(id); it != state_->running.end()) it->second = h;
    closed = state_->closed;
  }
  // Closed meanwhile: cancel_all did not see this handle.
  if (closed) h->cancel();
  return h;
}

asio::awaitable<void> TaskGroup::run(asio::awaitable<void> task, std::shared_ptr<State> st,
                                     std::uint64_t id) {
  try {
    co_await std::move(task);
  } catch (...) {
    // A cancelled task unwinds here; a failing one must not take a worker with it.
  }
  std::lock_guard lk(st->mu);
  st->running.erase(id);
}

void TaskGroup::cancel_all() {
  std::map<std::uint64_t, std::shared_ptr<CancelHandle>> running;
  {
    std::lock_guard lk(state_->mu);
    state_->closed = true;
    running = state_->running;
  }
  for (auto& [id, h] : running)
    if (h) h->cancel();
}

std::size_t TaskGroup::size() const {
  std::lock_guard lk(state_->mu);
  return state_->running.size();
}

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

// The blocking pool: a service of the io context, so it lives exactly as long as the context.
// Pool threads are detached and share only `Shared` with it; when the context goes, its shutdown
// destroys the handlers of every call still pending (the context is still whole then) and marks
// the pool stopped, after which a thread that finishes its work drops the outcome and exits.
namespace {

struct PendingCall {
  virtual ~PendingCall() = default;
  // Resumes the awaiting coroutine on its executor; called under the pool lock, once.
  virtual void post_completion(std::error_code ec) = 0;
};

template <class Handler>
struct TypedPendingCall final : PendingCall {
  TypedPendingCall(Handler h, asio::any_io_executor io)
      : handler(std::move(h)), work(asio::make_work_guard(io)) {}
  void post_completion(std::error_code ec) override {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto target = asio::get_associated_executor(handler, work.get_executor());
    asio::post(target, [h = std::move(handler), w = std::move(work), slot, ec]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(h)(ec);
      w.reset();
    });
  }
  Handler handler;
  asio::executor_work_guard<asio::any_io_executor> work;
};

struct Call {
  std::shared_ptr<detail::BlockingJob> job;
  std::unique_ptr<PendingCall> pending;  // empty once completed, cancelled or shut down
};

struct BlockingShared {
  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::shared_ptr<Call>> queue;
  std::list<std::shared_ptr<Call>> live;  // every call whose coroutine still waits
  unsigned threads = 0;
  unsigned idle = 0;
  bool stopped = false;

  // Under `mu`: resumes the call's coroutine unless that already happened.
  void complete(Call& c, std::error_code ec) {
    if (stopped || !c.pending) return;
    c.pending->post_completion(ec);
    c.pending.reset();
  }
  void forget(const std::shared_ptr<Call>& c) {
    for (auto it = live.begin(); it != live.end(); ++it) {
      if (*it == c) {
        live.erase(it);
        return;
      }
    }
  }
};

constexpr auto BLOCKING_IDLE = std::chrono::seconds(2);

void blocking_thread(std::shared_ptr<BlockingShared> sh) {
  pthread_setname_np(pthread_self(), BLOCKING_THREAD_NAME);
  std::unique_lock lk(sh->mu);
  for (;;) {
    ++sh->idle;
    bool work =
        sh->wake.wait_for(lk, BLOCKING_IDLE, [&] { return sh->stopped || !sh->queue.empty(); });
    --sh->idle;
    if (!work || sh->stopped) break;
    auto call = std::move(sh->queue.front());
    sh->queue.pop_front();
    lk.unlock();
    call->job->run();
    lk.lock();
    sh->complete(*call, {});
    sh->forget(call);
  }
  --sh->threads;
}

class BlockingPool final : public asio::execution_context::service {
 public:
  using key_type = BlockingPool;
  static inline asio::execution_context::id id;

  explicit BlockingPool(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), shared_(std::make_shared<BlockingShared>()) {}

  std::shared_ptr<BlockingShared> shared() const { return shared_; }

  // Queues the call and makes sure a thread will take it.
  void submit(const std::shared_ptr<Call>& call) {
    auto& sh = *shared_;
    std::lock_guard lk(sh.mu);
    sh.live.push_back(call);
    sh.queue.push_back(call);
    if (sh.idle == 0 && sh.threads < BLOCKING_THREADS_MAX) {
      try {
        std::thread(blocking_thread, shared_).detach();
        ++sh.threads;
      } catch (const std::system_error&) {
        if (sh.threads == 0) {
          // Nobody will ever run it: hand the failure to the awaiting coroutine.
          sh.queue.pop_back();
          sh.complete(*call, std::make_error_code(std::errc::resource_unavailable_try_again));
          sh.forget(call);
          return;
        }
      }
    }
    sh.wake.notify_one();
  }

  void cancel(const std::shared_ptr<Call>& call) {
    auto& sh = *shared_;
    std::lock_guard lk(sh.mu);
    sh.complete(*call, asio::error::operation_aborted);
    // A call not yet started need not run at all.
    for (auto it = sh.queue.begin(); it != sh.queue.end(); ++it) {
      if (*it == call) {
        sh.queue.erase(it);
        sh.forget(call);
        break;
      }
    }
  }

 private:
  void shutdown() override {
    std::vector<std::unique_ptr<PendingCall>> doomed;
    {
      std::lock_guard lk(shared_->mu);
      shared_->stopped = true;
      for (auto& c : shared_->live) {
        if (c->pending) doomed.push_back(std::move(c->pending));
      }
      shared_->live.clear();
      shared_->queue.clear();
    }
    shared_->wake.notify_all();
    // Destroyed outside the lock: a coroutine's unwinding may itself touch the pool.
    doomed.clear();
  }

  std::shared_ptr<BlockingShared> shared_;
};

BlockingPool& blocking_pool_of(const asio::any_io_executor& ex) {
  return asio::use_service<BlockingPool>(asio::query(ex, asio::execution::context));
}

}  // namespace

namespace detail {

asio::awaitable<void> await_blocking_job(const std::shared_ptr<BlockingJob>& job) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
      [job](auto handler) {
        asio::any_io_executor io = asio::get_associated_executor(handler);
        auto& pool = blocking_pool_of(io);
        auto call = std::make_shared<Call>();
        call->job = job;
        auto slot = asio::get_associated_cancellation_slot(handler);
        call->pending =
            std::make_unique<TypedPendingCall<decltype(handler)>>(std::move(handler), io);
        if (slot.is_connected()) {
          slot.assign([&pool, weak = std::weak_ptr<Call>(call)](asio::cancellation_type) {
            if (auto c = weak.lock()) pool.cancel(c);
          });
        }
        pool.submit(call);
      },
      asio::use_awaitable);
}

unsigned blocking_threads(const asio::any_io_executor& ex) {
  auto sh = blocking_pool_of(ex).shared();
  std::lock_guard lk(sh->mu);
  return sh->threads;
}

}  // namespace detail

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
  // The caller's cancellation reaches the waiter's timer through the strand, never from the
  // thread that cut the wait short while the strand completes it.
  auto [err, woken] = co_await detail::spawn_on_strand(st->strand, st->wait_on_strand());
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    // A wake-up that raced with the cancellation goes on to the next waiter.
    if (!err && woken) notify_one();
    co_await unwind_if_cancelled();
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
