#pragma once
// What the shell-side tests share: the owner and shell they name, JSON written as text, files
// planted whole.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "qor/proto/json.hpp"

namespace qor::daemon::shelltest {

inline constexpr std::string_view OWNER = "quill";
inline constexpr std::string_view SHELL = "mock-shell-0";

// `text` read as JSON; a parse failure fails the test and gives null.
inline json::Value v(std::string_view text) {
  auto p = json::parse(text);
  EXPECT_TRUE(p) << text;
  return p ? p->value : json::Value();
}

// Writes `text` as the whole file.
inline void put(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace qor::daemon::shelltest
