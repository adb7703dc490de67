// A program in a pseudo-console: its writer, reader, resizing and kill, each behind its own
// lock. Input never lands inside a terminal reply the writer owes the program.

#include "qor/term/pty.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "qor/platform/diag.hpp"
#include "qor/platform/pty.hpp"
#include "qor/term/winprog.hpp"

namespace qor::term {

std::string PtyError::message() const {
  switch (kind) {
    case Kind::Open:
      return fmt::format("failed to open a pty: {}", detail);
    case Kind::Spawn:
      return fmt::format("failed to spawn a child under the pty: {}", detail);
    case Kind::Io:
      return fmt::format("surface i/o failed: {}", detail);
    case Kind::ReaderTaken:
      return "the surface reader was already taken";
  }
  return detail;
}

PtyResult<void> PtyWriter::write(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (!chunk_begun_) {
    (void)flush_locked();
    // A reply cut short ends before the chunk: the program must never read keys inside one.
    std::string rest;
    {
      std::lock_guard r(replies_mutex_);
      rest.swap(reply_rest_);
    }
    if (!rest.empty()) (void)platform::write_pty(fd_.get(), rest.data(), rest.size());
  }
  // The master has no user-space buffer, so a complete write is already flushed.
  auto r = platform::write_pty(fd_.get(), bytes.data(), bytes.size());
  chunk_begun_ = false;
  (void)flush_locked();
  if (!r) return std::unexpected(PtyError::io(r.error()));
  return {};
}

bool PtyWriter::flush_locked() {
  std::lock_guard r(replies_mutex_);
  if (replies_ == 0 && reply_rest_.empty()) return true;
  std::string out = reply_rest_;
  out.reserve(out.size() + replies_ * reply_.size());
  for (std::size_t i = 0; i < replies_; ++i) out += reply_;
  auto n = platform::write_pty_now(fd_.get(), out.data(), out.size());
  if (n && *n < out.size()) {
    // A master reports itself writable while its console's input is full; a hang-up it does
    // report, and then nobody is left to take what waits.
    pollfd pfd{fd_.get(), POLLOUT, 0};
    if (::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR)) != 0)
      n = platform::io_fail_errno(EIO);
  }
  if (!n) {
    // The program's side is gone (or the descriptor broke): nobody will read them.
    replies_ = 0;
    reply_rest_.clear();
    dropping_ = false;
    return true;
  }
  std::size_t done = *n;
  const std::size_t from_rest = std::min(done, reply_rest_.size());
  reply_rest_.erase(0, from_rest);
  done -= from_rest;
  if (done > 0) {
    const std::size_t whole = done / reply_.size();
    const std::size_t part = done % reply_.size();
    replies_ -= whole;
    if (part > 0) {
      --replies_;
      reply_rest_.assign(reply_, part);
    }
  }
  const bool empty = replies_ == 0 && reply_rest_.empty();
  if (empty) dropping_ = false;
  return empty;
}

std::size_t PtyWriter::offer_replies(std::string_view reply, std::size_t count) {
  if (count == 0 || reply.empty()) return 0;
  {
    std::lock_guard r(replies_mutex_);
    if (replies_ == 0 && reply_rest_.empty()) reply_.assign(reply);
    replies_ += count;
  }
  // Every reply is offered to the console first (unless a chunk holds the lock or is begun):
  // only what it does not take at once waits, and only what the queue has no room for is lost.
  (void)flush_replies();
  std::size_t dropped = 0;
  bool tell = false;
  {
    std::lock_guard r(replies_mutex_);
    const std::size_t held = replies_ + (reply_rest_.empty() ? 0 : 1);
    if (held > REPLY_QUEUE) {
      dropped = held - REPLY_QUEUE;
      replies_ -= dropped;
    }
    if (dropped > 0 && !dropping_) {
      dropping_ = true;
      // A console that takes a little now and then would make many short episodes: one line a
      // second at most.
      const auto now = std::chrono::steady_clock::now();
      if (now - last_told_ >= std::chrono::seconds(1)) {
        last_told_ = now;
        tell = true;
      }
    }
  }
  if (tell)
    // What happened, not why: a program may well read, only slower than it asks.
    platform::diag("PTY_REPLIES_DROPPED",
                   fmt::format("{} cursor-position replies wait for the console's input; later "
                               "ones are dropped",
                               REPLY_QUEUE));
  return dropped;
}

bool PtyWriter::flush_replies() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || chunk_begun_) return !replies_waiting();
  return flush_locked();
}

bool PtyWriter::replies_waiting() const {
  std::lock_guard r(replies_mutex_);
  return replies_ > 0 || !reply_rest_.empty();
}

std::optional<std::size_t> PtyWriter::try_write_now(std::string_view bytes) {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || chunk_begun_) return std::nullopt;
  // Replies asked for before this chunk go first; one cut short keeps the chunk out entirely.
  (void)flush_locked();
  {
    std::lock_guard r(replies_mutex_);
    if (!reply_rest_.empty()) return std::size_t{0};
  }
  auto n = platform::write_pty_now(fd_.get(), bytes.data(), bytes.size());
  if (!n) return std::nullopt;
  if (*n > 0 && *n < bytes.size()) chunk_begun_ = true;
  return *n;
}

void PtyWriter::abandon_rest() {
  std::lock_guard lock(mutex_);
  chunk_begun_ = false;
}

platform::IoResult<std::size_t> PtyReader::read(char* buf, std::size_t len) {
  if (end_) return platform::read_pty_until_end(fd_.get(), end_.get(), buf, len);
  return platform::read_pty(fd_.get(), buf, len);
}

platform::IoResult<std::size_t> PtyReader::read_ready(char* buf, std::size_t len) {
  return platform::read_pty_ready(fd_.get(), buf, len);
}

PtyResult<std::shared_ptr<PtySession>> PtySession::spawn(PtyCommand cmd, PtySize size) {
  auto pair = platform::open_pty(size.rows, size.cols);
  if (!pair) return std::unexpected(PtyError::open(pair.error().message()));

  // Moved, not copied: an environment can hold hundreds of thousands of variables.
  platform::ProcessSpec spec;
  spec.program = std::move(cmd.program);
  spec.args = std::move(cmd.args);
  spec.cwd = std::move(cmd.cwd);
  spec.env = std::move(cmd.env);
  auto child = platform::spawn_on_pty(pair->slave.get(), std::move(spec));
  if (!child) return std::unexpected(PtyError::spawn(child.error().message()));
  // Only the program may hold the slave: our copy would keep end of output from ever coming.
  pair->slave.reset();

  // The program runs from here on; if the streams cannot be had it must not outlive the failure.
  auto give_up = [&](const platform::IoError& e) -> PtyResult<std::shared_ptr<PtySession>> {
    child->killer().kill();
    (void)child->wait();
    return std::unexpected(PtyError::io(e));
  };
  auto out = platform::dup_fd(pair->master.get());
  if (!out) return give_up(out.error());
  auto in = platform::dup_fd(pair->master.get());
  if (!in) return give_up(in.error());
  auto end = platform::make_pipe();
  if (!end) return give_up(end.error());

  std::shared_ptr<PtySession> s(new PtySession());
  s->killer_ = child->killer();
  if (child->pid() > 0) s->pid_ = static_cast<std::uint32_t>(child->pid());
  s->child_ = std::move(*child);
  s->writer_ = std::make_shared<PtyWriter>(std::move(*in));
  s->master_ = std::move(pair->master);
  s->reader_.emplace(std::move(*out), std::move(end->read));
  s->end_signal_ = std::move(end->write);
  return s;
}

PtySession::~PtySession() {
  kill();
  std::lock_guard lock(child_mutex_);
  (void)child_.wait();
}

PtyResult<void> PtySession::resize(PtySize size) {
  std::lock_guard lock(master_mutex_);
  if (auto r = platform::resize_pty(master_.get(), size.rows, size.cols); !r)
    return std::unexpected(PtyError::io(r.error()));
  return {};
}

void PtySession::kill() {
  std::lock_guard lock(killer_mutex_);
  killer_.kill();
}

void PtySession::terminate() {
  std::lock_guard lock(killer_mutex_);
  killer_.hold_reap();
  killer_.terminate();
}

void PtySession::sweep() {
  std::lock_guard lock(killer_mutex_);
  killer_.sweep();
}

bool PtySession::ended() const {
  std::lock_guard lock(killer_mutex_);
  return killer_.ended();
}

PtyResult<ExitStatus> PtySession::wait() {
  platform::IoResult<std::uint32_t> code;
  {
    std::lock_guard lock(child_mutex_);
    code = child_.wait();
  }
  if (!code) return std::unexpected(PtyError::io(code.error()));
  std::lock_guard end_lock(end_mutex_);
  end_signal_.reset();
  return ExitStatus{*code};
}

PtyResult<PtyReader> PtySession::take_reader() {
  std::lock_guard lock(reader_mutex_);
  if (!reader_) return std::unexpected(PtyError::reader_taken());
  PtyReader r = std::move(*reader_);
  reader_.reset();
  return r;
}

PtyResult<std::shared_ptr<PtySession>> spawn_pty_command(
    const std::string& program, const std::vector<std::string>& args, PtySize size,
    const std::optional<std::string>& cwd, std::vector<std::pair<std::string, std::string>> env) {
  ResolvedProgram resolved = resolve_program(program);
  PtyCommand cmd;
  cmd.program = std::move(resolved.program);
  cmd.args = std::move(resolved.prefix_args);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.cwd = cwd;
  const auto by_name = [](const auto& a, const auto& b) { return a.first < b.first; };
  // A request's environment comes sorted already; the sort's buffer alone would be as large as
  // the variables.
  if (!std::is_sorted(env.begin(), env.end(), by_name))
    std::stable_sort(env.begin(), env.end(), by_name);
  cmd.env = std::move(env);
  return PtySession::spawn(std::move(cmd), size);
}

}  // namespace qor::term
