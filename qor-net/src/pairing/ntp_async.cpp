#include "qor/net/pairing/ntp_async.hpp"

#include <memory>
#include <system_error>
#include <thread>

#include <asio.hpp>

namespace qor::net::pairing {

namespace {

// Hands the refresh to a thread of its own and resumes the waiting coroutine on its executor.
template <class Handler, class Executor>
void refresh_on_thread(CeremonyClock& clock, Handler handler, Executor executor) {
  struct Pending {
    Handler handler;
    asio::executor_work_guard<Executor> work;
  };
  auto pending =
      std::make_shared<Pending>(Pending{std::move(handler), asio::make_work_guard(executor)});
  auto complete = [](std::shared_ptr<Pending> p, std::int64_t value) {
    auto target = asio::get_associated_executor(p->handler, p->work.get_executor());
    asio::post(target, [p, value]() mutable {
      std::move(p->handler)(value);
      p->work.reset();
    });
  };
  try {
    std::thread([&clock, pending, complete] { complete(pending, clock.offset()); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: run on the system time rather than block the runtime.
    complete(pending, 0);
  }
}

}  // namespace

asio::awaitable<std::int64_t> ntp_offset_async(CeremonyClock& clock) {
  if (auto fresh = clock.fresh_offset()) co_return *fresh;
  auto executor = co_await asio::this_coro::executor;
  const std::int64_t offset =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::int64_t)>(
          [&clock, executor](auto handler) {
            refresh_on_thread(clock, std::move(handler), executor);
          },
          asio::use_awaitable);
  co_return offset;
}

asio::awaitable<std::uint64_t> ceremony_now_async(CeremonyClock& clock) {
  const std::int64_t offset = co_await ntp_offset_async(clock);
  co_return clock.now_with(offset);
}

asio::awaitable<std::uint64_t> ceremony_now_async() {
  co_return co_await ceremony_now_async(process_ceremony_clock());
}

}  // namespace qor::net::pairing
