// The platform I/O error: the mapping of errno values to kinds, and the operator text.

#include "qor/platform/io_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace qor::platform {

// Sorts errno values into kinds and words errors for people. Both from_errno forms store kind,
// number and system text together, so callers can branch on the kind while the exact number stays
// available. message() puts the final text together only when it is asked for.
std::string_view io_kind_text(IoKind kind) {
  switch (kind) {
    case IoKind::NotFound:
      return "entity not found";
    case IoKind::PermissionDenied:
      return "permission denied";
    case IoKind::ConnectionRefused:
      return "connection refused";
    case IoKind::ConnectionReset:
      return "connection reset";
    case IoKind::ConnectionAborted:
      return "connection aborted";
    case IoKind::NotConnected:
      return "not connected";
    case IoKind::AddrInUse:
      return "address in use";
    case IoKind::AddrNotAvailable:
      return "address not available";
    case IoKind::BrokenPipe:
      return "broken pipe";
    case IoKind::AlreadyExists:
      return "entity already exists";
    case IoKind::WouldBlock:
      return "operation would block";
    case IoKind::InvalidInput:
      return "invalid input parameter";
    case IoKind::InvalidData:
      return "invalid data";
    case IoKind::TimedOut:
      return "timed out";
    case IoKind::WriteZero:
      return "write zero";
    case IoKind::Interrupted:
      return "operation interrupted";
    case IoKind::Unsupported:
      return "unsupported";
    case IoKind::UnexpectedEof:
      return "unexpected end of file";
    case IoKind::OutOfMemory:
      return "out of memory";
    case IoKind::Other:
      return "other error";
  }
  // Reached only by a value outside the listed enumerators. With no default label in the switch, a
  // compiler can warn about an enumerator that has no case.
  return "other error";
}

IoKind io_kind_from_errno(int err) {
  switch (err) {
    case ENOENT:
      return IoKind::NotFound;
    case EACCES:
    case EPERM:
      return IoKind::PermissionDenied;
    case ECONNREFUSED:
      return IoKind::ConnectionRefused;
    case ECONNRESET:
      return IoKind::ConnectionReset;
    case ECONNABORTED:
      return IoKind::ConnectionAborted;
    case ENOTCONN:
      return IoKind::NotConnected;
    case EADDRINUSE:
      return IoKind::AddrInUse;
    case EADDRNOTAVAIL:
      return IoKind::AddrNotAvailable;
    case EPIPE:
      return IoKind::BrokenPipe;
    case EEXIST:
      return IoKind::AlreadyExists;
    // EWOULDBLOCK is the same number on Linux, so this case covers it too; a second label for it
    // would not compile.
    case EAGAIN:
      return IoKind::WouldBlock;
    case EINVAL:
      return IoKind::InvalidInput;
    case ETIMEDOUT:
      return IoKind::TimedOut;
    case EINTR:
      return IoKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP:
      return IoKind::Unsupported;
    case ENOMEM:
      return IoKind::OutOfMemory;
    default:
      // The number is lost in the kind alone, but from_errno keeps it in os_code.
      return IoKind::Other;
  }
}

std::string IoError::message() const {
  std::string base = text.empty() ? std::string(io_kind_text(kind)) : text;
  // Zero means that no errno lies behind the error. ENOENT with the context "/dev/null" reads
  // "/dev/null: No such file or directory (os error 2)".
  if (os_code != 0) base += fmt::format(" (os error {})", os_code);
  return base;
}

// Asks os_code and not the kind, because EMFILE, ENFILE and ENOBUFS all map to Other. These are
// shortages of descriptors or memory that can pass while the listening socket stays usable.
bool IoError::is_transient_accept_error() const {
  return os_code == EMFILE || os_code == ENFILE || os_code == ENOBUFS || os_code == ENOMEM;
}

IoError IoError::from_errno(int err) {
  return IoError{io_kind_from_errno(err), err, std::strerror(err)};
}

IoError IoError::from_errno(int err, std::string_view context) {
  return IoError{io_kind_from_errno(err), err, fmt::format("{}: {}", context, std::strerror(err))};
}

}  // namespace qor::platform
