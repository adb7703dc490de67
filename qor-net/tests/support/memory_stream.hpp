#pragma once
// An in-memory byte pipe implementing the stream halves, for running frame codecs and
// ceremonies without QUIC. All of its operations run on one io_context thread.

#include <cstddef>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "qor/net/stream_io.hpp"

namespace qor::net::testing {

// One direction: what the sink writes, the source reads.
class MemoryPipe {
 public:
  explicit MemoryPipe(asio::any_io_executor executor);
  ~MemoryPipe();
  MemoryPipe(const MemoryPipe&) = delete;
  MemoryPipe& operator=(const MemoryPipe&) = delete;

  ByteSink& sink();
  ByteSource& source();

  // Later reads and writes fail with this error (a reset stream).
  void fail(platform::IoError error);
  // The write_all call after `ok_writes` successful ones fails with `error`, writing nothing.
  void fail_write_after(std::size_t ok_writes, platform::IoError error);
  // Every byte written so far, whether read or not.
  const Bytes& written() const;
  bool finished() const;

 private:
  struct State;
  class Sink;
  class Source;
  std::shared_ptr<State> state_;
  std::unique_ptr<Sink> sink_;
  std::unique_ptr<Source> source_;
};

// Two pipes, one per direction: side a writes to b and reads from b.
struct Duplex {
  explicit Duplex(asio::any_io_executor executor) : a_to_b(executor), b_to_a(executor) {}
  MemoryPipe a_to_b;
  MemoryPipe b_to_a;
  ByteSink& a_send() { return a_to_b.sink(); }
  ByteSource& a_recv() { return b_to_a.source(); }
  ByteSink& b_send() { return b_to_a.sink(); }
  ByteSource& b_recv() { return a_to_b.source(); }
};

// Runs the io_context until the awaitable is done and returns its result.
template <class T>
T run_until_done(asio::io_context& io, asio::awaitable<T> work) {
  std::optional<T> result;
  auto fut = asio::co_spawn(
      io,
      [&result, w = std::move(work)]() mutable -> asio::awaitable<void> {
        result.emplace(co_await std::move(w));
      },
      asio::use_future);
  io.restart();
  io.run();
  fut.get();
  return std::move(*result);
}

}  // namespace qor::net::testing
