// Starting the daemon under the interactive user's identity when the client runs elevated, so
// that the daemon never holds rights its unelevated clients lack. Elevated means uid 0; the user
// to drop to is the one sudo names (SUDO_UID, SUDO_GID). The steps go through DeelevateOps so
// that every branch can be exercised without sudo.

#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/platform/io_error.hpp"
#include "qor/platform/launch.hpp"

namespace qor::daemon {

// The outcome of a de-elevated start.
struct DeelevatedSpawn {
  enum class Kind { NotApplicable, Started, Failed };
  Kind kind = Kind::NotApplicable;
  std::uint32_t pid = 0;                   // Started
  std::optional<platform::IoError> error;  // Failed

  static DeelevatedSpawn not_applicable() { return {}; }
  static DeelevatedSpawn started(std::uint32_t pid) { return {Kind::Started, pid, std::nullopt}; }
  static DeelevatedSpawn failed(platform::IoError e) { return {Kind::Failed, 0, std::move(e)}; }
};

// Variables forced into the new process's environment, (name, value) in order.
using EnvOverrides = std::vector<std::pair<std::string, std::string>>;

// The identity the daemon is started under: the interactive user's account.
using UserToken = platform::UserAccount;

// Each step of the de-elevated start; system_deelevate_ops() holds the real ones.
struct DeelevateOps {
  std::function<bool()> is_elevated;
  std::function<platform::IoResult<std::optional<UserToken>>()> shell_window_token;
  std::function<bool(const UserToken&)> token_is_elevated;
  // The user's own environment block; nothing when it cannot be made.
  std::function<std::optional<std::u16string>(const UserToken&)> create_environment_block;
  std::function<EnvOverrides()> env_overrides;
  // One start attempt: with breakaway the process gets a session of its own, without it a new
  // process group in ours. No environment means ours.
  std::function<platform::IoResult<std::uint32_t>(
      const UserToken&, const std::string& program, const std::vector<std::string>& args,
      const std::optional<std::u16string>& env, bool breakaway)>
      create_process_with_token;
};

DeelevateOps system_deelevate_ops();

// Whether this process is elevated (uid 0).
bool is_elevated();

DeelevatedSpawn spawn_deelevated(const std::string& program, const std::vector<std::string>& args);
DeelevatedSpawn spawn_deelevated_with(const DeelevateOps& ops, const std::string& program,
                                      const std::vector<std::string>& args);

// The account of the user sudo was run by; nothing when not elevated or not run through sudo.
platform::IoResult<std::optional<UserToken>> shell_window_token();
bool token_is_elevated(const UserToken& token);

// The start with its one retry: a first attempt refused for its session break-away (EPERM,
// EACCES, EINVAL) is reported on stderr and made again inside our session.
platform::IoResult<std::uint32_t> spawn_with_token(const DeelevateOps& ops, const UserToken& token,
                                                   const std::string& program,
                                                   const std::vector<std::string>& args);
// The error codes that count as a refused break-away.
bool breakaway_denied(int os_error);

platform::IoResult<std::uint32_t> create_process_with_token(
    const UserToken& token, const std::string& program, const std::vector<std::string>& args,
    const std::optional<std::u16string>& env, bool breakaway);

// HOME, LOGNAME, PATH, SHELL and USER of the account, as an environment block.
std::optional<std::u16string> create_environment_block(const UserToken& token);

// ("QOR_HOME", value) when QOR_HOME is set, valid UTF-8 and not empty; else nothing.
EnvOverrides deelevated_env_overrides();

// Environment blocks: NAME=VALUE entries of UTF-16 units, each ended by a zero unit, and one
// more zero unit after the last.
//
// The block up to and including its first two consecutive zero units (all of it when it has
// none).
std::u16string_view environment_block_slice(std::u16string_view block);
// The block without the entries an override names (compared case-insensitively in ASCII), with
// the overrides appended in order; the other entries keep their order.
std::u16string merge_environment_block(std::u16string_view block, const EnvOverrides& overrides);
// The entry's name (before its first "="), upper-cased in ASCII; invalid units read as U+FFFD.
std::string env_entry_key(std::u16string_view entry);
// The entries of a block as UTF-8 NAME=VALUE texts, for exec.
std::vector<std::string> environment_block_entries(std::u16string_view block);
// An environment block of the given entries.
std::u16string make_environment_block(const std::vector<std::string>& entries);

}  // namespace qor::daemon
