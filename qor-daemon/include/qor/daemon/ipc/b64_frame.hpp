// Frames whose record carries its bytes in a `data_b64` field (tunnel sends and receives, stream
// data and sends, session output and input), moved straight between bytes and frame text: the
// writer encodes the bytes into the frame's buffer (base64 needs no escaping), and the reader
// decodes them from the frame's body into the caller's buffer, with no string or JSON value of
// the text in between. The text is exactly what the record machinery writes and reads; a body
// the fast reader does not take as it is (white space, escapes, a repeated or unknown key, a
// value of another type) goes through the strict reader, so results and error texts are its own.

#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "qor/daemon/ipc/frame.hpp"
#include "qor/platform/io_error.hpp"
#include "qor/platform/stream.hpp"
#include "qor/proto/base64.hpp"
#include "qor/proto/record.hpp"

namespace qor::daemon {

inline constexpr std::string_view DATA_B64 = "data_b64";

// The envelope's head when a body starts as our writers write it:
// {"protocol_version":N,"kind":"K","payload": with a kind of plain printable characters.
struct FrameHead {
  std::uint32_t protocol_version = PROTOCOL_VERSION;
  std::string_view kind;
  std::size_t payload_at = 0;  // offset of the payload's first byte
};
std::optional<FrameHead> peek_frame_head(std::string_view body);

namespace b64_detail {

// Appends `{"protocol_version":1,"kind":` and the kind and `,"payload":`.
std::expected<void, json::WriteError> append_head(std::string_view kind, std::string& out);

// One value of the compact text, as the fast reader takes it.
struct Scalar {
  enum class Type { Unsigned, True, False, Null, String } type;
  std::uint64_t number = 0;
  std::string_view text;  // a string's characters (printable ASCII, no escapes)
};

// Reads one scalar at `at`, moving `at` past it; nothing for any other form.
std::optional<Scalar> scan_scalar(std::string_view body, std::size_t& at);
// Reads a string at `at` up to its end, moving past it: its first quote, or for a long text the
// first in the body's last few KiB. The text is left to the base64 decoder, which accepts symbols
// only, so a text with an escape, or one taken past a quote, fails there.
std::optional<std::string_view> scan_b64(std::string_view body, std::size_t& at);
// Reads a key of plain characters and its colon.
std::optional<std::string_view> scan_key(std::string_view body, std::size_t& at);

inline json::Value scalar_value(const Scalar& s) {
  switch (s.type) {
    case Scalar::Type::Unsigned:
      return s.number;
    case Scalar::Type::True:
      return true;
    case Scalar::Type::False:
      return false;
    case Scalar::Type::Null:
      return nullptr;
    case Scalar::Type::String:
      return std::string(s.text);
  }
  return nullptr;
}

template <class R>
constexpr bool has_data_field() {
  bool found = false;
  std::apply([&](const auto&... f) { ((found = found || f.key == DATA_B64), ...); },
             json::Record<R>::desc.fields);
  return found;
}

}  // namespace b64_detail

namespace b64_detail {

// The frame of a data record whose text is `text` characters long, written into place by
// `encode(at)`.
template <class R, class Encode>
platform::IoResult<void> append_b64_frame_as(std::string& buf, std::string_view kind,
                                             const R& record, std::size_t text, Encode encode) {
  static_assert(has_data_field<R>(), "a record with a data_b64 field");
  const std::size_t start = buf.size();
  buf.reserve(start + 4 + 64 + kind.size() + 160 + text);
  buf.append(4, '\0');
  auto built = [&]() -> std::expected<void, json::WriteError> {
    if (auto ok = append_head(kind, buf); !ok) return ok;
    buf.push_back('{');
    bool first = true;
    std::expected<void, json::WriteError> ok;
    std::apply(
        [&](const auto&... f) {
          (([&] {
             if (!ok) return;
             const auto& m = record.*(f.member);
             if (f.omit != json::Omit::Never && json::detail::is_empty_value(m)) return;
             if (!first) buf.push_back(',');
             first = false;
             buf.push_back('"');
             buf.append(f.key);
             buf.append("\":");
             if (f.key == DATA_B64) {
               buf.push_back('"');
               const std::size_t at = buf.size();
               buf.resize_and_overwrite(at + text, [&](char* p, std::size_t) {
                 encode(p + at);
                 return at + text;
               });
               buf.push_back('"');
             } else {
               using T = std::remove_cvref_t<decltype(m)>;
               ok = json::write_compact_to(json::Codec<T>::encode(m), buf);
             }
           }()),
           ...);
        },
        json::Record<R>::desc.fields);
    if (!ok) return ok;
    buf.append("}}");
    return {};
  }();
  return finish_frame(buf, start, std::move(built));
}

}  // namespace b64_detail

// Appends to `buf` the frame of `kind` with `record` as its payload, the record's `data_b64`
// being the base64 of `bytes` (the member itself is not read). The text is byte for byte that of
// encode_frame(record_envelope(kind, record with data_b64 set)); it fails as that does.
template <class R>
platform::IoResult<void> append_b64_frame(std::string& buf, std::string_view kind, const R& record,
                                          std::span<const std::uint8_t> bytes) {
  return b64_detail::append_b64_frame_as(buf, kind, record, proto::b64_encoded_size(bytes.size()),
                                         [bytes](char* at) { proto::encode_b64_raw(bytes, at); });
}

// The same for bytes in pieces taken in turn as one run, encoded straight from where they lie.
template <class R>
platform::IoResult<void> append_b64_frame(std::string& buf, std::string_view kind, const R& record,
                                          std::span<const std::span<const std::uint8_t>> pieces) {
  std::size_t size = 0;
  for (const auto& p : pieces) size += p.size();
  return b64_detail::append_b64_frame_as(
      buf, kind, record, proto::b64_encoded_size(size),
      [pieces](char* at) { proto::encode_b64_gather(pieces, at); });
}

template <class R>
platform::IoResult<std::string> encode_b64_frame(std::string_view kind, const R& record,
                                                 std::span<const std::uint8_t> bytes) {
  std::string buf;
  if (auto ok = append_b64_frame(buf, kind, record, bytes); !ok)
    return platform::io_fail(std::move(ok.error()));
  return buf;
}

// write_frame for such a record: one write of the whole frame, then a flush.
template <class R>
platform::IoResult<void> write_b64_frame(platform::Writer& w, std::string_view kind,
                                         const R& record, std::span<const std::uint8_t> bytes) {
  thread_local std::string buf;
  buf.clear();
  auto ok = append_b64_frame(buf, kind, record, bytes);
  if (ok) ok = write_encoded_frame(w, buf);
  trim_frame_buffer(buf);
  return ok;
}

// A record read by the fast reader: every field but `data_b64`, whose text is left in the body.
// Only a text that decodes is what the strict reader would see: when the decoder refuses it,
// the caller reads the body again with the strict reader, for its result and texts.
template <class R>
struct B64View {
  R record;
  std::string_view data_b64;
};

namespace b64_detail {

// One field of R as the fast reader takes it: its key, whether the record needs it, and how its
// value is read into the view (`data_b64` as text left in the body, any other as a plain value
// through the field's codec); `read` fails on any other form of value.
template <class R>
struct FastField {
  std::string_view key;
  bool required;
  bool (*read)(std::string_view body, std::size_t& at, B64View<R>& out);
};

template <class R, std::size_t I>
bool read_fast_field(std::string_view body, std::size_t& at, B64View<R>& out) {
  constexpr auto& f = std::get<I>(json::Record<R>::desc.fields);
  if constexpr (f.key == DATA_B64) {
    auto text = scan_b64(body, at);
    if (!text) return false;
    out.data_b64 = *text;
  } else {
    auto s = scan_scalar(body, at);
    if (!s) return false;
    using T = std::remove_cvref_t<decltype(out.record.*(f.member))>;
    auto x = json::Codec<T>::decode(scalar_value(*s));
    if (!x) return false;
    out.record.*(f.member) = std::move(*x);
  }
  return true;
}

template <class R, std::size_t... I>
constexpr std::array<FastField<R>, sizeof...(I)> fast_fields(std::index_sequence<I...>) {
  constexpr auto& fields = json::Record<R>::desc.fields;
  return {FastField<R>{std::get<I>(fields).key,
                       std::get<I>(fields).presence == json::Presence::Required,
                       &read_fast_field<R, I>}...};
}

// R's fields in the order its description lists them.
template <class R>
inline constexpr auto FAST_FIELDS = fast_fields<R>(
    std::make_index_sequence<std::remove_cvref_t<decltype(json::Record<R>::desc)>::size>{});

}  // namespace b64_detail

// The payload at `head.payload_at` as the record R, when it is an object of R's keys, each once,
// of plain values, then the envelope's end; nothing otherwise (the caller then uses the strict
// reader, whose verdict on such a body may be a success or an error).
template <class R>
std::optional<B64View<R>> fast_b64_payload(std::string_view body, const FrameHead& head) {
  constexpr auto& fields = b64_detail::FAST_FIELDS<R>;
  constexpr std::size_t n = fields.size();
  B64View<R> out{};
  std::array<bool, n> seen{};
  std::size_t at = head.payload_at;
  if (at >= body.size() || body[at] != '{') return std::nullopt;
  ++at;
  if (at < body.size() && body[at] == '}') return std::nullopt;  // an empty record: strict
  for (;;) {
    auto key = b64_detail::scan_key(body, at);
    if (!key) return std::nullopt;
    std::size_t idx = 0;
    while (idx < n && fields[idx].key != *key) ++idx;
    if (idx == n || seen[idx]) return std::nullopt;  // unknown or repeated: strict
    seen[idx] = true;
    if (!fields[idx].read(body, at, out)) return std::nullopt;
    if (at >= body.size()) return std::nullopt;
    if (body[at] == ',') {
      ++at;
      continue;
    }
    if (body[at] != '}') return std::nullopt;
    ++at;
    break;
  }
  if (body.substr(at) != "}") return std::nullopt;
  for (std::size_t i = 0; i < n; ++i) {
    if (fields[i].required && !seen[i]) return std::nullopt;
  }
  return out;
}

// Where a body of a data record failed, as the strict path words it.
enum class B64Stage {
  Frame,    // not an envelope: the frame reader's text
  Payload,  // the payload is not the record: the decoder's text
  Base64,   // `data_b64` is not canonical base64: the base64 decoder's text
};
struct B64Error {
  B64Stage stage = B64Stage::Frame;
  std::string text;
  friend bool operator==(const B64Error&, const B64Error&) = default;
};

template <class R>
struct B64Record {
  std::uint32_t protocol_version = PROTOCOL_VERSION;
  std::string kind;
  R record;  // `data_b64` left empty: its bytes went to the caller's buffer
};

// The strict path: envelope, then the payload's record, then its base64, each with its own
// texts; the bytes are appended to `out` (left as it was on failure).
template <class R, class Out>
std::expected<B64Record<R>, B64Error> strict_b64_body(std::string_view body, Out& out) {
  auto env = decode_envelope(body);
  if (!env) return std::unexpected(B64Error{B64Stage::Frame, std::move(env.error())});
  auto r = json::from_value<R>(env->payload);
  if (!r) return std::unexpected(B64Error{B64Stage::Payload, std::move(r.error())});
  if (auto ok = proto::decode_b64_append(r->data_b64, out); !ok)
    return std::unexpected(B64Error{B64Stage::Base64, std::move(ok.error())});
  r->data_b64.clear();
  return B64Record<R>{env->protocol_version, std::move(env->kind), std::move(*r)};
}

// The fast path with the strict one behind it: the same result and the same texts, whatever the
// body holds. The kind is not checked: that is the caller's.
template <class R, class Out>
std::expected<B64Record<R>, B64Error> decode_b64_body(std::string_view body, Out& out) {
  if (auto head = peek_frame_head(body)) {
    if (auto view = fast_b64_payload<R>(body, *head)) {
      if (proto::decode_b64_append(view->data_b64, out))
        return B64Record<R>{head->protocol_version, std::string(head->kind),
                            std::move(view->record)};
    }
  }
  return strict_b64_body<R>(body, out);
}

}  // namespace qor::daemon
