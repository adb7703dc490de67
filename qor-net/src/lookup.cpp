// Address lookup by id. Records are "<id hex>-<pid>-<n>.json" holding the address in its JSON
// form; a record whose process is gone is stale and removed by the next reader.

#include "qor/net/lookup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "qor/net/runtime.hpp"
#include "qor/platform/fd.hpp"
#include "qor/platform/runtime_dir.hpp"

namespace qor::net {

namespace {
// The record file this process wrote, by its path and the file it was when written, so that
// only that file is ever removed.
struct RecordFile {
  std::filesystem::path path;
  dev_t dev = 0;
  ino_t ino = 0;
};
struct Entry {
  EndpointAddr addr;
  RecordFile file;
};
std::mutex table_mu;
std::map<std::uint64_t, Entry>& table() {
  static std::map<std::uint64_t, Entry> t;
  return t;
}
std::atomic<std::uint64_t> next_token{1};

bool process_alive(long pid) {
  return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

std::mutex hook_mu;
std::function<void()>& io_hook() {
  static std::function<void()> h;
  return h;
}
void run_io_hook() {
  std::function<void()> h;
  {
    std::lock_guard lk(hook_mu);
    h = io_hook();
  }
  if (h) h();
}

// Writes the machine-wide record of `addr`; the file, or an empty path when it could not be
// written.
RecordFile write_record(const EndpointAddr& addr, std::uint64_t token) {
  run_io_hook();
  auto dir = AddressLookup::record_dir();
  if (!dir) return {};
  auto name = fmt::format("{}-{}-{}.json", id_to_hex(addr.id), ::getpid(), token);
  auto tmp = *dir / (name + ".tmp");
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << endpoint_addr_to_json(addr).dump();
  }
  // A rename keeps the file: what it is now is what the record is once in place.
  struct stat st {};
  if (::lstat(tmp.c_str(), &st) != 0) return {};
  std::error_code ec;
  std::filesystem::rename(tmp, *dir / name, ec);
  if (ec) return {};
  return RecordFile{*dir / name, st.st_dev, st.st_ino};
}

// Removes the record when the file at its name is still the one this process wrote: the folder
// is open to every process of the user, and a file put there since is not ours to remove.
void remove_record(const RecordFile& file) {
  if (file.path.empty()) return;
  run_io_hook();
  struct stat st {};
  if (::lstat(file.path.c_str(), &st) == 0 && st.st_dev == file.dev && st.st_ino == file.ino)
    ::unlink(file.path.c_str());
}

std::uint64_t add_entry(EndpointAddr addr, std::uint64_t token, RecordFile file) {
  std::lock_guard lk(table_mu);
  table().emplace(token, Entry{std::move(addr), std::move(file)});
  return token;
}

// The addresses this process published for `id`.
EndpointAddr table_addrs(const EndpointId& id) {
  EndpointAddr found{id, {}};
  std::lock_guard lk(table_mu);
  for (auto& [t, e] : table()) {
    if (e.addr.id != id) continue;
    for (auto& a : e.addr.addrs) found.add(a);
  }
  return found;
}

// The text of one record, or nothing when it is no record of ours. The folder is open to every
// process of the user: whatever stands at a record's name is read without waiting (a FIFO would
// hold this pool thread for ever), only when it is a regular file (a device gives bytes for
// ever), and only up to MAX_RECORD_BYTES.
std::optional<std::string> read_record_text(const std::filesystem::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return text;
    if (text.size() + static_cast<std::size_t>(n) > AddressLookup::MAX_RECORD_BYTES)
      return std::nullopt;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

// Adds the addresses of the live records of `id` to `found`; removes stale records.
void read_records(EndpointAddr& found) {
  run_io_hook();
  const EndpointId& id = found.id;
  auto dir = AddressLookup::record_dir();
  if (!dir) return;
  std::string prefix = id_to_hex(id) + "-";
  std::error_code ec;
  for (auto& ent : std::filesystem::directory_iterator(*dir, ec)) {
    std::string name = ent.path().filename().string();
    if (name.rfind(prefix, 0) != 0 || !name.ends_with(".json")) continue;
    long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
    if (!process_alive(pid)) {
      std::error_code rm;
      std::filesystem::remove(ent.path(), rm);
      continue;
    }
    auto text = read_record_text(ent.path());
    // A damaged record is skipped: the lookup serves what it can read.
    if (!text) continue;
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_discarded()) continue;
    auto rec = endpoint_addr_from_json(j);
    if (!rec || rec->id != id) continue;
    for (auto& a : rec->addrs) found.add(a);
  }
}
}  // namespace

void AddressLookup::set_record_io_hook(std::function<void()> hook) {
  std::lock_guard lk(hook_mu);
  io_hook() = std::move(hook);
}

platform::IoResult<std::filesystem::path> AddressLookup::record_dir() {
  auto base = platform::runtime_dir();
  if (!base) return platform::io_fail(base.error());
  auto dir = *base / "quic-endpoints";
  std::error_code ec;
  std::filesystem::create_directory(dir, ec);
  if (ec)
    return platform::io_fail(platform::IoError::from_errno(ec.value(), "create " + dir.string()));
  return dir;
}

std::uint64_t AddressLookup::publish(const EndpointAddr& addr) {
  std::uint64_t token = next_token.fetch_add(1, std::memory_order_relaxed);
  return add_entry(addr, token, write_record(addr, token));
}

asio::awaitable<std::uint64_t> AddressLookup::publish_async(const EndpointAddr& addr) {
  EndpointAddr own = addr;
  std::uint64_t token = next_token.fetch_add(1, std::memory_order_relaxed);
  auto write = [own, token] { return write_record(own, token); };
  auto file = co_await run_blocking(std::move(write));
  co_return add_entry(std::move(own), token, std::move(file));
}

void AddressLookup::withdraw(std::uint64_t token) {
  RecordFile file;
  {
    std::lock_guard lk(table_mu);
    auto it = table().find(token);
    if (it == table().end()) return;
    file = it->second.file;
    table().erase(it);
  }
  remove_record(file);
}

std::vector<TransportAddr> AddressLookup::find(const EndpointId& id) {
  EndpointAddr found = table_addrs(id);
  read_records(found);
  return found.addrs;
}

bool AddressLookup::published_here(const EndpointId& id, std::string_view addr) {
  std::lock_guard lk(table_mu);
  for (auto& [t, e] : table()) {
    if (e.addr.id != id) continue;
    for (auto& a : e.addr.addrs) {
      if (a.kind == TransportAddr::Kind::Ip && a.text == addr) return true;
    }
  }
  return false;
}

asio::awaitable<std::vector<TransportAddr>> AddressLookup::find_async(const EndpointId& id) {
  EndpointAddr own = table_addrs(id);
  auto read = [own = std::move(own)]() mutable {
    read_records(own);
    return std::move(own);
  };
  auto found = co_await run_blocking(std::move(read));
  co_return std::move(found.addrs);
}

}  // namespace qor::net
