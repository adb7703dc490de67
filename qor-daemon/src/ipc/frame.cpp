// Length-prefixed frames of compact JSON: encoding an envelope into one buffer, reading a frame's
// body within the length bound, and decoding it through the strict reader.

#include "qor/daemon/ipc/frame.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "qor/daemon/ipc/frame_budget.hpp"
#include "qor/platform/memory_trim.hpp"
#include "qor/platform/no_destroy.hpp"
#include "qor/proto/record.hpp"

namespace qor::daemon {
using platform::IoError;
using platform::IoResult;

namespace {

void append_head(const Envelope& e, std::string& out) {
  char num[16];
  auto r = std::to_chars(num, num + sizeof num, e.protocol_version);
  out.append("{\"protocol_version\":");
  out.append(num, r.ptr);
  out.append(",\"kind\":");
}

// The checked form: text that is not UTF-8 would make the peer's reader refuse the frame, so it
// is refused here, before anything is sent.
std::expected<void, json::WriteError> append_envelope_checked(const Envelope& e, std::string& out) {
  append_head(e, out);
  if (auto ok = json::write_string_to(e.kind, out); !ok) return ok;
  out.append(",\"payload\":");
  if (auto ok = json::write_compact_to(e.payload, out); !ok) return ok;
  out.push_back('}');
  return {};
}

// About how long the compact text of `v` is, so a frame's buffer is sized once instead of
// growing (and copying a large base64 text) again and again. Escapes make it longer; that only
// costs one growth.
std::size_t text_size_hint(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::object: {
      std::size_t n = 2;
      for (const auto& [k, x] : v.get_ref<const json::Value::object_t&>())
        n += k.size() + 4 + text_size_hint(x);
      return n;
    }
    case json::Value::value_t::array: {
      std::size_t n = 2;
      for (const auto& x : v.get_ref<const json::Value::array_t&>()) n += 1 + text_size_hint(x);
      return n;
    }
    case json::Value::value_t::string:
      return v.get_ref<const std::string&>().size() + 2;
    default:
      return 24;
  }
}

// Appends the whole frame (length, then body) to `buf`.
IoResult<void> append_frame(const Envelope& e, std::string& buf) {
  const std::size_t start = buf.size();
  buf.reserve(start + 4 + 48 + e.kind.size() + text_size_hint(e.payload));
  buf.append(4, '\0');
  return finish_frame(buf, start, append_envelope_checked(e, buf));
}

// Frames written one at a time by a thread are encoded into that thread's own buffer, which
// keeps its memory between frames (fresh large blocks cost a page fault per page). A buffer that
// held an unusually large frame is let go afterwards.
constexpr std::size_t KEPT_FRAME_BUFFER = 4u << 20;

// What a frame's body buffer grows to before any of its bytes arrived (unless it holds more
// already): a length announced alone pins no more than this.
constexpr std::size_t FIRST_BODY_STEP = 256u << 10;

// The lent buffers not in use: at most FRAME_POOL_SIZE of at most KEPT_FRAME_BUFFER each.
// Never destroyed: a connection thread may still give its buffer back while the process ends.
constexpr std::size_t FRAME_POOL_SIZE = 4;
struct FramePool {
  std::mutex mutex;
  std::vector<std::string> spare;
};
FramePool& frame_pool() {
  static platform::NoDestroy<FramePool> pool;
  return *pool;
}

std::string at(std::string_view body, const json::Parsed& p, const std::string& msg) {
  auto [line, column] = json::text_position(body, p.end_offset);
  return fmt::format("{} at line {} column {}", msg, line, column);
}

}  // namespace

IoResult<void> finish_frame(std::string& buf, std::size_t start,
                            std::expected<void, json::WriteError> built) {
  if (!built) {
    buf.resize(start);
    return platform::io_fail(IoError::invalid_data("frame not sent: " + built.error().message()));
  }
  const std::size_t len = buf.size() - start - 4;
  if (len > MAX_FRAME_LEN) {
    buf.resize(start);
    return platform::io_fail(IoError::invalid_data(fmt::format("frame too large: {} bytes", len)));
  }
  buf[start] = static_cast<char>(len >> 24);
  buf[start + 1] = static_cast<char>(len >> 16);
  buf[start + 2] = static_cast<char>(len >> 8);
  buf[start + 3] = static_cast<char>(len);
  return {};
}

std::string encode_envelope(const Envelope& e) {
  std::string out;
  append_head(e, out);
  json::escape_string_to(e.kind, out);
  out.append(",\"payload\":");
  json::dump_to(e.payload, out);
  out.push_back('}');
  return out;
}

std::expected<Envelope, std::string> decode_envelope(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected(parsed.error().text());
  for (const auto& d : parsed->duplicates) {
    if (d.depth == 1 && (d.key == "protocol_version" || d.key == "kind" || d.key == "payload")) {
      auto [line, column] = json::text_position(body, d.offset);
      return std::unexpected(
          fmt::format("duplicate field `{}` at line {} column {}", d.key, line, column));
    }
  }
  json::Value& v = parsed->value;
  Envelope out;
  out.payload = nullptr;
  auto take_version = [&](const json::Value& x) -> std::optional<std::string> {
    auto n = json::from_value<std::uint32_t>(x);
    if (!n) return n.error();
    out.protocol_version = *n;
    return std::nullopt;
  };
  auto take_kind = [&](json::Value& x) -> std::optional<std::string> {
    if (!x.is_string()) return json::invalid_type(x, "a string").error();
    out.kind = std::move(x.get_ref<std::string&>());
    return std::nullopt;
  };
  if (v.is_object()) {
    bool have_version = false, have_kind = false;
    for (auto& [key, x] : v.get_ref<json::Value::object_t&>()) {
      std::optional<std::string> err;
      if (key == "protocol_version") {
        err = take_version(x);
        have_version = true;
      } else if (key == "kind") {
        err = take_kind(x);
        have_kind = true;
      } else if (key == "payload") {
        out.payload = std::move(x);
      }
      if (err) return std::unexpected(at(body, *parsed, *err));
    }
    if (!have_version)
      return std::unexpected(at(body, *parsed, "missing field `protocol_version`"));
    if (!have_kind) return std::unexpected(at(body, *parsed, "missing field `kind`"));
    return out;
  }
  if (v.is_array()) {
    auto& a = v.get_ref<json::Value::array_t&>();
    if (a.size() > 3) {
      return std::unexpected(
          at(body, *parsed, json::invalid_length(a.size(), "fewer elements in array").error()));
    }
    if (a.size() < 2) {
      return std::unexpected(
          at(body, *parsed,
             json::invalid_length(a.size(), "struct Envelope with 3 elements").error()));
    }
    if (auto err = take_version(a[0])) return std::unexpected(at(body, *parsed, *err));
    if (auto err = take_kind(a[1])) return std::unexpected(at(body, *parsed, *err));
    if (a.size() == 3) out.payload = std::move(a[2]);
    return out;
  }
  return std::unexpected(at(body, *parsed, json::invalid_type(v, "struct Envelope").error()));
}

namespace {

// How long a connection keeps a large body buffer (and its charge) for a next frame that does
// not come; a body waiting for room waits longer than this, so idle buffers make way for it.
constexpr std::chrono::milliseconds KEEP_IDLE_BUFFER{1000};

void let_go(std::string& body, FrameRoom* room) {
  platform::note_memory_freed(body.capacity());
  std::string().swap(body);
  if (room) room->settle(body.capacity());
}

// The capacity a string asked for `want` bytes ends with (libstdc++ at least doubles).
std::size_t grown_capacity(std::size_t capacity, std::size_t want) {
  return want < 2 * capacity ? 2 * capacity : want;
}

// Before the next length: the buffer there is counted as it is (or let go when the budget has no
// room for it at once), and a large one is let go when no next frame comes soon.
void prepare_buffer(platform::Reader& r, std::string& body, FrameRoom& room) {
  if (!room.fit(body.capacity())) {
    let_go(body, &room);
    return;
  }
  if (room.charged() == 0) return;
  auto* buffered = dynamic_cast<platform::BufferedReader*>(&r);
  if (buffered && buffered->buffered() > 0) return;
  if (room.idle(KEEP_IDLE_BUFFER)) let_go(body, &room);
}

IoResult<void> body_failed(std::string& body, FrameRoom* room, IoError error) {
  body.clear();
  if (room) {
    if (body.capacity() > FIRST_BODY_STEP) let_go(body, room);
    room->end_body();
  }
  return platform::io_fail(std::move(error));
}

}  // namespace

IoResult<void> read_frame_body(platform::Reader& r, std::string& body, FrameRoom* room) {
  if (room) prepare_buffer(r, body, *room);
  std::uint8_t len_bytes[4];
  if (auto ok = r.read_exact(len_bytes); !ok) return platform::io_fail(ok.error());
  const std::uint32_t len = (std::uint32_t{len_bytes[0]} << 24) |
                            (std::uint32_t{len_bytes[1]} << 16) |
                            (std::uint32_t{len_bytes[2]} << 8) | std::uint32_t{len_bytes[3]};
  if (len > MAX_FRAME_LEN)
    return platform::io_fail(IoError::invalid_data(fmt::format("frame too large: {} bytes", len)));
  if (room) room->begin_body(len);
  // The buffer grows with what actually arrives, so a peer that announces a large frame and
  // sends little cannot make us hold the whole announced size: the first step is what the
  // buffer holds already, or FIRST_BODY_STEP, and each next step at most doubles what came.
  // Growing leaves the new part as it is (it is read into at once), instead of clearing it.
  std::size_t got = 0;
  std::size_t step_to = std::min<std::size_t>(len, std::max(body.capacity(), FIRST_BODY_STEP));
  while (got < len) {
    if (room && step_to > body.capacity() &&
        !room->cover(grown_capacity(body.capacity(), step_to))) {
      return body_failed(body, room,
                         IoError::invalid_data("frame body refused: the pipe has no room for it"));
    }
    body.resize_and_overwrite(step_to, [](char*, std::size_t n) { return n; });
    if (room) room->settle(body.capacity());
    auto chunk =
        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(body.data()) + got, step_to - got);
    if (auto ok = r.read_exact(chunk); !ok) return body_failed(body, room, std::move(ok.error()));
    got = step_to;
    step_to = std::min<std::size_t>(len, got * 2);
  }
  body.resize(len);
  if (room) room->end_body();
  return {};
}

LentFrameBuffer::LentFrameBuffer() {
  auto& pool = frame_pool();
  std::lock_guard lock(pool.mutex);
  if (!pool.spare.empty()) {
    buf_ = std::move(pool.spare.back());
    pool.spare.pop_back();
  }
}

LentFrameBuffer::~LentFrameBuffer() {
  trim_frame_buffer(buf_);
  if (buf_.capacity() < FIRST_BODY_STEP) return;  // nothing worth keeping
  buf_.clear();
  auto& pool = frame_pool();
  std::lock_guard lock(pool.mutex);
  if (pool.spare.size() < FRAME_POOL_SIZE)
    pool.spare.push_back(std::move(buf_));
  else
    platform::note_memory_freed(buf_.capacity());
}

void trim_frame_buffer(std::string& buf) {
  if (buf.capacity() <= KEPT_FRAME_BUFFER) return;
  platform::note_memory_freed(buf.capacity());
  std::string().swap(buf);
}

IoResult<void> write_encoded_frame(platform::Writer& w, std::string_view frame) {
  if (auto ok = w.write_all(platform::as_bytes(frame)); !ok) return ok;
  return w.flush();
}

IoResult<Envelope> read_frame(platform::Reader& r) {
  // The reading thread's own buffer, keeping its memory for the next frame.
  thread_local std::string body;
  auto decoded = [&]() -> IoResult<Envelope> {
    if (auto ok = read_frame_body(r, body); !ok) return platform::io_fail(std::move(ok.error()));
    auto e = decode_envelope(body);
    if (!e) return platform::io_fail(IoError::invalid_data(std::move(e.error())));
    return std::move(*e);
  }();
  trim_frame_buffer(body);
  return decoded;
}

IoResult<std::string> encode_frame(const Envelope& e) {
  std::string buf;
  if (auto ok = append_frame(e, buf); !ok) return platform::io_fail(std::move(ok.error()));
  return buf;
}

IoResult<void> write_frame(platform::Writer& w, const Envelope& e) {
  thread_local std::string buf;
  buf.clear();
  auto ok = append_frame(e, buf);
  if (ok) ok = write_encoded_frame(w, buf);
  trim_frame_buffer(buf);
  return ok;
}

}  // namespace qor::daemon
