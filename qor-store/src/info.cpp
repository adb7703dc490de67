// An agent's info.json: written whole, and single fields changed through a read-modify-write
// under ".info.lock".

#include "qor/store/info.hpp"

#include "qor/platform/file_lock.hpp"
#include "qor/store/atomic.hpp"
#include "qor/store/perch.hpp"
#include "record_file.hpp"

namespace qor::store {
namespace fs = std::filesystem;

namespace {

constexpr int READ_ATTEMPTS = 5;

// Depth alone picks the field list: a key at depth 2 is checked against PsycheHostError whichever
// nested object holds it.
bool refuse_duplicate_info(std::size_t depth, std::string_view key) {
  if (depth == 1) return detail::is_field_of<InfoJson>(key);
  if (depth == 2) return detail::is_field_of<PsycheHostError>(key);
  return false;
}

}  // namespace

InfoJson InfoJson::fresh(std::string id, std::string started, std::uint32_t pid,
                         std::string session_id, std::string state) {
  InfoJson j;
  j.id = std::move(id);
  j.started = std::move(started);
  j.pid = PidValue{pid};
  j.session_id = std::move(session_id);
  j.state = std::move(state);
  return j;
}

// Takes no lock itself; update_info_json calls it with the lock already held.
platform::IoResult<void> write_info_json(const fs::path& dir, const InfoJson& info) {
  return detail::write_record_text(info_json_path(dir), json::record_text(info));
}

std::optional<InfoJson> read_info_json(const fs::path& dir) {
  const fs::path path = info_json_path(dir);
  // A missing, unreadable or undecodable file is tried again at once, without a pause; nullopt
  // comes only after five failed tries.
  for (int attempt = 0; attempt < READ_ATTEMPTS; ++attempt) {
    detail::FileText f = detail::read_file_text(path);
    if (f.state != detail::FileState::Text) continue;
    if (auto r = detail::decode_record_text<InfoJson>(f.text, refuse_duplicate_info)) return r;
  }
  return std::nullopt;
}

platform::IoResult<void> update_info_json(const fs::path& dir,
                                          const std::function<void(InfoJson&)>& change) {
  // Held until return, so it covers read, change and write. Without it two updaters could start
  // from the same record and the later write would undo the earlier one's change.
  auto lock = platform::FileLock::lock_exclusive(dir / ".info.lock");
  if (!lock) return std::unexpected(lock.error());
  auto info = read_info_json(dir);
  // An update never creates the record: without a readable one, change is not run and nothing is
  // written.
  if (!info) {
    return platform::io_fail(
        platform::IoError::make(platform::IoKind::NotFound, "info.json absent or unreadable"));
  }
  change(*info);
  return write_info_json(dir, *info);
}

platform::IoResult<void> set_driven_by(const fs::path& dir, std::optional<std::string> name) {
  // The change runs at most once, so moving name out is fine; nullopt clears the field.
  return update_info_json(dir, [&](InfoJson& j) { j.driven_by = std::move(name); });
}

platform::IoResult<void> set_viewer_count(const fs::path& dir, std::uint32_t count) {
  return update_info_json(dir, [&](InfoJson& j) {
    // Zero is stored as an absent value: a count of 3 stores 3, a count of 0 clears the field.
    j.viewer_count = count == 0 ? std::nullopt : std::optional<std::uint32_t>(count);
  });
}

platform::IoResult<void> set_input_backpressure(const fs::path& dir, bool on) {
  return update_info_json(dir, [&](InfoJson& j) {
    // Off clears the field instead of storing false.
    j.input_backpressure = on ? std::optional<bool>(true) : std::nullopt;
  });
}

}  // namespace qor::store
