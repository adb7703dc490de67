#pragma once
// Pseudo-terminals: a master/slave pair opened at a size, a program started on the slave as the
// leader of a new session with the slave as its controlling terminal, resizing, and read and
// write handles on the master that each own a descriptor of their own.

#include <cstddef>
#include <cstdint>

#include "qor/platform/fd.hpp"
#include "qor/platform/io_error.hpp"
#include "qor/platform/process.hpp"

namespace qor::platform {

struct PtyPair {
  UniqueFd master;
  UniqueFd slave;
};

// Opens a pair of `rows` by `cols` (pixel sizes 0), both ends close-on-exec. The master does not
// block: Linux leaves a write into a full console blocked for good once its program is gone, so
// the helpers below wait by polling instead and notice the hang-up.
IoResult<PtyPair> open_pty(std::uint16_t rows, std::uint16_t cols);

// Starts `spec` on the slave (its stream fields are ignored). The caller closes its slave
// afterwards, so the master reads end of output once the program and its heirs let go of it.
IoResult<ChildProcess> spawn_on_pty(int slave_fd, ProcessSpec spec);

IoResult<void> resize_pty(int master_fd, std::uint16_t rows, std::uint16_t cols);

// A new close-on-exec descriptor for the same open file.
IoResult<UniqueFd> dup_fd(int fd);

// Reads a master, waiting for output. Linux reports the slave side gone as EIO; that is end of
// output here (0). An interrupted wait is the error kind Interrupted.
IoResult<std::size_t> read_pty(int master_fd, void* buf, std::size_t len);

// The same, also watching `end_fd`: once it reports readable or hung up (the session's program
// has ended), output still arriving is read, and the first wait of END_GRACE without any ends
// the output (0). So a process that left the session but holds the console open (setsid) cannot
// keep the reader from its end.
inline constexpr int END_GRACE_MS = 100;
IoResult<std::size_t> read_pty_until_end(int master_fd, int end_fd, void* buf, std::size_t len);

// One read of what a master holds already, without waiting: 0 when nothing is there (or the
// slave side is gone, which the next waiting read reports as end of output).
IoResult<std::size_t> read_pty_ready(int master_fd, void* buf, std::size_t len);

// Writes every byte into a master (or any descriptor), waiting while the console's input is
// full; fails once the program side has hung up.
IoResult<void> write_pty(int master_fd, const void* data, std::size_t len);

// Writes into a master (non-blocking, as open_pty makes it) what its console takes at once,
// never waiting: how many bytes went in, from 0 (the input is full) to `len`.
IoResult<std::size_t> write_pty_now(int master_fd, const void* data, std::size_t len);

}  // namespace qor::platform
