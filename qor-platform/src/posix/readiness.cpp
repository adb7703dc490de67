// The readiness set on Linux: an epoll set whose entries fire once (EPOLLONESHOT) until re-armed.

#include "qor/platform/readiness.hpp"

#include <sys/epoll.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace qor::platform {
namespace {

// Watches descriptors for input or the peer's hang-up and hands back the tag registered with each.
// An entry that wait has reported stays silent until rearm, which must be given the tag again
// because the change replaces it.
constexpr std::uint32_t WATCHED = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;

IoResult<void> control(int set, int op, int fd, void* tag) {
  epoll_event ev{};
  ev.events = WATCHED;
  ev.data.ptr = tag;
  if (::epoll_ctl(set, op, fd, &ev) != 0) return io_fail_errno(errno);
  return {};
}

}  // namespace

IoResult<ReadySet> ReadySet::create() {
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return io_fail_errno(errno);
  return ReadySet(UniqueFd(fd));
}

IoResult<void> ReadySet::add(int fd, void* tag) {
  return control(fd_.get(), EPOLL_CTL_ADD, fd, tag);
}

IoResult<void> ReadySet::rearm(int fd, void* tag) {
  return control(fd_.get(), EPOLL_CTL_MOD, fd, tag);
}

void ReadySet::remove(int fd) {
  ::epoll_ctl(fd_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

IoResult<std::size_t> ReadySet::wait(std::span<void*> tags, std::chrono::milliseconds timeout) {
  std::array<epoll_event, 64> events;
  // At most 64 entries come back per call, even for a span of 100; the rest stay ready for the
  // next wait.
  const int most = static_cast<int>(std::min(tags.size(), events.size()));
  // A negative timeout becomes 0, since epoll_wait takes -1 as no limit; the top, about 12 days,
  // fits an int.
  const int ms = static_cast<int>(std::clamp<long long>(timeout.count(), 0, 1 << 30));
  const int n = ::epoll_wait(fd_.get(), events.data(), most, ms);
  if (n < 0) {
    if (errno == EINTR) return std::size_t{0};
    return io_fail_errno(errno);
  }
  for (int i = 0; i < n; ++i)
    tags[static_cast<std::size_t>(i)] = events[static_cast<std::size_t>(i)].data.ptr;
  return static_cast<std::size_t>(n);
}

}  // namespace qor::platform
