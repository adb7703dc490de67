#pragma once
// A stream in memory for the frame tests: what is written is appended, and reads take it from
// the front.

#include <algorithm>
#include <cstring>
#include <string>

#include "qor/platform/stream.hpp"

namespace qor::daemon::testing {

struct MemStream : platform::Reader, platform::Writer {
  std::string data;
  std::size_t pos = 0;
  platform::IoResult<std::size_t> read_some(std::span<std::uint8_t> out) override {
    std::size_t n = std::min(out.size(), data.size() - pos);
    std::memcpy(out.data(), data.data() + pos, n);
    pos += n;
    return n;
  }
  platform::IoResult<void> write_all(std::span<const std::uint8_t> d) override {
    data.append(reinterpret_cast<const char*>(d.data()), d.size());
    return {};
  }
};

}  // namespace qor::daemon::testing
