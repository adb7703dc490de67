// Local stream sockets on Linux: Unix-domain sockets in the runtime directory, the peer's uid
// checked through SO_PEERCRED, and reads and writes bounded by deadlines.

#include "qor/platform/local_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "qor/platform/file_lock.hpp"
#include "qor/platform/runtime_dir.hpp"

namespace qor::platform {
namespace {

// Turns a path into the address that bind and connect take. The length test has to come before the
// copy, since memcpy has no bound of its own.
IoResult<sockaddr_un> make_addr(const std::filesystem::path& path) {
  const std::string& s = path.native();
  if (s.size() > MAX_SOCKET_PATH) {
    return io_fail(IoError::make(IoKind::InvalidInput,
                                 fmt::format("socket path too long ({} bytes, at most {}): {}",
                                             s.size(), MAX_SOCKET_PATH, s)));
  }
  // Zeroed first, so the bytes after the path stay zero. That lets callers pass the full
  // sizeof(sockaddr_un) as the length: the kernel ends the name at the first zero byte.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, s.data(), s.size());
  return addr;
}

// SOCK_CLOEXEC sets the flag in the same call that makes the socket, so a fork and exec on another
// thread cannot slip in between and inherit it.
IoResult<UniqueFd> new_socket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return io_fail_errno(errno);
  return UniqueFd(fd);
}

// How long a bind waits for another bind of the same name to finish its check.
constexpr std::chrono::milliseconds BIND_LOCK_WAIT{5000};

// Connects without any credential check. The staleness probe connects without blocking: a live
// server whose backlog is full answers EAGAIN at once instead of holding the probe. With a
// timeout, a connect that waits for room in the backlog gives up after it.
IoResult<UniqueFd> raw_connect(const std::filesystem::path& path, bool nonblocking = false,
                               std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  auto addr = make_addr(path);
  if (!addr) return io_fail(addr.error());
  auto fd = new_socket();
  if (!fd) return io_fail(fd.error());
  // The flag stays on the returned descriptor. The bind probe is what asks for this mode, and it
  // drops the connection without using it.
  if (nonblocking && ::fcntl(fd->get(), F_SETFL, O_NONBLOCK) != 0) return io_fail_errno(errno);
  // A Unix-domain connect waits for the backlog as long as the send timeout says.
  auto set_send_timeout = [&](std::chrono::milliseconds t) {
    // Splits milliseconds into seconds and microseconds: 2500 ms gives tv_sec 2 and tv_usec
    // 500000.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(t.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
    return ::setsockopt(fd->get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
  };
  // To the kernel a zero timeval means no limit, so a timeout of zero or less is raised to 1 ms
  // rather than turning into an endless wait.
  if (timeout && !set_send_timeout(std::max(*timeout, std::chrono::milliseconds(1))))
    return io_fail_errno(errno);
  while (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) !=
         0) {
    if (errno == EINTR) continue;
    // Saved before the messages are built, because formatting and allocation may change errno.
    int err = errno;
    // An expired send timeout shows up as EAGAIN, which becomes TimedOut here. The non-blocking
    // probe is kept out of this branch so that its error still carries the os code that bind_path
    // tests.
    if (timeout && !nonblocking && (err == EAGAIN || err == EWOULDBLOCK)) {
      return io_fail(IoError::make(
          IoKind::TimedOut,
          fmt::format("connect {} timed out: the server accepts nothing", path.string())));
    }
    return io_fail(IoError::from_errno(err, fmt::format("connect {}", path.string())));
  }
  // Zero switches the send timeout off again. If it stayed, a later blocking write_all on this
  // stream would fail with EAGAIN whenever the peer was slow to read.
  if (timeout && !set_send_timeout(std::chrono::milliseconds(0))) return io_fail_errno(errno);
  return std::move(*fd);
}

using Clock = std::chrono::steady_clock;

// Reads some bytes, waiting for the first one until `limit` when there is one.
IoResult<std::size_t> fd_read(int fd, std::span<std::uint8_t> out,
                              std::optional<Clock::time_point> limit) {
  for (;;) {
    // With a limit, recv itself does not wait; all waiting happens in the poll below, where it can
    // be bounded. Because recv comes before the clock is looked at, bytes that have already
    // arrived are returned even when the limit has passed.
    ssize_t n = ::recv(fd, out.data(), out.size(), limit ? MSG_DONTWAIT : 0);
    // Zero is a success, not an error: for a non-empty buffer it means the peer has ended its side
    // of the stream.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (!limit || (errno != EAGAIN && errno != EWOULDBLOCK)) return io_fail_errno(errno);
    // Rounded up, so 0.4 ms left becomes a 1 ms wait. Rounding down would give 0 and report a
    // timeout before the limit was reached.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*limit - Clock::now());
    if (left.count() <= 0)
      return io_fail(IoError::make(IoKind::TimedOut, "read timed out: the peer sent nothing"));
    pollfd p{fd, POLLIN, 0};
    // The cap keeps the value inside poll's int; 1 << 30 ms is about 12 days, and a longer wait
    // just goes round the loop again. Whether poll woke for data or ran out of time is not looked
    // at: the next recv and clock check decide.
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (r < 0 && errno != EINTR) return io_fail_errno(errno);
  }
}

// An absent value means no bound, so it loses to a present one, and two absent values leave the
// read unbounded.
std::optional<Clock::time_point> earlier(std::optional<Clock::time_point> a,
                                         std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// Blocks for as long as the peer takes to drain its side. A send may take part of the data, so the
// span is trimmed and the rest sent again. After an error the caller is not told how much went
// out. MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE.
IoResult<void> fd_write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_fail_errno(errno);
    }
    if (n == 0) return io_fail(IoError::write_zero());
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

IoResult<void> fd_write_all_within(int fd, std::span<const std::uint8_t> data,
                                   std::chrono::milliseconds timeout) {
  using clock = std::chrono::steady_clock;
  // One deadline covers the whole buffer, and progress does not extend it. fd_write_pieces_within
  // differs here: it renews its deadline as pieces finish.
  const auto deadline = clock::now() + timeout;
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return io_fail(IoError::write_zero());
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return io_fail_errno(errno);
    // The cast drops the fraction, so less than 1 ms left counts as expired. The + 1 in the poll
    // below makes up for that fraction: with 1.5 ms left, left is 1 and poll waits up to 2 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0)
      return io_fail(IoError::make(IoKind::TimedOut, "write timed out: the peer takes nothing"));
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
    if (r < 0 && errno != EINTR) return io_fail_errno(errno);
  }
  return {};
}

// One sendmsg carries at most this many pieces (well under IOV_MAX).
constexpr std::size_t PIECES_PER_SEND = 256;

// Sends many pieces with few system calls, keeping its place as a piece index and an offset into
// that piece. On each way out it stores the number of whole pieces through `whole`, which may be
// null. After a failure the piece at that index may be partly on the wire, so sending it again
// from its start would repeat bytes.
IoResult<void> fd_write_pieces_within(int fd, std::span<const std::span<const std::uint8_t>> pieces,
                                      std::chrono::milliseconds per_piece, std::size_t* whole) {
  std::size_t done = 0;    // pieces written whole
  std::size_t offset = 0;  // bytes of pieces[done] already written
  const auto report = [&] {
    if (whole) *whole = done;
  };
  // Empty pieces are done at once.
  const auto skip_done = [&] {
    // An empty piece matches with offset 0 and size 0, so a run of empty pieces is passed in one
    // go.
    while (done < pieces.size() && offset == pieces[done].size()) {
      ++done;
      offset = 0;
    }
  };
  // Leaves done on a piece with bytes to send. If there is none, the loop below is not entered and
  // the call succeeds with all pieces counted.
  skip_done();
  auto deadline = Clock::now() + per_piece;
  iovec iov[PIECES_PER_SEND];
  while (done < pieces.size()) {
    std::size_t count = 0;
    for (std::size_t i = done; i < pieces.size() && count < PIECES_PER_SEND; ++i) {
      // The piece at done is the one that can be partly sent, so the offset applies to it alone;
      // the later ones go from their first byte.
      const auto skip = i == done ? offset : 0;
      // iov_base is not const, but sendmsg just reads through it, so the caller's data is not
      // changed.
      iov[count].iov_base = const_cast<std::uint8_t*>(pieces[i].data() + skip);
      iov[count].iov_len = pieces[i].size() - skip;
      ++count;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      const std::size_t before = done;
      auto left = static_cast<std::size_t>(n);
      // Spreads the sent bytes over the pieces. With pieces of 3, 0 and 5 bytes and n = 6, the
      // first takes 3, the empty one takes 0, and the last keeps offset 3 with done at 2. n cannot
      // exceed the bytes offered, so done stays in range while left is above zero.
      while (left > 0) {
        const auto rest = pieces[done].size() - offset;
        if (left < rest) {
          offset += left;
          break;
        }
        left -= rest;
        ++done;
        offset = 0;
      }
      // The loop above stops as soon as left is 0, which can leave done on an empty piece. Without
      // this step a tail of empty pieces would be sent as zero bytes and come back as a write_zero
      // error.
      skip_done();
      // A piece that was finished gives the next one a fresh allowance.
      if (done != before) deadline = Clock::now() + per_piece;
      continue;
    }
    if (n == 0) {
      report();
      return io_fail(IoError::write_zero());
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      report();
      return io_fail_errno(errno);
    }
    // The deadline moves when a piece is finished, not on partial progress, so a peer that
    // trickles through one large piece still times out.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      report();
      return io_fail(IoError::make(IoKind::TimedOut, "write timed out: the peer takes nothing"));
    }
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (r < 0 && errno != EINTR) {
      report();
      return io_fail_errno(errno);
    }
  }
  report();
  return {};
}

}  // namespace

// Changes the signal for the whole process. It runs once, so a handler that the program installs
// afterwards is not overwritten by later binds or connects.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

PeerPolicy PeerPolicy::current() {
  return PeerPolicy{effective_user_uid()};
}

// The kernel recorded these credentials at connect, listen or socketpair time, so a peer that
// changes its uid later still shows the old one.
IoResult<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return io_fail_errno(errno);
  return cred.uid;
}

// The kernel reports pid 0 when the peer is not visible in this process's pid namespace, so values
// that name no process become nullopt.
std::optional<pid_t> LocalStream::peer_pid() const {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd_->get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0)
    return std::nullopt;
  return cred.pid;
}

void StreamCloser::shutdown_both() const {
  // lock() keeps the descriptor open during the call, so its number cannot be closed and reused
  // for something else in between. A thread blocked in a read on this socket wakes with end of
  // stream. Once the stream is gone this does nothing.
  if (auto fd = fd_.lock()) ::shutdown(fd->get(), SHUT_RDWR);
}

bool StreamCloser::peer_gone() const {
  auto fd = fd_.lock();
  if (!fd) return true;
  // A stream socket reports POLLHUP only once both directions are shut, whatever else we ask.
  pollfd p{fd->get(), 0, 0};
  // Returns at once. A failed poll counts as not gone, as does a peer that has closed just its
  // writing side.
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Worked out anew for each read: the timeout starts again every time, while the deadline is a
// fixed point. With a 5 s timeout and a deadline 2 s away, the read gets 2 s.
std::optional<Clock::time_point> ReadBound::limit() const {
  std::optional<Clock::time_point> by_timeout;
  if (timeout) by_timeout = Clock::now() + *timeout;
  return earlier(by_timeout, deadline);
}

IoResult<std::size_t> LocalReadHalf::read_some(std::span<std::uint8_t> out) {
  return fd_read(fd_->get(), out, bound_.limit());
}
// True means a read would not block, which includes end of stream and socket errors, so it does
// not promise bytes. False means the time ran out. A signal restarts the wait with the full
// timeout.
bool LocalReadHalf::wait_readable(std::chrono::milliseconds timeout) const {
  pollfd p{fd_->get(), POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(timeout.count(), 1 << 30)));
    if (r >= 0) return r > 0;
    if (errno != EINTR) return true;  // the read says what is wrong
  }
}
// The given timeout stands in for the half's own bound, deadline included; the two are not
// combined.
IoResult<std::size_t> LocalReadHalf::read_some_within(std::span<std::uint8_t> out,
                                                      std::chrono::milliseconds timeout) {
  return fd_read(fd_->get(), out, Clock::now() + timeout);
}
IoResult<void> LocalWriteHalf::write_all(std::span<const std::uint8_t> data) {
  return fd_write_all(fd_->get(), data);
}
IoResult<void> LocalWriteHalf::write_all_within(std::span<const std::uint8_t> data,
                                                std::chrono::milliseconds timeout) {
  return fd_write_all_within(fd_->get(), data, timeout);
}
IoResult<void> LocalWriteHalf::write_pieces_within(
    std::span<const std::span<const std::uint8_t>> pieces, std::chrono::milliseconds per_piece,
    std::size_t* whole) {
  return fd_write_pieces_within(fd_->get(), pieces, per_piece, whole);
}
// Hands over what the kernel has room for and does not wait. A count below data.size(), even 0, is
// a success that means the send buffer is full, and the caller keeps the rest. If an error follows
// a partial send, the error is returned and the count is lost.
IoResult<std::size_t> LocalWriteHalf::write_now(std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n =
        ::send(fd_->get(), data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return io_fail(IoError::write_zero());
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return io_fail_errno(errno);
  }
  return done;
}
// Ends the outgoing direction without closing the descriptor: the peer reads end of stream after
// the bytes already sent, and the read half goes on working.
void LocalWriteHalf::shutdown_write() {
  ::shutdown(fd_->get(), SHUT_WR);
}
// Acts on the socket itself, so a read blocked in the other half wakes too.
void LocalWriteHalf::shutdown_both() {
  ::shutdown(fd_->get(), SHUT_RDWR);
}

IoResult<std::size_t> LocalStream::read_some(std::span<std::uint8_t> out) {
  return fd_read(fd_->get(), out, bound_.limit());
}
IoResult<std::size_t> LocalStream::read_some_within(std::span<std::uint8_t> out,
                                                    std::chrono::milliseconds timeout) {
  return fd_read(fd_->get(), out, Clock::now() + timeout);
}
IoResult<void> LocalStream::write_all(std::span<const std::uint8_t> data) {
  return fd_write_all(fd_->get(), data);
}
void LocalStream::shutdown_write() {
  ::shutdown(fd_->get(), SHUT_WR);
}

// Both halves work on the same descriptor, so shutting the socket down through one is felt by the
// other. The read half starts with the bound set on this stream.
std::pair<std::unique_ptr<LocalReadHalf>, std::shared_ptr<LocalWriteHalf>> LocalStream::split() {
  return {std::unique_ptr<LocalReadHalf>(new LocalReadHalf(fd_, bound_)),
          std::shared_ptr<LocalWriteHalf>(new LocalWriteHalf(fd_))};
}

// Makes two connected ends inside this process, so there is no file on disk and no policy check.
IoResult<std::pair<LocalStream, LocalStream>> LocalStream::pair() {
  ignore_sigpipe();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return io_fail_errno(errno);
  return std::pair<LocalStream, LocalStream>{LocalStream(UniqueFd(fds[0])),
                                             LocalStream(UniqueFd(fds[1]))};
}

// Bind and connect by name both resolve through here, so the same name leads both to the same
// file.
IoResult<std::filesystem::path> local_socket_path(std::string_view name) {
  auto dir = runtime_dir();
  if (!dir) return io_fail(dir.error());
  return *dir / std::string(name);
}

IoResult<LocalListener> LocalListener::bind(std::string_view name) {
  auto path = local_socket_path(name);
  if (!path) return io_fail(path.error());
  return bind_path(*path, PeerPolicy::current());
}

IoResult<LocalListener> LocalListener::bind_path(const std::filesystem::path& path,
                                                 PeerPolicy policy) {
  ignore_sigpipe();
  auto addr = make_addr(path);
  if (!addr) return io_fail(addr.error());
  const std::string& p = path.native();

  // Without the lock two binds could both find the file stale, and the second one's unlink
  // would take the first one's fresh socket off the name: a listener nobody can reach.
  auto lock = FileLock::lock_exclusive_within(p + ".lock", BIND_LOCK_WAIT);
  if (!lock) return io_fail(lock.error());

  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link is refused as not a socket even when it
  // points to one.
  if (::lstat(p.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return io_fail(
          IoError::make(IoKind::AlreadyExists, fmt::format("{} exists and is not a socket", p)));
    }
    // A probe that gets through reaches the running server as a connection that closes at once.
    auto probe = raw_connect(path, true);
    // EAGAIN comes from a live server with a full backlog, so the name is in use even though the
    // connect failed.
    if (probe || probe.error().os_code == EAGAIN) {
      return io_fail(
          IoError::make(IoKind::AddrInUse, fmt::format("{} is served by a running process", p)));
    }
    // Nobody answers: a socket left behind by a process that died.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
      return io_fail(IoError::from_errno(errno, fmt::format("remove stale socket {}", p)));
    }
  }

  auto fd = new_socket();
  if (!fd) return io_fail(fd.error());
  if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0) {
    return io_fail(IoError::from_errno(errno, fmt::format("bind {}", p)));
  }
  // Still under the lock. A socket that is bound but not yet listening refuses connections, so
  // another bind's probe would take it for stale and unlink it.
  if (::listen(fd->get(), 128) != 0) {
    // Saved because the unlink may change errno.
    int err = errno;
    ::unlink(p.c_str());
    return io_fail(IoError::from_errno(err, fmt::format("listen {}", p)));
  }
  // Device and inode identify the file this bind made. The listener keeps them so that its cleanup
  // can tell its own file from a later one at the same path.
  if (::lstat(p.c_str(), &st) != 0) return io_fail_errno(errno);
  return LocalListener(std::move(*fd), path, policy, st.st_dev, st.st_ino);
}

// Captures the identity that remove_socket_files needs, without holding a listener. Anything but a
// socket at the path gives nullopt.
std::optional<SocketFileId> socket_file_id(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  return SocketFileId{path, st.st_dev, st.st_ino};
}

// Returns true when the file at the path was still the one in `id`. If the lock is not had within
// BIND_LOCK_WAIT, nothing is removed and the result is false.
bool remove_socket_files(const SocketFileId& id) {
  const std::string lock_path = id.path.native() + ".lock";
  // Held while both go, as a bind holds it: no bind sees a half-removed pair.
  auto lock = FileLock::lock_exclusive_within(lock_path, BIND_LOCK_WAIT);
  if (!lock) return false;
  struct stat st {};
  const bool present = ::lstat(id.path.c_str(), &st) == 0;
  // The present test comes first because st holds no file's data when lstat failed.
  const bool ours = present && st.st_dev == id.dev && st.st_ino == id.ino;
  if (ours) ::unlink(id.path.c_str());
  // A successor's socket keeps its lock file; with none there the lock file is ours to clear.
  if (ours || !present) ::unlink(lock_path.c_str());
  return ours;
}

LocalListener& LocalListener::operator=(LocalListener&& o) noexcept {
  // Without this test a self-move would delete the listener's own socket file.
  if (this != &o) {
    // The old file must go while path_, dev_ and ino_ still describe it; the lines below overwrite
    // them.
    remove_file();
    fd_ = std::move(o.fd_);
    path_ = std::move(o.path_);
    policy_ = o.policy_;
    dev_ = o.dev_;
    ino_ = o.ino_;
    // A moved-from path has no promised value. Clearing it marks `o` as owning no file, so its
    // destructor leaves alone the socket that now belongs here.
    o.path_.clear();
  }
  return *this;
}

LocalListener::~LocalListener() {
  remove_file();
}

// Run by the destructor and by move assignment. It takes no lock and leaves the .lock file in
// place.
void LocalListener::remove_file() {
  if (path_.empty()) return;
  struct stat st {};
  // Only our own socket: a successor may already have replaced the file.
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    ::unlink(path_.c_str());
  }
  // An empty path means nothing to remove, so a second call does nothing.
  path_.clear();
}

// Looks without waiting. True does not promise that accept returns at once: the waiting peer may
// fail the policy, and accept then waits for the next one.
bool LocalListener::connection_waiting() const {
  pollfd p{fd_.get(), POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0 && (p.revents & POLLIN) != 0;
}

IoResult<LocalStream> LocalListener::accept() {
  for (;;) {
    int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // ECONNABORTED means that one client gave up before it was accepted; the listener still
      // works, so the loop goes on.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return io_fail_errno(errno);
    }
    UniqueFd conn(fd);
    auto uid = peer_uid(conn.get());
    // A refused peer does not end the call. Leaving the loop body destroys conn, which closes the
    // connection, and the caller sees neither the peer nor an error.
    if (!uid || !policy_.allows(*uid)) continue;  // closed before anything is read
    return LocalStream(std::move(conn));
  }
}

IoResult<LocalStream> connect_local(std::string_view name) {
  auto path = local_socket_path(name);
  if (!path) return io_fail(path.error());
  return connect_local_path(*path, PeerPolicy::current());
}

namespace {

IoResult<LocalStream> checked_connect(const std::filesystem::path& path, PeerPolicy policy,
                                      std::optional<std::chrono::milliseconds> timeout) {
  ignore_sigpipe();
  auto fd = raw_connect(path, false, timeout);
  if (!fd) return io_fail(fd.error());
  // The uid is checked before the caller gets the stream, so nothing is sent to a server that the
  // policy refuses. On that path fd closes the connection as it goes out of scope.
  auto uid = peer_uid(fd->get());
  if (!uid) return io_fail(uid.error());
  if (!policy.allows(*uid)) {
    return io_fail(IoError::make(
        IoKind::PermissionDenied,
        fmt::format("{} is served by uid {}, not by uid {}", path.string(), *uid, policy.uid)));
  }
  return LocalStream(std::move(*fd));
}

}  // namespace

IoResult<LocalStream> connect_local_path(const std::filesystem::path& path, PeerPolicy policy) {
  // With no timeout, the connect waits as long as the server's backlog stays full.
  return checked_connect(path, policy, std::nullopt);
}

IoResult<LocalStream> connect_local_within(std::string_view name,
                                           std::chrono::milliseconds timeout) {
  auto path = local_socket_path(name);
  if (!path) return io_fail(path.error());
  return connect_local_path_within(*path, PeerPolicy::current(), timeout);
}

// The timeout covers the connect alone; raw_connect clears it, so reads and writes on the returned
// stream need their own bounds.
IoResult<LocalStream> connect_local_path_within(const std::filesystem::path& path,
                                                PeerPolicy policy,
                                                std::chrono::milliseconds timeout) {
  return checked_connect(path, policy, timeout);
}

}  // namespace qor::platform
