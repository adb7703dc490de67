#pragma once
// Local stream sockets in place of named pipes: a name is a Unix-domain socket in the per-user
// runtime directory. Both sides check the other's uid before anything is exchanged.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "qor/platform/fd.hpp"
#include "qor/platform/stream.hpp"

namespace qor::platform {

// sun_path holds 108 bytes with its terminator.
inline constexpr std::size_t MAX_SOCKET_PATH = 107;

// Which peer uids a side accepts: `uid` itself, and root.
struct PeerPolicy {
  uid_t uid;
  bool allows(uid_t peer) const { return peer == uid || peer == 0; }
  // The policy of this process: the effective user (see runtime_dir.hpp).
  static PeerPolicy current();
};

class LocalStream;

// Ends a stream's connection from outside the thread that serves it, while any part of the
// stream lives (the stream or either half); once all of it is gone, nothing. The socket stays
// open while a shutdown runs, so its descriptor never names another file.
class StreamCloser {
 public:
  StreamCloser() = default;
  // Both directions end: the peer reads end of input, and so does our reader.
  void shutdown_both() const;
  // Whether the connection is over in both directions (the peer closed its socket, or both ends
  // were shut down), without waiting; a peer that only ended its sending direction still reads
  // our replies and is not gone. True once nothing of the stream is left.
  bool peer_gone() const;

 private:
  friend class LocalStream;
  explicit StreamCloser(std::weak_ptr<UniqueFd> fd) : fd_(std::move(fd)) {}
  std::weak_ptr<UniqueFd> fd_;
};

// How long reads of a stream may wait: each read at most `timeout`, and all of them together no
// later than `deadline`; neither set means reads wait for the peer without a bound.
struct ReadBound {
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The point in time the next read started now may wait until, when there is one.
  std::optional<std::chrono::steady_clock::time_point> limit() const;
};

// The read side of a split stream; owned by one reader thread.
class LocalReadHalf final : public Reader {
 public:
  // Waits within the read bound; a peer that sends nothing in time fails with IoKind::TimedOut.
  IoResult<std::size_t> read_some(std::span<std::uint8_t> out) override;
  // One read that waits at most `timeout` for the first byte, whatever the read bound says.
  IoResult<std::size_t> read_some_within(std::span<std::uint8_t> out,
                                         std::chrono::milliseconds timeout);
  // Bounds each later read (read_some, and so read_exact and frame reads) by `timeout`;
  // nullopt removes the bound.
  void set_read_timeout(std::optional<std::chrono::milliseconds> timeout) {
    bound_.timeout = timeout;
  }
  // Bounds all later reads together: none waits past `deadline`; nullopt removes it.
  void set_read_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    bound_.deadline = deadline;
  }
  // Waits at most `timeout` until a read would not wait (bytes, end of input or an error);
  // reads nothing. False when the time passed first.
  bool wait_readable(std::chrono::milliseconds timeout) const;

 private:
  friend class LocalStream;
  LocalReadHalf(std::shared_ptr<UniqueFd> fd, ReadBound bound)
      : fd_(std::move(fd)), bound_(bound) {}
  std::shared_ptr<UniqueFd> fd_;
  ReadBound bound_;
};

// The write side of a split stream; callers that share it serialise their frames themselves.
class LocalWriteHalf final : public Writer {
 public:
  IoResult<void> write_all(std::span<const std::uint8_t> data) override;
  // Writes every byte, waiting at most `timeout` in all for the peer to take them; a peer that
  // stops reading fails with IoKind::TimedOut (some bytes may already have gone out).
  IoResult<void> write_all_within(std::span<const std::uint8_t> data,
                                  std::chrono::milliseconds timeout);
  // Writes `pieces` back to back, as many at a time as one system call takes. Each piece has
  // `per_piece` to itself, counted from the moment the piece before it was done (the first from
  // the call), so a peer that keeps reading is never cut off however many pieces there are; one
  // that stops fails with IoKind::TimedOut. `whole` (optional) tells how many pieces went out
  // whole, also on failure.
  IoResult<void> write_pieces_within(std::span<const std::span<const std::uint8_t>> pieces,
                                     std::chrono::milliseconds per_piece,
                                     std::size_t* whole = nullptr);
  // What the socket takes at once, never waiting: how many bytes went out (0 when its buffer
  // is full).
  IoResult<std::size_t> write_now(std::span<const std::uint8_t> data);
  // Ends our sending direction; the peer reads end of input.
  void shutdown_write();
  // Ends both directions: the peer reads end of input and our reader wakes with end of input.
  void shutdown_both();

 private:
  friend class LocalStream;
  explicit LocalWriteHalf(std::shared_ptr<UniqueFd> fd) : fd_(std::move(fd)) {}
  std::shared_ptr<UniqueFd> fd_;
};

// A connected blocking duplex stream.
class LocalStream final : public Reader, public Writer {
 public:
  explicit LocalStream(UniqueFd fd) : fd_(std::make_shared<UniqueFd>(std::move(fd))) {}
  LocalStream(LocalStream&&) noexcept = default;
  LocalStream& operator=(LocalStream&&) noexcept = default;

  // Waits within the read bound; a peer that sends nothing in time fails with IoKind::TimedOut.
  IoResult<std::size_t> read_some(std::span<std::uint8_t> out) override;
  // One read that waits at most `timeout` for the first byte, whatever the read bound says.
  IoResult<std::size_t> read_some_within(std::span<std::uint8_t> out,
                                         std::chrono::milliseconds timeout);
  // Bounds each later read (read_some, and so read_exact and frame reads) by `timeout`;
  // nullopt removes the bound. The read half of a later split() starts with the same bound.
  void set_read_timeout(std::optional<std::chrono::milliseconds> timeout) {
    bound_.timeout = timeout;
  }
  // Bounds all later reads together: none waits past `deadline`; nullopt removes it.
  void set_read_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    bound_.deadline = deadline;
  }
  IoResult<void> write_all(std::span<const std::uint8_t> data) override;
  void shutdown_write();
  int native_handle() const { return fd_->get(); }
  // The process at the other end as it connected (SO_PEERCRED), when the system says.
  std::optional<pid_t> peer_pid() const;
  // A handle that can end this connection from another thread.
  StreamCloser closer() const { return StreamCloser(fd_); }

  // The two halves share the socket; it closes when both (and this stream) are gone.
  std::pair<std::unique_ptr<LocalReadHalf>, std::shared_ptr<LocalWriteHalf>> split();

  // A connected pair, for tests and in-process plumbing.
  static IoResult<std::pair<LocalStream, LocalStream>> pair();

 private:
  std::shared_ptr<UniqueFd> fd_;
  ReadBound bound_;
};

// A listening socket. Dropping it removes its socket file (when the file is still ours).
class LocalListener {
 public:
  // Listens on RUNTIME/name. A socket file that answers no connect is stale and replaced; one
  // that a live server holds fails with IoKind::AddrInUse. The check, the removal and the bind
  // run under the lock file "<socket>.lock" beside the socket, so of two binds racing over a
  // stale file exactly one wins.
  static IoResult<LocalListener> bind(std::string_view name);
  // The same at an explicit path, accepting the peers that `policy` allows.
  static IoResult<LocalListener> bind_path(const std::filesystem::path& path, PeerPolicy policy);

  LocalListener(LocalListener&&) noexcept = default;
  LocalListener& operator=(LocalListener&&) noexcept;
  ~LocalListener();

  // Blocks for the next connection whose peer the policy allows; others are closed at once,
  // before anything is read from them. Running out of descriptors or memory is an error for
  // which IoError::is_transient_accept_error() holds: pause and accept again.
  IoResult<LocalStream> accept();
  // Whether a connection waits to be accepted, without taking it.
  bool connection_waiting() const;
  const std::filesystem::path& path() const { return path_; }
  // Removes the socket file now, so later connects fail.
  void remove_file();

 private:
  LocalListener(UniqueFd fd, std::filesystem::path path, PeerPolicy policy, dev_t dev, ino_t ino)
      : fd_(std::move(fd)), path_(std::move(path)), policy_(policy), dev_(dev), ino_(ino) {}
  UniqueFd fd_;
  std::filesystem::path path_;
  PeerPolicy policy_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Connects to RUNTIME/name and checks the server's uid before returning.
IoResult<LocalStream> connect_local(std::string_view name);
IoResult<LocalStream> connect_local_path(const std::filesystem::path& path, PeerPolicy policy);
// The same, waiting at most `timeout` for a server whose backlog is full (IoKind::TimedOut).
IoResult<LocalStream> connect_local_within(std::string_view name,
                                           std::chrono::milliseconds timeout);
IoResult<LocalStream> connect_local_path_within(const std::filesystem::path& path,
                                                PeerPolicy policy,
                                                std::chrono::milliseconds timeout);

// The socket path of a name in the runtime directory (creating the directory when needed).
IoResult<std::filesystem::path> local_socket_path(std::string_view name);

// Which file a socket path names now, so that a later removal takes that file and never a
// successor's.
struct SocketFileId {
  std::filesystem::path path;
  dev_t dev = 0;
  ino_t ino = 0;
};
// The socket file at `path`; nothing when there is none.
std::optional<SocketFileId> socket_file_id(const std::filesystem::path& path);
// A server's end: under the bind lock, removes the socket file when it is still `id`'s, and
// the lock file beside it. True when the socket file was removed.
bool remove_socket_files(const SocketFileId& id);

// The uid of the process at the other end of a connected Unix socket.
IoResult<uid_t> peer_uid(int fd);

// Makes writes to a closed socket fail with EPIPE instead of killing the process.
void ignore_sigpipe();

}  // namespace qor::platform
