#include "qor/term/reader.hpp"

namespace qor::term {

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

void output_reader_loop(const ReadFn& read, PtyWriter& writer, const ChunkCallback& on_chunk,
                        const ReadFn& read_ready) {
  char buf[OUTPUT_READ_SIZE];
  std::uint8_t match = 0;
  while (true) {
    auto n = read(buf, sizeof buf);
    if (!n) {
      if (n.error().kind == platform::IoKind::Interrupted) continue;
      return;
    }
    if (*n == 0) return;
    std::size_t got = *n;
    // Only what is already there: a failure or an empty answer leaves the chunk as it is, and
    // the next waiting read reports whatever the matter is.
    while (read_ready && got < sizeof buf) {
      auto more = read_ready(buf + got, sizeof buf - got);
      if (!more || *more == 0) break;
      got += *more;
    }
    std::string_view chunk(buf, got);
    // The answer goes in before the chunk is handed on, so a program waiting for it is never
    // held up by a slow consumer of its output.
    if (std::size_t k = count_cursor_requests(chunk, match); k > 0)
      writer.write_repeated(CURSOR_REPLY, k);
    on_chunk(chunk);
  }
}

OutputReaderHandle start_output_reader_on(PtyReader reader, std::shared_ptr<PtyWriter> writer,
                                          ChunkCallback on_chunk) {
  auto stream = std::make_shared<PtyReader>(std::move(reader));
  return platform::start_detached([stream = std::move(stream), writer = std::move(writer),
                                   on_chunk = std::move(on_chunk)] {
    output_reader_loop([&](char* b, std::size_t l) { return stream->read(b, l); }, *writer,
                       on_chunk, [&](char* b, std::size_t l) { return stream->read_ready(b, l); });
  });
}

PtyResult<OutputReaderHandle> start_output_reader(PtySession& session, ChunkCallback on_chunk) {
  auto reader = session.take_reader();
  if (!reader) return std::unexpected(reader.error());
  return start_output_reader_on(std::move(*reader), session.writer(), std::move(on_chunk));
}

}  // namespace qor::term
