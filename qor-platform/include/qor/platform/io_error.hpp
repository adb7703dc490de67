#pragma once
// The one I/O error type of the platform layer: a kind (what callers branch on), the operating
// system's error number when there is one, and the operator text.

#include <expected>
#include <string>
#include <string_view>

namespace qor::platform {

enum class IoKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
};

// Short lower-case description of a kind ("unexpected end of file"), used when an error has no
// text of its own.
std::string_view io_kind_text(IoKind kind);

// An I/O failure. `os_code` is the errno it came from (0 when it did not come from the OS).
struct IoError {
  IoKind kind = IoKind::Other;
  int os_code = 0;
  std::string text;

  // The operator text: the error's own text, with " (os error N)" after it for OS errors.
  std::string message() const;

  // An accept that failed for want of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM):
  // the listener is sound, so an accept loop pauses (100 ms) and accepts again.
  bool is_transient_accept_error() const;

  static IoError from_errno(int err);
  // Same, with a context prefix: "{context}: {strerror} (os error N)".
  static IoError from_errno(int err, std::string_view context);
  static IoError make(IoKind kind, std::string text) { return IoError{kind, 0, std::move(text)}; }
  static IoError invalid_data(std::string text) {
    return make(IoKind::InvalidData, std::move(text));
  }
  static IoError unexpected_eof() {
    return make(IoKind::UnexpectedEof, "failed to fill whole buffer");
  }
  static IoError write_zero() { return make(IoKind::WriteZero, "failed to write whole buffer"); }
};

IoKind io_kind_from_errno(int err);

template <class T>
using IoResult = std::expected<T, IoError>;

inline std::unexpected<IoError> io_fail(IoError e) {
  return std::unexpected(std::move(e));
}
inline std::unexpected<IoError> io_fail_errno(int err) {
  return std::unexpected(IoError::from_errno(err));
}

}  // namespace qor::platform
