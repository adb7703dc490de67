#pragma once
// Test helpers: a temporary directory removed at the end of the test, an environment variable
// set for one scope, and a temporary home (QOR_HOME pointing at a fresh directory).

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "qor/platform/env.hpp"

namespace qor::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qor-test-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    if (p == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = p;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    old_ = qor::platform::env_var(name_);
    if (value) {
      qor::platform::set_env_var(name_, *value);
    } else {
      qor::platform::unset_env_var(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      qor::platform::set_env_var(name_, *old_);
    } else {
      qor::platform::unset_env_var(name_);
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh home for one test: QOR_HOME points at a new temporary directory.
class TempHome {
 public:
  TempHome() : env_("QOR_HOME", dir_.path().string()) {}
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace qor::testing
