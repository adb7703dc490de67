// The per-home pipe names, listening and connecting on them, and the hello handshake that
// opens every connection.

#include "qor/daemon/ipc/transport.hpp"

#include <sys/socket.h>

#include <cctype>
#include <cstring>

#include <fmt/format.h>

namespace qor::daemon {
using platform::IoError;
using platform::IoResult;

// Derives pipe names from the home directory, opens the pipes, and checks the hello with which a
// connection starts. The home path is reduced to a canonical byte message and hashed, so processes
// that share a home arrive at the same names without talking to each other; a change to the
// message or the hash breaks that meeting. After connecting, one side calls send_hello and the
// other accept_hello, which refuses a wrong frame kind, an old protocol version or an unexpected
// role.
std::string_view role_debug_name(Role r) {
  return r == Role::Broker ? "Broker" : "Brain";
}

std::string HelloError::message() const {
  if (kind == Kind::IncompatibleVersion) {
    return fmt::format("peer protocol version {} below minimum supported {}", peer, min_supported);
  }
  return fmt::format("expected peer role {}, got {}", role_debug_name(expected),
                     role_debug_name(got));
}

std::expected<void, HelloError> check_hello(const Hello& hello, Role expected) {
  // The version is checked first, so a peer that is both too old and in the wrong role is reported
  // as too old. There is no upper bound: a newer version passes.
  if (hello.protocol_version < MIN_SUPPORTED_VERSION) {
    return std::unexpected(HelloError{HelloError::Kind::IncompatibleVersion, hello.protocol_version,
                                      MIN_SUPPORTED_VERSION, expected, hello.role});
  }
  if (hello.role != expected) {
    return std::unexpected(HelloError{HelloError::Kind::UnexpectedRole, hello.protocol_version,
                                      MIN_SUPPORTED_VERSION, expected, hello.role});
  }
  return {};
}

namespace {

// `b` must lie between 1 and 63, since a shift by 64 bits is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

// The start values are fixed, not drawn at random, because separate processes must compute equal
// hashes for equal paths.
struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

// Appends the low byte first whatever the machine's byte order: 5 becomes a byte 05 followed by
// seven zero bytes.
void put_u64(std::string& m, std::uint64_t x) {
  for (int i = 0; i < 8; ++i) m.push_back(static_cast<char>((x >> (8 * i)) & 0xFF));
}
// The length in front keeps neighbouring fields apart: "ab" then "c" gives other bytes than "a"
// then "bc".
void put_field(std::string& m, std::string_view s) {
  put_u64(m, s.size());
  m.append(s);
}

// In a verbatim path a forward slash is an ordinary character, so only the backslash separates
// there.
bool is_sep(char c, bool verbatim) {
  return c == '\\' || (!verbatim && c == '/');
}

// Splits off the text up to the next separator.
std::string_view take_part(std::string_view& rest, bool verbatim) {
  std::size_t i = 0;
  while (i < rest.size() && !is_sep(rest[i], verbatim)) ++i;
  // The separator stays at the front of `rest`, and without one the whole text is taken. Callers
  // that read a second part must drop it first, or that part comes out empty.
  std::string_view part = rest.substr(0, i);
  rest.remove_prefix(i);
  return part;
}

}  // namespace

// SipHash with one round per 8-byte block and three to finish. The result depends on the bytes
// alone.
std::uint64_t siphash13(std::span<const std::uint8_t> data) {
  SipState s;
  const std::size_t n = data.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    for (int b = 0; b < 8; ++b) m |= std::uint64_t{data[i + b]} << (8 * b);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  // The closing block holds the length modulo 256 in its top byte and the 0 to 7 leftover bytes
  // below. For 10 bytes that is 0x0A on top and two data bytes at the bottom. It is mixed in even
  // when nothing is left over, so empty input hashes too.
  std::uint64_t last = std::uint64_t{n & 0xFF} << 56;
  for (std::size_t b = 0; i + b < n; ++b) last |= std::uint64_t{data[i + b]} << (8 * b);
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xFF;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// Hashes a number for the prefix form with its text, then the path's components, then their byte
// count. C:\Users\qor gives 5, the letter C, "Users", "qor" and the count 8. Drive letters are
// upper-cased, but the components keep their case, so differently cased directories hash
// differently.
std::uint64_t home_path_hash(std::string_view path) {
  std::string msg;
  std::string_view rest = path;
  bool verbatim = false;
  auto starts = [&](std::string_view p) { return rest.substr(0, p.size()) == p; };
  // Has to be tested before the general two-separator case further down, which would match this
  // prefix too.
  if (starts("\\\\?\\")) {
    verbatim = true;
    rest.remove_prefix(4);
    if (starts("UNC\\")) {
      rest.remove_prefix(4);
      put_u64(msg, 1);
      std::string_view server = take_part(rest, true);
      // Steps over the separator take_part left; the test is needed because removing from an empty
      // view is undefined.
      if (!rest.empty()) rest.remove_prefix(1);
      std::string_view share = take_part(rest, true);
      put_field(msg, server);
      put_field(msg, share);
    } else if (rest.size() >= 2 && std::isalpha(static_cast<unsigned char>(rest[0])) &&
               rest[1] == ':' && (rest.size() == 2 || rest[2] == '\\')) {
      put_u64(msg, 2);
      msg.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0]))));
      rest.remove_prefix(2);
    } else {
      put_u64(msg, 0);
      put_field(msg, take_part(rest, true));
    }
  } else if (starts("\\\\.\\")) {
    rest.remove_prefix(4);
    put_u64(msg, 3);
    put_field(msg, take_part(rest, false));
  } else if (rest.size() >= 2 && is_sep(rest[0], false) && is_sep(rest[1], false)) {
    // UNC: \\server\share
    std::string_view after = rest.substr(2);
    // Works on the copy `after`, so `rest` is still whole if the server or the share turns out to
    // be missing. Such a path gets no prefix number and is hashed as plain components.
    std::string_view server = take_part(after, false);
    if (!server.empty() && !after.empty()) {
      after.remove_prefix(1);
      std::string_view share = take_part(after, false);
      if (!share.empty()) {
        put_u64(msg, 4);
        put_field(msg, server);
        put_field(msg, share);
        rest = after;
      }
    }
  } else if (rest.size() >= 2 && std::isalpha(static_cast<unsigned char>(rest[0])) &&
             rest[1] == ':') {
    put_u64(msg, 5);
    msg.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0]))));
    rest.remove_prefix(2);
  }

  std::uint64_t component_bytes = 0;
  std::size_t i = 0;
  while (i < rest.size()) {
    // Runs of separators and a trailing one add nothing, so a/b, a//b and a/b/ hash alike.
    if (is_sep(rest[i], verbatim)) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < rest.size() && !is_sep(rest[j], verbatim)) ++j;
    std::string_view comp = rest.substr(i, j - i);
    const bool after_sep = i > 0 && is_sep(rest[i - 1], verbatim);
    // Drops "." only after a separator and outside verbatim paths: a/./b equals a/b, while the
    // leading dot of ./a is kept. A ".." is kept as text, not resolved.
    if (!(comp == "." && after_sep && !verbatim)) {
      msg.append(comp);
      component_bytes += comp.size();
    }
    i = j;
  }
  put_u64(msg, component_bytes);
  return siphash13(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()));
}

// Padded to 16 digits, so every name built from it has the same length for a given prefix; a hash
// of 1 gives fifteen zeros and a 1.
store::HomeResult<std::string> home_hash_hex() {
  auto home = store::home_dir();
  if (!home) return std::unexpected(home.error());
  return fmt::format("{:016x}", home_path_hash(home->string()));
}

namespace {
// The prefix tells the pipes of one home apart and the hash tells homes apart. Without a home
// directory the error is passed on and no name is made.
store::HomeResult<std::string> endpoint(std::string_view prefix) {
  auto h = home_hash_hex();
  if (!h) return h;
  return fmt::format("{}{}.sock", prefix, *h);
}
}  // namespace

store::HomeResult<std::string> seed_endpoint_name() {
  return endpoint("qor-daemon-seed-");
}
store::HomeResult<std::string> drive_endpoint_name() {
  return endpoint("qor-daemon-drive-");
}
store::HomeResult<std::string> broker_endpoint_name() {
  return endpoint("qor-daemon-broker-");
}
store::HomeResult<std::string> tunnel_endpoint_name() {
  return endpoint("qor-daemon-tunnel-");
}

IoResult<platform::LocalListener> listen_pipe(std::string_view name) {
  return platform::LocalListener::bind(name);
}

// Twice this in fact (the kernel counts its own bookkeeping in the size it is given).
constexpr int PIPE_SEND_BUFFER = 1 << 20;

// The result is ignored on purpose: if the system refuses the size, the stream goes on with the
// buffer it had.
void widen_pipe_send_buffer(const platform::LocalStream& s) {
  const int size = PIPE_SEND_BUFFER;
  (void)::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// Widens the connecting end only; listen_pipe returns a listener, so streams accepted from it are
// not widened here.
IoResult<platform::LocalStream> connect_pipe(std::string_view name) {
  auto s = platform::connect_local(name);
  if (s) widen_pipe_send_buffer(*s);
  return s;
}

IoResult<void> send_hello(platform::Writer& w, Role role) {
  return write_frame(w, Envelope::make("hello", json::to_value(Hello::make(role))));
}

// Reads exactly one frame, so the hello must be the first thing the peer sends. The kind is
// checked before the payload is decoded, which gives a stray frame a clear error. The returned
// hello lets the caller see the peer's version.
IoResult<Hello> accept_hello(platform::Reader& r, Role expected) {
  auto env = read_frame(r);
  if (!env) return platform::io_fail(env.error());
  if (env->kind != "hello") {
    return platform::io_fail(
        IoError::invalid_data(fmt::format("expected hello frame, got kind {}", env->kind)));
  }
  auto hello = json::from_value<Hello>(env->payload);
  if (!hello) return platform::io_fail(IoError::invalid_data(std::move(hello.error())));
  if (auto ok = check_hello(*hello, expected); !ok) {
    return platform::io_fail(IoError::invalid_data(ok.error().message()));
  }
  return *hello;
}

}  // namespace qor::daemon
