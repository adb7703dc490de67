// The output reader's loop: reads from the console, counts cursor-position requests across chunk
// ends, answers them, and hands each chunk on in order.

#include "qor/term/reader.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace qor::term {

namespace {
// How long the reader waits between tries of replies the console did not take, at first and at
// most (a console reports no room coming, so it is looked at again).
constexpr std::chrono::milliseconds REPLY_RETRY_FIRST{1};
constexpr std::chrono::milliseconds REPLY_RETRY_LAST{50};
constexpr std::chrono::seconds REPLY_RETRY_FOR{10};
}  // namespace

std::size_t count_cursor_requests(std::string_view chunk, std::uint8_t& state) {
  std::size_t count = 0;
  const char* p = chunk.data();
  const char* const end = p + chunk.size();
  while (p < end) {
    if (state == 0) {
      // Outside a request only an escape matters: streaming output is skipped a word at a time,
      // not byte by byte (this runs over every byte the program writes).
      p = static_cast<const char*>(std::memchr(p, '\x1b', static_cast<std::size_t>(end - p)));
      if (!p) break;
      state = 1;
      ++p;
      continue;
    }
    const char b = *p++;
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

void output_reader_loop(const ReadFn& read, PtyWriter& writer, const ChunkCallback& on_chunk,
                        const ReadFn& read_ready, const PauseCallback& on_pause) {
  char buf[OUTPUT_READ_SIZE];
  std::uint8_t match = 0;
  // A chunk went on that filled the buffer: whether more is there is not known yet, and the pause
  // is told only once a ready read finds nothing.
  bool pause_owed = false;
  const auto pause = [&] {
    pause_owed = false;
    if (on_pause) on_pause();
  };
  while (true) {
    std::size_t got = 0;
    if (pause_owed) {
      // A failure here is left to the waiting read below, which reports whatever the matter is.
      auto n = read_ready(buf, sizeof buf);
      if (n && *n > 0) got = *n;
      if (got == 0) pause();
    }
    if (got == 0 && read_ready && writer.replies_waiting()) {
      // Replies wait for a program that reads no input: output is looked for without waiting,
      // and between looks the replies are tried again, until they went in or output came.
      auto nap = REPLY_RETRY_FIRST;
      // Not for ever: past this the waiting read takes over (it sees the program's end), and the
      // replies go at the next output or input.
      const auto give_up = std::chrono::steady_clock::now() + REPLY_RETRY_FOR;
      while (writer.replies_waiting() && std::chrono::steady_clock::now() < give_up) {
        auto n = read_ready(buf, sizeof buf);
        if (!n) break;  // the waiting read below reports it
        if (*n > 0) {
          got = *n;
          break;
        }
        if (writer.flush_replies()) break;
        std::this_thread::sleep_for(nap);
        nap = std::min(nap * 2, REPLY_RETRY_LAST);
      }
    }
    if (got == 0) {
      auto n = read(buf, sizeof buf);
      if (!n) {
        if (n.error().kind == platform::IoKind::Interrupted) continue;
        return;
      }
      if (*n == 0) return;
      got = *n;
    }
    // Only what is already there: a failure or an empty answer leaves the chunk as it is, and
    // the next waiting read reports whatever the matter is. A read this short took all the
    // console held (a key's echo, a prompt): looking again would find nothing, at a system call
    // a key.
    bool drained = !read_ready || got < OUTPUT_TOP_UP_FROM;
    while (!drained && got < sizeof buf) {
      auto more = read_ready(buf + got, sizeof buf - got);
      if (!more || *more == 0) {
        drained = true;
        break;
      }
      got += *more;
    }
    std::string_view chunk(buf, got);
    // The answer goes in before the chunk is handed on, so a program waiting for it is never
    // held up by a slow consumer of its output. What the console does not take at once waits in
    // the writer's queue: a program that reads no input never stops its own output.
    if (std::size_t k = count_cursor_requests(chunk, match); k > 0) {
      if (pause_owed) pause();
      (void)writer.offer_replies(CURSOR_REPLY, k);
    }
    on_chunk(chunk);
    if (drained)
      pause();
    else
      pause_owed = true;
  }
}

OutputReaderHandle start_output_reader_on(PtyReader reader, std::shared_ptr<PtyWriter> writer,
                                          ChunkCallback on_chunk, PauseCallback on_pause) {
  auto stream = std::make_shared<PtyReader>(std::move(reader));
  return platform::start_detached([stream = std::move(stream), writer = std::move(writer),
                                   on_chunk = std::move(on_chunk), on_pause = std::move(on_pause)] {
    output_reader_loop([&](char* b, std::size_t l) { return stream->read(b, l); }, *writer,
                       on_chunk, [&](char* b, std::size_t l) { return stream->read_ready(b, l); },
                       on_pause);
  });
}

PtyResult<OutputReaderHandle> start_output_reader(PtySession& session, ChunkCallback on_chunk,
                                                  PauseCallback on_pause) {
  auto reader = session.take_reader();
  if (!reader) return std::unexpected(reader.error());
  return start_output_reader_on(std::move(*reader), session.writer(), std::move(on_chunk),
                                std::move(on_pause));
}

}  // namespace qor::term
