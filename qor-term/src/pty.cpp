#include "qor/term/pty.hpp"

#include <algorithm>

#include <fmt/format.h>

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
  // The master has no user-space buffer, so a complete write is already flushed.
  if (auto r = platform::write_pty(fd_.get(), bytes.data(), bytes.size()); !r)
    return std::unexpected(PtyError::io(r.error()));
  return {};
}

void PtyWriter::write_repeated(std::string_view reply, std::size_t count) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < count; ++i)
    (void)platform::write_pty(fd_.get(), reply.data(), reply.size());
}

std::optional<std::size_t> PtyWriter::try_write_now(std::string_view bytes) {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  auto n = platform::write_pty_now(fd_.get(), bytes.data(), bytes.size());
  if (!n) return std::nullopt;
  return *n;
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
  killer_.terminate();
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
