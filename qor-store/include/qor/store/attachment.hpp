#pragma once
// identity/attachment.json: the subnets this machine is detached from. Only read here.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qor/proto/record.hpp"
#include "qor/store/subnet.hpp"

namespace qor::store {

struct AttachmentStore {
  std::set<std::string> detached;

  // A missing, unreadable or malformed file reads as the empty store (everything attached).
  static AttachmentStore load();
  static AttachmentStore load_from(const std::filesystem::path& path);
  // As load_from, but a file that is there and cannot be read is its error.
  static platform::IoResult<AttachmentStore> read_from(const std::filesystem::path& path);

  bool is_detached(std::string_view name) const;
  // Drops, in place and keeping the order, every record whose subnet is detached.
  void retain_attached(std::vector<SubnetRecord>& subnets) const;
};

}  // namespace qor::store

template <>
struct qor::json::Codec<std::set<std::string>> {
  static Decoded<std::set<std::string>> decode(const Value& v) {
    auto list = Codec<std::vector<std::string>>::decode(v);
    if (!list) return std::unexpected(std::move(list.error()));
    return std::set<std::string>(list->begin(), list->end());
  }
  static Value encode(const std::set<std::string>& s) {
    Value a = Value::array();
    for (const auto& x : s) a.push_back(x);
    return a;
  }
};

template <>
struct qor::json::Record<qor::store::AttachmentStore> {
  using R = qor::store::AttachmentStore;
  static constexpr auto desc =
      record<R>("AttachmentStore", field("detached", &R::detached).with_default());
};
