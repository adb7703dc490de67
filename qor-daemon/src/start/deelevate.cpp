// Starting the daemon under the interactive user when the client is elevated: the identity to
// drop to, the environment block built for it, and the checked steps of the drop.

#include "qor/daemon/start/deelevate.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "qor/daemon/ipc/utf16.hpp"
#include "qor/platform/diag.hpp"
#include "qor/platform/env.hpp"
#include "qor/platform/runtime_dir.hpp"

namespace qor::daemon {
using platform::IoError;
using platform::IoResult;

namespace {

// Changes ASCII letters only, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through intact.
char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string ascii_upper(std::string s) {
  for (char& c : s) c = ascii_upper(c);
  return s;
}

// Splits a block into its non-empty entries; an empty entry (two zero units in a row) ends it.
std::vector<std::u16string_view> split_entries(std::u16string_view block) {
  std::vector<std::u16string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < block.size(); ++i) {
    if (block[i] != 0) continue;
    if (i == start) return out;
    out.push_back(block.substr(start, i - start));
    start = i + 1;
  }
  // A block that stops without a closing zero still yields its last entry.
  if (start < block.size()) out.push_back(block.substr(start));
  return out;
}

}  // namespace

bool is_elevated() {
  return platform::process_is_elevated();
}

DeelevateOps system_deelevate_ops() {
  DeelevateOps ops;
  ops.is_elevated = [] { return is_elevated(); };
  ops.shell_window_token = [] { return shell_window_token(); };
  ops.token_is_elevated = [](const UserToken& t) { return token_is_elevated(t); };
  ops.create_environment_block = [](const UserToken& t) { return create_environment_block(t); };
  ops.env_overrides = [] { return deelevated_env_overrides(); };
  ops.create_process_with_token = [](const UserToken& t, const std::string& program,
                                     const std::vector<std::string>& args,
                                     const std::optional<std::u16string>& env, bool breakaway) {
    return create_process_with_token(t, program, args, env, breakaway);
  };
  return ops;
}

DeelevatedSpawn spawn_deelevated(const std::string& program, const std::vector<std::string>& args) {
  return spawn_deelevated_with(system_deelevate_ops(), program, args);
}

// Each check must pass before the next step runs. NotApplicable lets the caller launch in the
// ordinary way, while Failed tells it that a drop was due but could not be done.
DeelevatedSpawn spawn_deelevated_with(const DeelevateOps& ops, const std::string& program,
                                      const std::vector<std::string>& args) {
  if (!ops.is_elevated()) return DeelevatedSpawn::not_applicable();
  auto token = ops.shell_window_token();
  if (!token) return DeelevatedSpawn::failed(std::move(token.error()));
  // No invoking user is known, so there is nobody to drop to.
  if (!*token) return DeelevatedSpawn::not_applicable();
  // An identity that is itself elevated gains nothing; the caller says so and uses the ladder.
  if (ops.token_is_elevated(**token)) return DeelevatedSpawn::not_applicable();
  auto pid = spawn_with_token(ops, **token, program, args);
  if (!pid) return DeelevatedSpawn::failed(std::move(pid.error()));
  return DeelevatedSpawn::started(*pid);
}

// Takes the identity from the user who ran sudo. No sudo uid gives an empty optional, while a uid
// whose account lookup fails gives an error, and the caller treats the two differently.
IoResult<std::optional<UserToken>> shell_window_token() {
  auto uid = platform::sudo_uid();
  if (!uid) return std::optional<UserToken>{};
  auto account = platform::lookup_user(*uid, platform::sudo_gid());
  if (!account) return platform::io_fail(std::move(account.error()));
  return std::optional<UserToken>(std::move(*account));
}

bool token_is_elevated(const UserToken& token) {
  return token.uid == 0;
}

// These codes are read as a refusal of the breakaway mode and lead to one retry without it. Other
// errors go back to the caller unchanged.
bool breakaway_denied(int os_error) {
  return os_error == EPERM || os_error == EACCES || os_error == EINVAL;
}

// Builds the environment once, then makes up to two attempts with it, the second without
// breakaway.
IoResult<std::uint32_t> spawn_with_token(const DeelevateOps& ops, const UserToken& token,
                                         const std::string& program,
                                         const std::vector<std::string>& args) {
  std::optional<std::u16string> block = ops.create_environment_block(token);
  const EnvOverrides overrides = ops.env_overrides();
  std::optional<std::u16string> env;
  // Overrides are merged only into an existing block. Without one, env stays empty and the process
  // creation gets no explicit environment.
  if (block) {
    env = overrides.empty() ? *block
                            : merge_environment_block(environment_block_slice(*block), overrides);
  }
  auto first = ops.create_process_with_token(token, program, args, env, true);
  // The error is read only after a failed first attempt, because the left side of the test
  // short-circuits on success.
  if (first || !breakaway_denied(first.error().os_code)) return first;
  platform::diag("DEELEVATE_BREAKAWAY_DENIED",
                 fmt::format("token spawn rejected CREATE_BREAKAWAY_FROM_JOB ({}); spawning IN-JOB",
                             first.error().os_code));
  return ops.create_process_with_token(token, program, args, env, false);
}

IoResult<std::uint32_t> create_process_with_token(const UserToken& token,
                                                  const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  const std::optional<std::u16string>& env,
                                                  bool breakaway) {
  platform::DetachedStart start;
  start.program = program;
  start.args = args;
  start.mode = breakaway ? platform::DetachMode::NewSession : platform::DetachMode::NewGroup;
  // The block is turned back into UTF-8 NAME=value strings, the form that the platform spawn
  // takes.
  if (env) start.env = environment_block_entries(*env);
  start.run_as = token;
  auto pid = platform::spawn_detached(start);
  if (!pid) return platform::io_fail(std::move(pid.error()));
  return static_cast<std::uint32_t>(*pid);
}

// Builds a small environment from the account's own data instead of copying the elevated client's
// variables. A token without a name gives nullopt.
std::optional<std::u16string> create_environment_block(const UserToken& token) {
  if (token.name.empty()) return std::nullopt;
  std::vector<std::string> entries{"HOME=" + token.home, "LOGNAME=" + token.name,
                                   "PATH=/usr/local/bin:/usr/bin:/bin", "SHELL=" + token.shell,
                                   "USER=" + token.name};
  // The daemon must find the runtime directory its elevated client looks in: hand it the base
  // the client resolved for this user (none when that is the /tmp fallback).
  if (token.uid == platform::effective_user_uid()) {
    const auto dir = platform::runtime_dir_path();
    // The runtime directory is the base plus "qor", so the parent is what must be passed on:
    // /run/user/1000/qor gives XDG_RUNTIME_DIR=/run/user/1000.
    if (dir.filename() == "qor") entries.push_back("XDG_RUNTIME_DIR=" + dir.parent_path().string());
  }
  return make_environment_block(entries);
}

// QOR_HOME is not among the entries of the fresh block, so it has to be carried over here. An
// unset, empty or non-UTF-8 value gives no override.
EnvOverrides deelevated_env_overrides() {
  auto home = platform::env_var("QOR_HOME");
  if (!home || home->empty() || !is_valid_utf8(*home)) return {};
  return {{"QOR_HOME", *home}};
}

// Cuts the view just after the first pair of zero units and keeps both. If there is no such pair,
// the whole view is returned.
std::u16string_view environment_block_slice(std::u16string_view block) {
  for (std::size_t i = 0; i + 1 < block.size(); ++i) {
    if (block[i] == 0 && block[i + 1] == 0) return block.substr(0, i + 2);
  }
  return block;
}

// Names compare without regard to ASCII case, and an override removes every entry that matches
// before it is added at the end. Entries Qor_Home=/a and PATH=/b with the override QOR_HOME=/c
// become PATH=/b and QOR_HOME=/c.
std::u16string merge_environment_block(std::u16string_view block, const EnvOverrides& overrides) {
  std::vector<std::u16string> entries;
  for (auto e : split_entries(block)) entries.emplace_back(e);
  for (const auto& [name, value] : overrides) {
    const std::string key = ascii_upper(name);
    std::erase_if(entries, [&](const std::u16string& e) { return env_entry_key(e) == key; });
    entries.push_back(utf8_to_utf16(name + "=" + value));
  }
  std::u16string out;
  for (const auto& e : entries) {
    out.append(e);
    out.push_back(0);
  }
  // Together with the zero after the last entry, this forms the pair that closes the block.
  out.push_back(0);
  return out;
}

std::string env_entry_key(std::u16string_view entry) {
  const auto eq = entry.find(u'=');
  // Without an equals sign, eq is npos and the whole entry serves as the key.
  return ascii_upper(utf16_to_utf8(entry.substr(0, eq)));
}

std::vector<std::string> environment_block_entries(std::u16string_view block) {
  std::vector<std::string> out;
  for (auto e : split_entries(block)) out.push_back(utf16_to_utf8(e));
  return out;
}

std::u16string make_environment_block(const std::vector<std::string>& entries) {
  std::u16string out;
  for (const auto& e : entries) {
    // An empty entry would put two zero units in a row and end the block early, hiding the entries
    // after it.
    if (e.empty()) continue;
    out.append(utf8_to_utf16(e));
    out.push_back(0);
  }
  // An empty block still needs both of its closing zero units.
  if (out.empty()) out.push_back(0);
  out.push_back(0);
  return out;
}

}  // namespace qor::daemon
