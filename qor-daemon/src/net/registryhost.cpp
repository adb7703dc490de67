// The subnet registry format, its own writer, and the re-keyed machine repair.

#include "qor/daemon/net/registryhost.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "qor/platform/diag.hpp"
#include "qor/proto/json.hpp"

namespace qor::daemon {

using platform::IoError;
using platform::IoResult;

namespace {

// Larger files are refused rather than read whole.
constexpr std::uintmax_t MAX_REGISTRY_FILE = 16u << 20;
// Five tries leave four waits between them, doubling from the first delay: 20, 40, 80 and 160 ms,
// so a rename that keeps failing holds the caller for about 300 ms.
constexpr int WRITE_ATTEMPTS = 5;
constexpr std::chrono::milliseconds FIRST_RETRY_DELAY{20};

// The keys of the records, by the depth the JSON reader counts them at (arrays count too): the
// root, a node label under `node_labels`, an instance in an array under `by_id`.
bool is_record_key(std::size_t depth, std::string_view key) {
  // Only depth and name decide, not the path to the key. A repeated `epoch` at depth 3 or 4 counts
  // as a record key, while a repeated subnet or label name at depth 2 falls through to the
  // default.
  static const std::set<std::string_view> root{"by_id", "node_labels"};
  static const std::set<std::string_view> label{"label", "epoch"};
  static const std::set<std::string_view> instance{"node",       "status",         "epoch",
                                                   "resources",  "last_active_ms", "shell_adapters",
                                                   "node_label", "machine_id",     "endpoint_type"};
  switch (depth) {
    case 1:
      return root.contains(key);
    case 3:
      return label.contains(key);
    case 4:
      return instance.contains(key);
    default:
      return false;
  }
}

// The first `n` characters (code points) of `s`, never a split one; a shorter text whole.
std::string prefix_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the character. A stray continuation byte or an invalid
    // lead counts as one, so the walk moves on with every step. For "aé" and n = 2 the lengths are
    // 1 and 2, and three bytes are kept.
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xE  ? 3
                      : (c >> 3) == 0x1E ? 4
                                         : 1;
    // A character cut off by the end of the text is left out whole.
    if (i + len > s.size()) break;
    i += len;
    ++count;
  }
  return std::string(s.substr(0, i));
}

// A missing, irregular, oversized or unreadable file gives nullopt, and the caller can't tell
// which it was. A file of exactly the limit is still read.
std::optional<std::string> read_small_file(const std::filesystem::path& p) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec)) return std::nullopt;
  auto size = std::filesystem::file_size(p, ec);
  if (ec || size > MAX_REGISTRY_FILE) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  // Only a read error counts here. Streaming an empty file sets the fail bit on `ss`, not the bad
  // bit on `in`, so an empty file comes back as an empty string.
  if (in.bad()) return std::nullopt;
  return ss.str();
}

IoResult<void> default_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return platform::io_fail(IoError::from_errno(errno, "rename " + to.string()));
  }
  return {};
}

std::uint64_t system_now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A clock set before 1970 gives 0; a plain cast would turn the negative count into a huge stamp.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Writes the whole text and forces it to disk before the rename can show it.
IoResult<void> write_synced(const std::filesystem::path& p, std::string_view bytes) {
  // Truncating drops what an earlier failed attempt left under the same temporary name.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return platform::io_fail(IoError::from_errno(errno, "create " + p.string()));
  std::size_t off = 0;
  // A write may take fewer bytes than asked, so the loop goes on from `off` until all are out; a
  // call interrupted by a signal is simply repeated.
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return platform::io_fail(IoError::from_errno(e, "write " + p.string()));
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return platform::io_fail(IoError::from_errno(e, "sync " + p.string()));
  }
  ::close(fd);
  return {};
}

}  // namespace

void SubnetRegistry::evict_nodes(const std::vector<std::string>& nodes) {
  for (auto it = by_id.begin(); it != by_id.end();) {
    auto& list = it->second;
    std::erase_if(list, [&](const RegistryInstance& i) {
      return std::find(nodes.begin(), nodes.end(), i.node) != nodes.end();
    });
    // Erasing yields the next entry, so both branches advance exactly once. No id is left behind
    // with an empty list.
    it = list.empty() ? by_id.erase(it) : std::next(it);
  }
}

std::expected<SubnetRegistry, std::string> read_subnet_registry(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error().text());
  // The parser lists repeated keys beside the value, so they must be checked here, before the
  // conversion, which is handed the value alone.
  for (const auto& d : parsed->duplicates) {
    // A key repeated in `by_id` or `node_labels` keeps its last value; in a record it refuses.
    if (is_record_key(d.depth, d.key)) {
      auto [line, column] = json::text_position(text, d.offset);
      return std::unexpected(
          fmt::format("duplicate field `{}` at line {} column {}", d.key, line, column));
    }
  }
  auto r = json::from_value<SubnetRegistry>(parsed->value);
  if (!r) return std::unexpected(r.error());
  return std::move(*r);
}

std::string write_subnet_registry(const SubnetRegistry& reg) {
  return json::dump_pretty(json::to_value(reg));
}

std::optional<std::filesystem::path> registry_file_path(const std::filesystem::path& dir,
                                                        std::string_view subnet) {
  // One plain component: no separator, no NUL, not empty, not "." or "..".
  if (subnet.empty() || subnet == "." || subnet == ".." ||
      subnet.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return std::nullopt;
  }
  // The suffix is appended rather than set as an extension, so a dotted name stays whole: "a.b"
  // becomes "a.b.json".
  return dir / (std::string(subnet) + ".json");
}

std::filesystem::path repair_meta_path(const std::filesystem::path& dir) {
  return dir / "repair-evict.meta";
}

std::vector<std::string> find_rekeyed_nodes(const SubnetRegistry& reg, std::string_view new_key,
                                            const MachineIntro& machine) {
  std::vector<std::string> out;
  for (const auto& [id, list] : reg.by_id) {
    for (const auto& i : list) {
      if (i.node == new_key) continue;
      // Label and machine id must both be present and equal; a row lacking either never matches.
      if (!i.node_label || *i.node_label != machine.label) continue;
      if (!i.machine_id || *i.machine_id != machine.machine_id) continue;
      // A node listed under several ids is returned once, so it gets one tombstone and one line.
      if (std::find(out.begin(), out.end(), i.node) == out.end()) out.push_back(i.node);
    }
  }
  return out;
}

std::string rekeyed_line(std::string_view subnet, const MachineIntro& machine,
                         std::string_view old_key, std::string_view new_key) {
  return fmt::format(
      "MACHINE_REKEYED:{} machine '{}' (id {}\u2026): last seen as {}\u2026, now presents {}\u2026 "
      "(roster tombstoned \u2014 awareness only, not a block)",
      subnet, machine.label, prefix_chars(machine.machine_id, 8), prefix_chars(old_key, 8),
      prefix_chars(new_key, 8));
}

IoResult<void> write_registry_file(const std::filesystem::path& target, std::string_view bytes,
                                   const RegistryIo& io) {
  auto tmp = target;
  // The temporary file sits beside the target, so the rename stays within one directory:
  // "home.json" is written as "home.json.tmp" first.
  tmp.replace_extension("json.tmp");
  // Only the rename is retried; a failed write returns at once and leaves the target untouched.
  if (auto w = write_synced(tmp, bytes); !w) return w;
  auto rename = io.rename ? io.rename : default_rename;
  IoResult<void> last{};
  for (int attempt = 0; attempt < WRITE_ATTEMPTS; ++attempt) {
    last = rename(tmp, target);
    if (last) return last;
    if (attempt + 1 < WRITE_ATTEMPTS) {
      auto delay = FIRST_RETRY_DELAY * (1 << attempt);
      if (io.sleep) {
        io.sleep(delay);
      } else {
        std::this_thread::sleep_for(delay);
      }
    }
  }
  // The temporary file stays; the next write replaces it.
  return last;
}

void evict_rekeyed_machine(store::RosterStore& roster, std::string_view subnet,
                           std::string_view new_key_hex, const MachineIntro& machine,
                           const std::filesystem::path& registry_dir, const RegistryIo& io) {
  auto path = registry_file_path(registry_dir, subnet);
  // With no usable name, no readable registry or no match, the function returns before anything is
  // changed.
  if (!path) return;
  auto text = read_small_file(*path);
  if (!text) return;
  auto reg = read_subnet_registry(*text);
  if (!reg) return;
  auto evicted = find_rekeyed_nodes(*reg, new_key_hex, machine);
  if (evicted.empty()) return;
  for (const auto& key : evicted) {
    std::uint64_t stamp = io.now_unix_ms ? io.now_unix_ms() : system_now_ms();
    // Tombstones go in before the file is rewritten, and the result of that write is ignored. If
    // it fails, the old rows stay in the file and a later call finds them again.
    roster.add_tombstone(std::string(subnet), key, std::to_string(stamp));
    auto line = rekeyed_line(subnet, machine, key, new_key_hex);
    if (io.print) {
      io.print(line);
    } else {
      // The label and machine id came from the peer: escaped, so they cannot forge a line.
      platform::diag_line(line);
    }
  }
  reg->evict_nodes(evicted);
  (void)write_registry_file(*path, write_subnet_registry(*reg), io);

  // The file is replaced whole, so keys from earlier repairs are carried over first. If the old
  // list is absent or doesn't parse, the new one starts with this call's keys alone.
  json::Value meta = json::Value::array();
  if (auto old = read_small_file(repair_meta_path(registry_dir))) {
    auto parsed = json::from_text<std::vector<std::string>>(*old);
    if (parsed) {
      for (auto& k : *parsed) meta.push_back(k);
    }
  }
  for (auto& k : evicted) meta.push_back(k);
  (void)write_registry_file(repair_meta_path(registry_dir), json::dump_pretty(meta), io);
}

}  // namespace qor::daemon
