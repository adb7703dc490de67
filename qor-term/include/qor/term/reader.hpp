#pragma once
// The session's output reader: a thread that drains the console in reads of 8192 bytes,
// answers the terminal's cursor-position request itself (programs that ask and get no answer
// hang), and hands every chunk on unchanged and in order.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "qor/platform/detached.hpp"
#include "qor/term/pty.hpp"

namespace qor::term {

inline constexpr std::size_t OUTPUT_READ_SIZE = 8192;
// The shortest read that is topped up from what is ready (see output_reader_loop). A console
// under streaming output hands out about half a chunk a read; output that comes in pieces below
// this is not streaming, and what the program writes next is not there yet.
inline constexpr std::size_t OUTPUT_TOP_UP_FROM = 1024;
// ESC [ 6 n, the request, and ESC [ 1 ; 1 R, the answer we always give.
inline constexpr std::string_view CURSOR_REQUEST = "\x1b[6n";
inline constexpr std::string_view CURSOR_REPLY = "\x1b[1;1R";

// Counts the requests completed within `chunk`. `state` is how many bytes of a request were
// matched so far (0 to 3); it carries over to the next chunk so a split request is caught.
std::size_t count_cursor_requests(std::string_view chunk, std::uint8_t& state);

// Called on the reader thread with each chunk of 1 to 8192 bytes. The view points into the
// reader's buffer: copy what you keep.
using ChunkCallback = std::function<void(std::string_view)>;

// Called on the reader thread when the output pauses: after a chunk, once nothing more is ready
// at once, before the reader waits for more, and before the reader ends. A consumer that lets
// work pile up while output streams (wake-ups of its own threads) does it here at the latest.
using PauseCallback = std::function<void()>;

// The source the loop reads from (the console's output stream, or a test's stand-in).
using ReadFn = std::function<platform::IoResult<std::size_t>(char*, std::size_t)>;

// Runs until end of output or a read error other than an interruption. With `read_ready` (reads
// what is there already, without waiting; 0 when nothing is), a read that came back short is
// topped up from it to a full chunk: under streaming output a console hands out about half a
// chunk per read, and every chunk costs a frame and a queue slot per subscriber. A read shorter
// than OUTPUT_TOP_UP_FROM is taken as all there was, and not topped up. `on_pause`
// (optional) is told when the output pauses; without `read_ready` the loop cannot tell that more
// is there, and tells it after every chunk.
void output_reader_loop(const ReadFn& read, PtyWriter& writer, const ChunkCallback& on_chunk,
                        const ReadFn& read_ready = {}, const PauseCallback& on_pause = {});

// The reader thread's handle: it is never joined, but one can tell whether it ended.
using OutputReaderHandle = platform::DetachedThread;

// Takes the session's output stream (ReaderTaken when it was taken before) and its writer, and
// starts the reader thread, detached.
PtyResult<OutputReaderHandle> start_output_reader(PtySession& session, ChunkCallback on_chunk,
                                                  PauseCallback on_pause = {});

// The same over a given stream and writer.
OutputReaderHandle start_output_reader_on(PtyReader reader, std::shared_ptr<PtyWriter> writer,
                                          ChunkCallback on_chunk, PauseCallback on_pause = {});

}  // namespace qor::term
