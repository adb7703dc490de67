#pragma once
// Shared reading and guarding of the home's JSON record files (internal to the store).

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "qor/platform/io_error.hpp"
#include "qor/proto/record.hpp"
#include "qor/store/atomic.hpp"

namespace qor::store::detail {

enum class FileState { Missing, Unreadable, Text };

struct FileText {
  FileState state = FileState::Missing;
  std::string text;
  platform::IoError error;
};

// Far above any honest record or key file; a bigger file is not one of ours.
inline constexpr std::size_t MAX_RECORD_FILE_BYTES = 16u << 20;

// The whole file. Missing means it does not exist; Unreadable carries the error, also for a file
// that is not a regular file (a device, a FIFO, a directory) or holds more than
// MAX_RECORD_FILE_BYTES.
FileText read_file_text(const std::filesystem::path& path);

// True when `key` names a field of record R.
template <class R>
bool is_field_of(std::string_view key) {
  bool known = false;
  std::apply([&](const auto&... f) { ((known = known || f.key == key), ...); },
             json::Record<R>::desc.fields);
  return known;
}

// Decodes a record file's text. `refuse_duplicate(depth, key)` says which repeated keys make the
// file unreadable (those of the records' own fields); other repeats keep their last value.
template <class R, class Pred>
std::optional<R> decode_record_text(std::string_view text, Pred refuse_duplicate) {
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  for (const auto& d : parsed->duplicates) {
    if (refuse_duplicate(d.depth, std::string_view(d.key))) return std::nullopt;
  }
  auto r = json::from_value<R>(parsed->value);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Loads a store: a missing, unreadable or malformed file gives the empty store.
template <class R, class Pred>
R load_record_file(const std::filesystem::path& path, Pred refuse_duplicate) {
  FileText f = read_file_text(path);
  if (f.state != FileState::Text) return R{};
  auto r = decode_record_text<R>(f.text, refuse_duplicate);
  return r ? std::move(*r) : R{};
}

// Loads a store as load_record_file does, but a file that is there and cannot be read (no
// descriptor left, no permission, not a regular file) is that error, not the empty store: for
// readers whose empty answer would be taken as a verdict.
template <class R, class Pred>
platform::IoResult<R> read_record_file(const std::filesystem::path& path, Pred refuse_duplicate) {
  FileText f = read_file_text(path);
  if (f.state == FileState::Unreadable) return std::unexpected(std::move(f.error));
  if (f.state != FileState::Text) return R{};
  auto r = decode_record_text<R>(f.text, refuse_duplicate);
  return r ? std::move(*r) : R{};
}

// Before a store replaces its file: a file that is there but does not read as such a store holds
// data we could not load, and saving over it would lose that data for good. Returns why the
// save must not go on, or nothing when it may.
template <class R, class Pred>
std::optional<std::string> refuse_to_replace(const std::filesystem::path& path,
                                             std::string_view what, Pred refuse_duplicate) {
  FileText f = read_file_text(path);
  switch (f.state) {
    case FileState::Missing:
      return std::nullopt;
    case FileState::Unreadable:
      return path.string() + ": cannot read the existing file (" + f.error.message() +
             "); not replacing it";
    case FileState::Text:
      if (decode_record_text<R>(f.text, refuse_duplicate)) return std::nullopt;
      return path.string() + ": existing file does not read as " + std::string(what) +
             "; not replacing it";
  }
  return std::nullopt;
}

// Creates `dir` and its missing ancestors; the last component, when it has to be made, gets
// `mode` (0700 for directories of secrets).
platform::IoResult<void> create_dirs(const std::filesystem::path& dir, mode_t mode = 0755);

// Writes a record's text atomically; a text the writer refused (a string that is not UTF-8)
// is an invalid-data error and the file stays as it was.
inline platform::IoResult<void> write_record_text(
    const std::filesystem::path& path, const std::expected<std::string, json::WriteError>& text,
    mode_t mode = 0644) {
  if (!text) {
    return platform::io_fail(
        platform::IoError::invalid_data(path.string() + ": " + text.error().message()));
  }
  return write_atomic(path, *text, mode);
}

// Saves a store pretty-printed: creates the directory (0700, the identity directory holds
// secrets), refuses to replace a file that does not read as such a store and refuses a store
// holding text that is not UTF-8 (invalid-data errors naming the file), then replaces the file
// atomically with `mode`.
template <class R, class Pred>
platform::IoResult<void> save_record_file(const std::filesystem::path& path, const R& store,
                                          std::string_view what, Pred refuse_duplicate,
                                          mode_t mode = 0644) {
  if (auto ok = create_dirs(path.parent_path(), 0700); !ok) return ok;
  if (auto why = refuse_to_replace<R>(path, what, refuse_duplicate)) {
    return platform::io_fail(platform::IoError::invalid_data(*why));
  }
  return write_record_text(path, json::record_pretty_text(store), mode);
}

// The value of one hexadecimal digit of either case, or -1.
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace qor::store::detail
