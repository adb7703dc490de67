#pragma once
// The network runtime: one multi-threaded task runtime with two named workers, and the small kit
// that the network host builds on (blocking entry for outside threads, time-outs that cancel the
// operation they bound, wake-ups, an async mutex and a task set). Asio itself stays in the
// runtime's source; this header only needs its awaitable type.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "qor/platform/io_error.hpp"

namespace asio {
class io_context;
}

namespace qor::net {

inline constexpr const char* RUNTIME_THREAD_NAME = "qor-broker-net";

// What `Runtime::block_on` throws when the runtime is dropped before the task finished.
class RuntimeStopped : public std::runtime_error {
 public:
  RuntimeStopped() : std::runtime_error("runtime stopped") {}
};

// Owns the io context and its worker threads. Dropping it stops the workers and destroys every
// task still pending; endpoints must be closed (or dropped) before.
class Runtime {
 public:
  explicit Runtime(unsigned workers = 2);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  asio::any_io_executor executor() const;
  asio::io_context& context() { return *ctx_; }
  // True on one of this runtime's workers.
  bool on_worker() const;
  unsigned worker_count() const { return static_cast<unsigned>(threads_.size()); }

  // Starts `task` detached on the runtime.
  void spawn(asio::awaitable<void> task);

  // Runs `task` on the runtime and blocks the calling thread until it completes. An exception
  // of the task is rethrown here; a runtime dropped before the task finished (queued and not
  // started yet, suspended in a wait, or on its way out) throws RuntimeStopped. Must not be called
  // on a worker (it would wait on itself); that is a programming fault and aborts.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    check_not_worker();
    return submit(std::move(task)).get();
  }

  // Starts `task` on the runtime and hands back the future of its outcome: its value, its
  // exception, or RuntimeStopped when the runtime drops the task first. The future never waits
  // for ever on a runtime that is gone.
  template <class T>
  std::future<T> submit(asio::awaitable<T> task) {
    // The delivery belongs to the task's frame from the moment the frame is made: a frame that
    // the runtime destroys before its first step still reports the stop.
    auto delivery = std::make_shared<Delivery<T>>();
    auto fut = delivery->promise.get_future();
    spawn(deliver(std::move(task), std::move(delivery)));
    return fut;
  }

 private:
  // The promise of one submitted task, owned by that task's frame (a parameter, so it exists
  // before the task first runs). Goes with the frame; when nothing was delivered by then, it
  // hands the waiting side "runtime stopped".
  template <class T>
  struct Delivery {
    std::promise<T> promise;
    bool delivered = false;
    Delivery() = default;
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;
    ~Delivery() {
      if (!delivered) promise.set_exception(std::make_exception_ptr(RuntimeStopped()));
    }
  };
  template <class T>
  static asio::awaitable<void> deliver(asio::awaitable<T> task, std::shared_ptr<Delivery<T>> out) {
    std::exception_ptr failure;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        out->promise.set_value();
        out->delivered = true;
      } else {
        T value = co_await std::move(task);
        out->promise.set_value(std::move(value));
        out->delivered = true;
      }
    } catch (...) {
      failure = std::current_exception();
    }
    // Handed over only after the handler has ended and with this frame's reference moved
    // along, so the waiting thread holds the last one and the exception is freed there.
    if (failure && !out->delivered) {
      out->delivered = true;
      out->promise.set_exception(std::move(failure));
    }
  }
  void check_not_worker() const;

  std::unique_ptr<asio::io_context> ctx_;
  std::shared_ptr<void> work_;
  std::vector<std::thread> threads_;
  // Calls of `spawn` still inside the context: the drop waits for them, so an outside thread
  // whose task already runs may still be waking a worker when the runtime goes.
  std::atomic<unsigned> spawning_{0};
};

// Unwinds the calling task (an asio operation_aborted exception) when it has been cancelled,
// so that a wait a time-out or an abort cut short never returns into the code after it.
asio::awaitable<void> unwind_if_cancelled();

class Notify;

namespace detail {
// Races `op` against a timer of `bound` (and a wake-up of `stop`, when given); false when the
// timer or the wake-up won (and `op` was cancelled).
asio::awaitable<bool> race_with_timer(asio::awaitable<void> op, std::chrono::nanoseconds bound,
                                      std::shared_ptr<Notify> stop = nullptr);

template <class T>
asio::awaitable<void> store_into(asio::awaitable<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}
}  // namespace detail

// Runs `op`; when it has not finished within `bound` it is cancelled where it stands and the
// result is empty. Operations built on this runtime's waits (and the endpoint's) unwind at the
// wait they stood in: nothing after it runs, only destructors.
template <class T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op,
                                               std::chrono::nanoseconds bound) {
  std::optional<T> out;
  bool finished = co_await detail::race_with_timer(detail::store_into(std::move(op), out), bound);
  if (!finished) out.reset();
  co_return out;
}

// The same, cut short too once `stop` is woken: whoever waits for the outcome no longer wants it.
template <class T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op,
                                               std::chrono::nanoseconds bound,
                                               std::shared_ptr<Notify> stop) {
  std::optional<T> out;
  bool finished = co_await detail::race_with_timer(detail::store_into(std::move(op), out), bound,
                                                   std::move(stop));
  if (!finished) out.reset();
  co_return out;
}

// Same for an operation that returns an IoResult: a time-out becomes IoKind::TimedOut with
// "{what} timed out after {bound}".
template <class T>
asio::awaitable<platform::IoResult<T>> bounded(asio::awaitable<platform::IoResult<T>> op,
                                               std::chrono::nanoseconds bound, std::string what);

// The short notation of a duration: "10s", "1.5s", "250ms", "3µs", "7ns".
std::string format_duration(std::chrono::nanoseconds d);

// Sleeps on the runtime. A cancelled sleep unwinds its task (with an asio exception that the
// task set and spawn absorb), so an aborted task stops where it sleeps.
asio::awaitable<void> sleep_for(std::chrono::nanoseconds d);

// Blocking work off the workers. `run_blocking(fn)` runs `fn` on a thread of a small pool that
// belongs to the runtime's io context (at most BLOCKING_THREADS_MAX at once; calls beyond wait
// their turn) while the awaiting coroutine stays suspended, then resumes it on its own executor
// with fn's result, or rethrows fn's exception there. The pending call keeps the context from
// running out of work. Cancelling the wait (a time-out, an abort) unwinds the awaiting coroutine
// at once with an asio exception; fn runs on to its end and its result is dropped. So does a
// runtime dropped meanwhile: the awaiting coroutine is destroyed with the runtime, without
// waiting for fn. fn must therefore own what it touches (capture by value or shared ownership),
// never locals of the awaiting coroutine. A pool that cannot start any thread makes the wait
// throw std::system_error. Name a capturing lambda before the co_await that runs it: GCC 12
// destroys captures of a lambda written inside a co_await expression twice.
inline constexpr unsigned BLOCKING_THREADS_MAX = 8;
inline constexpr const char* BLOCKING_THREAD_NAME = "qor-net-block";  // at most 15 bytes

namespace detail {
// One call's work and outcome, shared by the pool thread and the awaiting coroutine.
class BlockingJob {
 public:
  virtual ~BlockingJob() = default;
  // Runs the work once, keeping its outcome; never throws.
  virtual void run() noexcept = 0;
};

template <class F, class R>
class TypedBlockingJob final : public BlockingJob {
 public:
  explicit TypedBlockingJob(F fn) : fn_(std::move(fn)) {}
  void run() noexcept override {
    try {
      if constexpr (std::is_void_v<R>) {
        fn_();
      } else {
        value_.emplace(fn_());
      }
    } catch (...) {
      error_ = std::current_exception();
    }
  }
  R take() {
    // The job lets go of the exception as it hands it on, so the awaiting side holds the last
    // reference and frees it where it was caught.
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    if constexpr (!std::is_void_v<R>) return std::move(*value_);
  }

 private:
  F fn_;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value_{};
  std::exception_ptr error_;
};

// Queues `job` on the pool of the awaiting coroutine's io context and completes once it ran.
// A plain function, not a coroutine, so no pointer passes through a coroutine's parameters.
asio::awaitable<void> await_blocking_job(const std::shared_ptr<BlockingJob>& job);

template <class R, class J>
asio::awaitable<R> run_blocking_job(std::shared_ptr<J> job) {
  const std::shared_ptr<BlockingJob> erased = job;
  co_await await_blocking_job(erased);
  if constexpr (std::is_void_v<R>) {
    job->take();
  } else {
    co_return job->take();
  }
}

// Threads of the pool that `ex`'s context owns, running or idle (for tests).
unsigned blocking_threads(const asio::any_io_executor& ex);
}  // namespace detail

template <class F>
asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> run_blocking(F&& fn) {
  using Fn = std::decay_t<F>;
  using R = std::invoke_result_t<Fn&>;
  auto job = std::make_shared<detail::TypedBlockingJob<Fn, R>>(std::forward<F>(fn));
  return detail::run_blocking_job<R>(std::move(job));
}

// A wake-up: `notify_one` wakes one waiter or, with none waiting, leaves a permit that the next
// `wait` consumes at once; `notify_all` wakes every current waiter. Safe from any thread.
class Notify {
 public:
  explicit Notify(asio::any_io_executor ex);
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // A cancelled wait unwinds its task (see unwind_if_cancelled); false only when the
  // wait ended without a wake-up for another reason.
  asio::awaitable<bool> wait();
  void notify_one();
  void notify_all();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A mutex for coroutines: `lock` suspends instead of blocking a worker; the guard unlocks.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        reset();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { reset(); }
    explicit operator bool() const { return m_ != nullptr; }
    void reset() {
      if (m_ != nullptr) std::exchange(m_, nullptr)->unlock();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  explicit AsyncMutex(asio::any_io_executor ex) : waiters_(std::move(ex)) {}
  // Empty guard when cancelled while waiting.
  asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  void unlock();
  std::atomic<bool> locked_{false};
  Notify waiters_;
};

// A handle that cancels one spawned task from any thread; cancelling a finished task does nothing.
class CancelHandle {
 public:
  virtual ~CancelHandle() = default;
  virtual void cancel() = 0;
};
// Spawns `task` on a strand of its own so that the handle can cancel it safely.
std::shared_ptr<CancelHandle> spawn_cancellable(asio::any_io_executor ex,
                                                asio::awaitable<void> task);

// Tasks spawned for one owner; dropping the owner's group (`cancel_all`) cancels every one still
// running and refuses new ones.
class TaskGroup {
 public:
  explicit TaskGroup(asio::any_io_executor ex)
      : ex_(std::move(ex)), state_(std::make_shared<State>()) {}
  // Returns a handle that cancels this one task; a closed group starts nothing.
  std::shared_ptr<CancelHandle> spawn(asio::awaitable<void> task);
  // Cancels every running task and refuses new ones.
  void cancel_all();
  std::size_t size() const;

 private:
  struct State {
    mutable std::mutex mu;
    std::uint64_t next = 0;
    bool closed = false;
    std::map<std::uint64_t, std::shared_ptr<CancelHandle>> running;
  };
  static asio::awaitable<void> run(asio::awaitable<void> task, std::shared_ptr<State> st,
                                   std::uint64_t id);
  asio::any_io_executor ex_;
  std::shared_ptr<State> state_;
};

// A set of spawned tasks whose results are taken in the order the tasks finish. Dropping the set
// (or `abort_all`) cancels every task still running.
template <class T>
class TaskSet {
 public:
  explicit TaskSet(asio::any_io_executor ex) : ex_(ex), shared_(std::make_shared<Shared>(ex)) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { abort_all(); }

  void spawn(asio::awaitable<T> task);
  // The result of the next task to finish; empty when the set holds no task (or when cancelled).
  asio::awaitable<std::optional<T>> join_next();
  // Tasks running plus results not yet taken.
  std::size_t size() const {
    std::lock_guard lk(shared_->mu);
    return shared_->running.size() + shared_->done.size();
  }
  bool empty() const { return size() == 0; }
  void abort_all();

 private:
  struct Shared {
    explicit Shared(asio::any_io_executor ex) : changed(std::move(ex)) {}
    mutable std::mutex mu;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, std::shared_ptr<CancelHandle>> running;
    std::deque<T> done;
    Notify changed;
  };
  static asio::awaitable<void> run_one(asio::awaitable<T> t, std::shared_ptr<Shared> s,
                                       std::uint64_t id);
  asio::any_io_executor ex_;
  std::shared_ptr<Shared> shared_;
};

template <class T>
asio::awaitable<void> TaskSet<T>::run_one(asio::awaitable<T> t, std::shared_ptr<Shared> s,
                                          std::uint64_t id) {
  std::optional<T> out;
  try {
    out.emplace(co_await std::move(t));
  } catch (...) {
    // A cancelled or failed task leaves no result; the set only hands out finished values.
  }
  {
    std::lock_guard lk(s->mu);
    s->running.erase(id);
    if (out) s->done.push_back(std::move(*out));
  }
  // A joiner that found nothing under the lock may not be waiting yet: the permit that
  // notify_one keeps when nobody waits carries this wake-up to it; notify_all reaches every
  // joiner already waiting.
  s->changed.notify_all();
  s->changed.notify_one();
}

template <class T>
void TaskSet<T>::spawn(asio::awaitable<T> task) {
  auto sh = shared_;
  std::uint64_t id = 0;
  {
    std::lock_guard lk(sh->mu);
    id = sh->next_id++;
    // Registered before the task can finish, so its own erase always finds it.
    sh->running[id] = nullptr;
  }
  // Spawned without the lock: called on a worker, the spawn runs the task inline up to its first
  // wait, and a task that ends before any wait takes the lock itself.
  auto handle = spawn_cancellable(ex_, run_one(std::move(task), sh, id));
  std::lock_guard lk(sh->mu);
  if (auto it = sh->running.find(id); it != sh->running.end()) it->second = std::move(handle);
}

template <class T>
asio::awaitable<std::optional<T>> TaskSet<T>::join_next() {
  auto sh = shared_;
  for (;;) {
    {
      std::lock_guard lk(sh->mu);
      if (!sh->done.empty()) {
        std::optional<T> v(std::move(sh->done.front()));
        sh->done.pop_front();
        co_return v;
      }
      if (sh->running.empty()) co_return std::nullopt;
    }
    bool ok_ = co_await sh->changed.wait();
    if (!ok_) co_return std::nullopt;
  }
}

template <class T>
void TaskSet<T>::abort_all() {
  std::map<std::uint64_t, std::shared_ptr<CancelHandle>> running;
  {
    std::lock_guard lk(shared_->mu);
    running = shared_->running;
  }
  for (auto& [id, c] : running)
    if (c) c->cancel();  // null: still being spawned
}

template <class T>
asio::awaitable<platform::IoResult<T>> bounded(asio::awaitable<platform::IoResult<T>> op,
                                               std::chrono::nanoseconds bound, std::string what) {
  auto r = co_await with_timeout(std::move(op), bound);
  if (!r) {
    co_return platform::io_fail(platform::IoError::make(
        platform::IoKind::TimedOut, what + " timed out after " + format_duration(bound)));
  }
  co_return std::move(*r);
}

}  // namespace qor::net
