#include "qor/term/reader.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace qor::term {

struct OutputReaderHandle::State {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
};

bool OutputReaderHandle::finished() const {
  std::lock_guard lock(state_->mutex);
  return state_->done;
}

bool OutputReaderHandle::wait_finished(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->done_cv.wait_for(lock, timeout, [&] { return state_->done; });
}

std::size_t count_cursor_requests(std::string_view chunk, std::uint8_t& state) {
  std::size_t count = 0;
  for (char b : chunk) {
    if (b == CURSOR_REQUEST[state]) {
      if (++state == CURSOR_REQUEST.size()) {
        ++count;
        state = 0;
      }
    } else {
      state = b == '\x1b' ? 1 : 0;
    }
  }
  return count;
}

void output_reader_loop(const ReadFn& read, PtyWriter& writer, const ChunkCallback& on_chunk) {
  char buf[OUTPUT_READ_SIZE];
  std::uint8_t match = 0;
  while (true) {
    auto n = read(buf, sizeof buf);
    if (!n) {
      if (n.error().kind == platform::IoKind::Interrupted) continue;
      return;
    }
    if (*n == 0) return;
    std::string_view chunk(buf, *n);
    // The answer goes in before the chunk is handed on, so a program waiting for it is never
    // held up by a slow consumer of its output.
    if (std::size_t k = count_cursor_requests(chunk, match); k > 0)
      writer.write_repeated(CURSOR_REPLY, k);
    on_chunk(chunk);
  }
}

OutputReaderHandle start_output_reader_on(PtyReader reader, std::shared_ptr<PtyWriter> writer,
                                          ChunkCallback on_chunk) {
  auto state = std::make_shared<OutputReaderHandle::State>();
  auto finish = [](OutputReaderHandle::State& s) {
    std::lock_guard lock(s.mutex);
    s.done = true;
    s.done_cv.notify_all();
  };
  try {
    std::thread([state, finish, reader = std::move(reader), writer = std::move(writer),
                 on_chunk = std::move(on_chunk)]() mutable {
      output_reader_loop([&](char* b, std::size_t l) { return reader.read(b, l); }, *writer,
                         on_chunk);
      // Release the callback (and whatever it holds) before telling anyone we are done.
      on_chunk = nullptr;
      writer.reset();
      finish(*state);
    }).detach();
  } catch (const std::system_error&) {
    // No thread, no reader: the output stream is closed and the session reads as ended.
    finish(*state);
  }
  return OutputReaderHandle(state);
}

PtyResult<OutputReaderHandle> start_output_reader(PtySession& session, ChunkCallback on_chunk) {
  auto reader = session.take_reader();
  if (!reader) return std::unexpected(reader.error());
  return start_output_reader_on(std::move(*reader), session.writer(), std::move(on_chunk));
}

}  // namespace qor::term
