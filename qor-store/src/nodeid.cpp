// The node key file: read when it exists, else created through a private temporary linked into
// place only when no key file is there, so a stored key is never replaced.

#include "qor/store/nodeid.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <random>

#include <fmt/format.h>

#include "qor/platform/fd.hpp"
#include "qor/platform/text.hpp"
#include "qor/proto/json.hpp"
#include "qor/store/perch.hpp"
#include "qor/store/temporary.hpp"
#include "record_file.hpp"

namespace qor::store {
namespace fs = std::filesystem;
using platform::IoError;

namespace {

std::unexpected<NodeIdError> node_id_io_error(std::string text) {
  return std::unexpected(NodeIdError{NodeIdError::Kind::Io, std::move(text)});
}

enum class Read { Missing, Key };

// Reads an existing key file: Missing when there is none.
std::expected<std::pair<Read, identity::SecretBytes>, NodeIdError> read_key(const fs::path& path) {
  detail::FileText f = detail::read_file_text(path);
  if (f.state == detail::FileState::Missing)
    return std::pair{Read::Missing, identity::SecretBytes{}};
  if (f.state == detail::FileState::Unreadable) return node_id_io_error(f.error.message());
  if (!json::is_valid_utf8(f.text)) return node_id_io_error("stream did not contain valid UTF-8");
  std::string_view t = platform::trim_unicode_space(f.text);
  identity::SecretBytes secret{};
  if (t.size() != 64) return std::unexpected(NodeIdError{NodeIdError::Kind::Corrupt, {}});
  for (std::size_t i = 0; i < secret.size(); ++i) {
    int hi = detail::hex_value(t[2 * i]);
    int lo = detail::hex_value(t[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(NodeIdError{NodeIdError::Kind::Corrupt, {}});
    secret[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return std::pair{Read::Key, secret};
}

bool is_creation_suffix(std::string_view s) {
  if (s.size() != 8) return false;
  for (char c : s)
    if (detail::hex_value(c) < 0) return false;
  return true;
}

// A creator killed between writing its temporary file and removing it leaves the secret in
// "<key file>.<writer>.<hex>.new". Removes those whose writers are gone; a live creator's file
// stays, it is about to be linked.
void remove_stale_temporaries(const fs::path& path) {
  sweep_abandoned_temporaries(path.parent_path(), path.filename().string() + ".", ".new",
                              is_creation_suffix);
}

// Writes the key to a private temporary file and links it into place only when no key file
// exists, so a key already stored is never replaced.
std::expected<bool, NodeIdError> create_key_file(const fs::path& path,
                                                 const identity::SigningKey& key) {
  remove_stale_temporaries(path);
  std::random_device rd;
  fs::path tmp = path;
  tmp += fmt::format(".{}.{:08x}.new", writer_tag(), rd());
  platform::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return node_id_io_error(IoError::from_errno(errno).message());
  std::string text = identity::hex_encode(key.secret());
  const char* p = text.data();
  std::size_t left = text.size();
  auto fail = [&](IoError e) {
    ::unlink(tmp.c_str());
    return node_id_io_error(e.message());
  };
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(IoError::from_errno(errno));
    if (n == 0) return fail(IoError::write_zero());
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) return fail(IoError::from_errno(errno));
  int rc = ::link(tmp.c_str(), path.c_str());
  int err = errno;
  ::unlink(tmp.c_str());
  if (rc == 0) return true;
  if (err == EEXIST) return false;
  return node_id_io_error(IoError::from_errno(err).message());
}

}  // namespace

std::string NodeIdError::message() const {
  if (kind == Kind::Corrupt) return "Corrupt";
  return "Io(" + json::quoted_debug(detail) + ")";
}

std::expected<identity::SigningKey, NodeIdError> load_or_create_node_key_at(const fs::path& path) {
  auto got = read_key(path);
  if (!got) return std::unexpected(got.error());
  if (got->first == Read::Key) {
    // A creator killed after another one won leaves its never-used secret behind; no creation
    // follows once the key exists, so every load sweeps.
    remove_stale_temporaries(path);
    return identity::signing_key_from_secret(got->second);
  }

  identity::SigningKey key = identity::generate_signing_key();
  if (fs::path dir = path.parent_path(); !dir.empty()) {
    if (auto ok = detail::create_dirs(dir, 0700); !ok)
      return node_id_io_error(ok.error().message());
  }
  auto created = create_key_file(path, key);
  if (!created) return std::unexpected(created.error());
  if (*created) return key;
  // Another creator won the race: its key is the node's.
  auto winner = read_key(path);
  if (!winner) return std::unexpected(winner.error());
  if (winner->first == Read::Missing)
    return node_id_io_error("node key vanished while it was created");
  return identity::signing_key_from_secret(winner->second);
}

std::expected<identity::SigningKey, NodeIdError> load_or_create_node_key() {
  auto p = node_key_path();
  if (!p) return node_id_io_error(p.error().message());
  return load_or_create_node_key_at(*p);
}

}  // namespace qor::store
