// Frames whose record carries bytes as `data_b64`, written and read without an intermediate
// string or JSON value: the writer's field-list encoder with the base64 put straight into the frame
// buffer, and the fast reader that takes only bodies shaped as our writers make them, leaving
// every other body to the strict reader.

#include "qor/daemon/ipc/b64_frame.hpp"

#include <charconv>
#include <cstring>
#include <limits>

namespace qor::daemon {
using platform::IoError;
using platform::IoResult;

std::optional<FrameHead> peek_frame_head(std::string_view body) {
  constexpr std::string_view OPEN = "{\"protocol_version\":";
  constexpr std::string_view KIND = ",\"kind\":\"";
  constexpr std::string_view PAYLOAD = "\",\"payload\":";
  if (!body.starts_with(OPEN)) return std::nullopt;
  std::size_t at = OPEN.size();
  auto version = b64_detail::scan_scalar(body, at);
  if (!version || version->type != b64_detail::Scalar::Type::Unsigned ||
      version->number > std::numeric_limits<std::uint32_t>::max())
    return std::nullopt;
  if (body.substr(at, KIND.size()) != KIND) return std::nullopt;
  at += KIND.size();
  const std::size_t kind_at = at;
  while (at < body.size() && body[at] >= 0x20 && body[at] < 0x7F && body[at] != '"' &&
         body[at] != '\\')
    ++at;
  const std::size_t kind_end = at;
  if (body.substr(at, PAYLOAD.size()) != PAYLOAD) return std::nullopt;
  at += PAYLOAD.size();
  return FrameHead{static_cast<std::uint32_t>(version->number),
                   body.substr(kind_at, kind_end - kind_at), at};
}

namespace b64_detail {

std::expected<void, json::WriteError> append_head(std::string_view kind, std::string& out) {
  out.append("{\"protocol_version\":1,\"kind\":");
  if (auto ok = json::write_string_to(kind, out); !ok) return ok;
  out.append(",\"payload\":");
  return {};
}

std::optional<Scalar> scan_scalar(std::string_view body, std::size_t& at) {
  if (at >= body.size()) return std::nullopt;
  const char c = body[at];
  if (c >= '0' && c <= '9') {
    // Digits only, no leading zero, within 64 bits: what the strict reader reads as unsigned.
    std::size_t end = at;
    while (end < body.size() && body[end] >= '0' && body[end] <= '9') ++end;
    if (end - at > 1 && c == '0') return std::nullopt;
    if (end < body.size() && (body[end] == '.' || body[end] == 'e' || body[end] == 'E'))
      return std::nullopt;
    std::uint64_t v = 0;
    auto r = std::from_chars(body.data() + at, body.data() + end, v);
    if (r.ec != std::errc() || r.ptr != body.data() + end) return std::nullopt;
    at = end;
    return Scalar{Scalar::Type::Unsigned, v, {}};
  }
  auto word = [&](std::string_view w, Scalar::Type t) -> std::optional<Scalar> {
    if (body.substr(at, w.size()) != w) return std::nullopt;
    at += w.size();
    return Scalar{t, 0, {}};
  };
  if (c == 't') return word("true", Scalar::Type::True);
  if (c == 'f') return word("false", Scalar::Type::False);
  if (c == 'n') return word("null", Scalar::Type::Null);
  if (c == '"') {
    std::size_t end = at + 1;
    while (end < body.size() && body[end] >= 0x20 && body[end] < 0x7F && body[end] != '"' &&
           body[end] != '\\')
      ++end;
    if (end >= body.size() || body[end] != '"') return std::nullopt;
    Scalar s{Scalar::Type::String, 0, body.substr(at + 1, end - at - 1)};
    at = end + 1;
    return s;
  }
  return std::nullopt;
}

// A text longer than this has its end looked for in the body's last bytes first.
constexpr std::size_t TAIL_LOOK = 4096;

std::optional<std::string_view> scan_b64(std::string_view body, std::size_t& at) {
  if (at >= body.size() || body[at] != '"') return std::nullopt;
  const char* p = body.data() + at + 1;
  const char* end = body.data() + body.size();
  // The text ends at the first quote. It is not looked at here: the base64 decoder refuses
  // anything but symbols and "=", and a text it refuses (an escape, a control character, a
  // quote, bad base64) is read again by the strict reader.
  // A long text is nearly all of its body, with only the record's last few fields after it, so
  // its end is looked for in the body's last bytes first: that spares a pass over the whole text
  // before it is decoded. Should the text hold a quote before those bytes, the quote found there
  // is not its end; the text taken then runs over a quote, which the decoder refuses.
  const char* from = static_cast<std::size_t>(end - p) > TAIL_LOOK ? end - TAIL_LOOK : p;
  const char* q =
      static_cast<const char*>(std::memchr(from, '"', static_cast<std::size_t>(end - from)));
  if (!q && from != p)
    q = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(from - p)));
  if (!q) return std::nullopt;
  at = static_cast<std::size_t>(q - body.data()) + 1;
  return std::string_view(p, static_cast<std::size_t>(q - p));
}

std::optional<std::string_view> scan_key(std::string_view body, std::size_t& at) {
  if (at >= body.size() || body[at] != '"') return std::nullopt;
  std::size_t end = at + 1;
  while (end < body.size() && ((body[end] >= 'a' && body[end] <= 'z') ||
                               (body[end] >= '0' && body[end] <= '9') || body[end] == '_'))
    ++end;
  if (end + 1 >= body.size() || body[end] != '"' || body[end + 1] != ':') return std::nullopt;
  auto key = body.substr(at + 1, end - at - 1);
  at = end + 2;
  return key;
}

}  // namespace b64_detail

}  // namespace qor::daemon
