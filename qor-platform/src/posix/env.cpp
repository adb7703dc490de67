// Environment access on Linux: getenv and setenv under one mutex, since tests change the
// environment while service threads read it.

#include "qor/platform/env.hpp"

#include <cstdlib>
#include <limits>
#include <mutex>

extern char** environ;

namespace qor::platform {
namespace {
// getenv/setenv are not safe against each other; tests change the environment while service
// threads read it.
std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

std::optional<std::uint64_t> parse_unsigned_setting(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::size_t positive_size_setting(const char* name, std::size_t fallback) {
  auto raw = env_var(name);
  if (!raw) return fallback;
  auto v = parse_unsigned_setting(*raw);
  if (!v || *v == 0 || *v > std::numeric_limits<std::size_t>::max()) return fallback;
  return static_cast<std::size_t>(*v);
}

std::optional<std::string> env_var(std::string_view name) {
  std::string key(name);
  std::lock_guard lock(env_mutex());
  const char* v = std::getenv(key.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_var_nonempty(std::string_view name) {
  auto v = env_var(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

void set_env_var(std::string_view name, std::string_view value) {
  std::string k(name), v(value);
  std::lock_guard lock(env_mutex());
  ::setenv(k.c_str(), v.c_str(), 1);
}

void unset_env_var(std::string_view name) {
  std::string k(name);
  std::lock_guard lock(env_mutex());
  ::unsetenv(k.c_str());
}

std::vector<std::string> environment_entries() {
  std::vector<std::string> out;
  std::lock_guard lock(env_mutex());
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace qor::platform
