#pragma once
// Environment access. Every read goes through here so that the rest of the code never calls
// getenv itself; the values are read anew on every call.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::platform {

// The variable's value, or nullopt when it is unset.
std::optional<std::string> env_var(std::string_view name);
// The variable's value when it is set and not empty.
std::optional<std::string> env_var_nonempty(std::string_view name);
void set_env_var(std::string_view name, std::string_view value);
void unset_env_var(std::string_view name);
// A copy of the whole environment as "NAME=VALUE" entries, for starting child processes.
std::vector<std::string> environment_entries();

// A decimal unsigned number making up the whole text, one leading "+" allowed; nullopt for
// anything else (blanks, signs, overflow).
std::optional<std::uint64_t> parse_unsigned_setting(std::string_view text);

// The positive count the environment variable `name` gives, or `fallback` when it is unset, not
// a number, zero or too large for a size.
std::size_t positive_size_setting(const char* name, std::size_t fallback);

}  // namespace qor::platform
