/*
 * Templates that turn C++ values into JSON values and back, chosen at compile time by type. Each
 * Codec specialisation handles one kind of type and calls the codecs of its parts, so a record's
 * fields, a vector's elements and an optional's content recurse through the same interface.
 * Records and enumerations join in by specialising Record or Enum; two detection traits then
 * select their codecs. Failures travel up as plain text in the expected type, and the first one
 * ends the decode. from_text wraps this with parsing, a duplicate check and positions; the writing
 * functions encode first and then hand the value to the text writers.
 */
#pragma once
// Records described once. A description lists a record's fields (key, member, required or
// defaulted, how an absent value is written); it drives the decoder of the object form and the
// array form, the encoder (keys in field order) and the decoding texts:
//   "missing field `k`", "invalid type: {found}, expected {what}",
//   "invalid value: {found}, expected {what}", "invalid length {n}, expected {what}",
//   "unknown variant `v`, expected {list}", "duplicate field `k`".
//
//   struct KillReq { std::uint64_t session_id = 0; };
//   template <> struct qor::json::Record<KillReq> {
//     static constexpr auto desc = record<KillReq>("KillReq", field("session_id",
//     &KillReq::session_id));
//   };
//
// Fields of optional type default to absent; other fields are required unless marked
// `.with_default()` (the default is the member's initialiser). Defaults apply in both forms.

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "qor/proto/json.hpp"

namespace qor::json {

// A decoding failure's text.
using DecodeError = std::string;
template <class T>
using Decoded = std::expected<T, DecodeError>;

// The helpers return std::unexpected rather than a Decoded<T>, so one function serves every result
// type: it converts to whichever Decoded<T> the caller returns.
inline std::unexpected<DecodeError> invalid_type(const Value& found, std::string_view expected) {
  return std::unexpected(
      fmt::format("invalid type: {}, expected {}", unexpected_text(found), expected));
}
// The found part arrives already worded by the caller, for example "integer `300`" from the
// integer codec; only the frame is added here.
inline std::unexpected<DecodeError> invalid_value(std::string_view found,
                                                  std::string_view expected) {
  return std::unexpected(fmt::format("invalid value: {}, expected {}", found, expected));
}
inline std::unexpected<DecodeError> invalid_length(std::size_t n, std::string_view expected) {
  return std::unexpected(fmt::format("invalid length {}, expected {}", n, expected));
}
inline std::unexpected<DecodeError> missing_field(std::string_view key) {
  return std::unexpected(fmt::format("missing field `{}`", key));
}
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);
std::unexpected<DecodeError> unknown_variant(std::string_view found,
                                             std::span<const std::string_view> names);

// ---- Codec: how one C++ type reads from and writes to a JSON value.
template <class T, class = void>
struct Codec;

// Strict: the numbers 0 and 1 and the strings "true" and "false" are refused.
template <>
struct Codec<bool> {
  static Decoded<bool> decode(const Value& v) {
    if (v.is_boolean()) return v.get<bool>();
    return invalid_type(v, "a boolean");
  }
  static Value encode(bool b) { return b; }
};

// The type's name as it appears in the integer codec's error texts, so changing a string here
// changes those messages.
template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
}

// Integers are range-checked against T before narrowing. A number stored as floating point is
// refused even when it is whole, so 3.0 gives an invalid type and not 3.
template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Decoded<T> decode(const Value& v) {
    // This test has to come first: is_number_integer is also true for unsigned numbers, and
    // reading one above the int64 maximum as signed would turn it negative.
    if (v.is_number_unsigned()) {
      std::uint64_t u = v.get<std::uint64_t>();
      // T's maximum is never negative, so widening it to 64 bits unsigned keeps its value. For
      // std::int8_t the limit is 127: 127 passes, and 128 is reported as out of range with "i8" as
      // the expected type.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
      return invalid_value(fmt::format("integer `{}`", u), int_name<T>());
    }
    // Negative numbers arrive here, and so do non-negative ones that were stored as signed.
    if (v.is_number_integer()) {
      std::int64_t i = v.get<std::int64_t>();
      if constexpr (std::is_signed_v<T>) {
        if (i >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
            i <= static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
          return static_cast<T>(i);
        }
      } else {
        // The sign is tested before the cast. Without that, -1 would become 18446744073709551615
        // and pass as a std::uint64_t.
        if (i >= 0 && static_cast<std::uint64_t>(i) <= std::numeric_limits<T>::max())
          return static_cast<T>(i);
      }
      return invalid_value(fmt::format("integer `{}`", i), int_name<T>());
    }
    return invalid_type(v, int_name<T>());
  }
  // Widened to the 64-bit type of the same signedness, so an unsigned value stays unsigned in the
  // JSON value and takes the first branch when decoded again.
  static Value encode(T x) {
    if constexpr (std::is_signed_v<T>) {
      return static_cast<std::int64_t>(x);
    } else {
      return static_cast<std::uint64_t>(x);
    }
  }
};

// Integers are accepted as well, so 5 reads as 5.0. Those beyond 2^53 in magnitude may be rounded:
// 9007199254740993 becomes 9007199254740992.
template <>
struct Codec<double> {
  static Decoded<double> decode(const Value& v) {
    if (v.is_number_float()) return v.get<double>();
    if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
    return invalid_type(v, "f64");
  }
  static Value encode(double d) { return d; }
};

template <>
struct Codec<std::string> {
  static Decoded<std::string> decode(const Value& v) {
    // The reference avoids an intermediate copy; the string is copied once, into the result.
    if (v.is_string()) return v.get_ref<const std::string&>();
    return invalid_type(v, "a string");
  }
  static Value encode(const std::string& s) { return s; }
};

// Passes any JSON value through unchanged, null included, so a member of this type cannot fail to
// decode once its key is present.
template <>
struct Codec<Value> {
  static Decoded<Value> decode(const Value& v) { return v; }
  static Value encode(const Value& v) { return v; }
};

// Null stands for "no value" and never reaches the inner codec. Nested optionals therefore
// collapse: a null read as an optional of an optional leaves the outer one empty, and an optional
// Value never ends up holding null.
template <class T>
struct Codec<std::optional<T>> {
  static Decoded<std::optional<T>> decode(const Value& v) {
    if (v.is_null()) return std::optional<T>{};
    auto inner = Codec<T>::decode(v);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return std::optional<T>(std::move(*inner));
  }
  static Value encode(const std::optional<T>& o) {
    return o ? Codec<T>::encode(*o) : Value(nullptr);
  }
};

// All or nothing: the first bad element discards those decoded before it. Its error is passed on
// as it is, without the element's index.
template <class T>
struct Codec<std::vector<T>> {
  static Decoded<std::vector<T>> decode(const Value& v) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      auto x = Codec<T>::decode(e);
      if (!x) return std::unexpected(std::move(x.error()));
      out.push_back(std::move(*x));
    }
    return out;
  }
  static Value encode(const std::vector<T>& xs) {
    // Starts as an array and not as a default Value, which is null, so that an empty vector is
    // written as [].
    Value a = Value::array();
    for (const auto& x : xs) a.push_back(Codec<T>::encode(x));
    return a;
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static Decoded<std::map<std::string, T>> decode(const Value& v) {
    if (!v.is_object()) return invalid_type(v, "a map");
    std::map<std::string, T> out;
    for (const auto& [k, e] : v.items()) {
      auto x = Codec<T>::decode(e);
      if (!x) return std::unexpected(std::move(x.error()));
      // Should a key occur more than once, the later value replaces the earlier. decode_object
      // does the reverse and keeps the first.
      out.insert_or_assign(k, std::move(*x));
    }
    return out;
  }
  static Value encode(const std::map<std::string, T>& m) {
    // A map's keys are distinct: each is appended, not looked up among those before it.
    Value o = Value::object();
    // Appending works on the object's underlying storage, which skips the key search. Keys come
    // out in the map's sorted order.
    auto& obj = o.get_ref<Value::object_t&>();
    obj.reserve(m.size());
    for (const auto& [k, x] : m) obj.emplace_back(k, Codec<T>::encode(x));
    return o;
  }
};

// ---- Enumerations of unit variants: written as their spelling; read from the spelling or from
// an object with that one key and a null value.
//   template <> struct qor::json::Enum<Role> {
//     static constexpr std::string_view name = "Role";
//     static constexpr std::array<std::pair<std::string_view, Role>, 2> values{{{"broker",
//     Role::Broker}, ...}};
//   };
template <class E>
struct Enum;

// True once Enum<E> is specialised with a values table. The answer is fixed at first use, so the
// specialisation must be visible before anything asks for Codec<E>; the same holds for is_record
// below.
template <class E, class = void>
struct is_described_enum : std::false_type {};
template <class E>
struct is_described_enum<E, std::void_t<decltype(Enum<E>::values)>> : std::true_type {};

// Takes the first entry with this value. A table may list a second spelling for one value: both
// are then read, but only the first is written.
template <class E>
std::string_view enum_spelling(E e) {
  for (const auto& [name, value] : Enum<E>::values) {
    if (value == e) return name;
  }
  return {};
}

template <class E>
std::optional<E> enum_from_spelling(std::string_view s) {
  for (const auto& [name, value] : Enum<E>::values) {
    if (name == s) return value;
  }
  return std::nullopt;
}

// The spellings in table order, for the unknown variant text. The views refer to the static
// table's strings, so the returned array can be copied freely.
template <class E>
std::array<std::string_view, std::tuple_size_v<decltype(Enum<E>::values)>> enum_names() {
  std::array<std::string_view, std::tuple_size_v<decltype(Enum<E>::values)>> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = Enum<E>::values[i].first;
  return names;
}

template <class E>
struct Codec<E, std::enable_if_t<is_described_enum<E>::value>> {
  static Decoded<E> decode(const Value& v) {
    auto names = enum_names<E>();
    auto by_name = [&](const std::string& s) -> Decoded<E> {
      if (auto e = enum_from_spelling<E>(s)) return *e;
      return unknown_variant(s, names);
    };
    if (v.is_string()) return by_name(v.get_ref<const std::string&>());
    if (v.is_object()) {
      // Checked before begin() is dereferenced, which an empty object would not allow.
      if (v.size() != 1) return invalid_value("map", "map with a single key");
      auto it = v.begin();
      auto e = by_name(it.key());
      // The key is judged before its value, so {"nope": 5} is reported as an unknown variant and
      // not as a wrong type.
      if (!e) return e;
      if (!it.value().is_null()) return invalid_type(it.value(), "unit variant");
      return e;
    }
    return invalid_type(v, "string or map");
  }
  static Value encode(E e) { return std::string(enum_spelling(e)); }
};

// ---- Records.
enum class Presence { Required, Default };
// Consulted only when encoding. A required field that can be left out this way would fail to read
// back with a missing field error, so pair omit_if_empty with with_default on non-optional
// members.
enum class Omit { Never, IfNone, IfEmpty };

// One field's description. The modifiers work on a copy and return it, which lets them chain
// inside a constexpr initialiser. There is one omit setting, so the last omit call in a chain
// wins.
template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
  Presence presence;
  Omit omit = Omit::Never;

  // On an optional member this demands the key, not a value: an explicit null is still accepted.
  constexpr Field required() const {
    Field f = *this;
    f.presence = Presence::Required;
    return f;
  }
  constexpr Field with_default() const {
    Field f = *this;
    f.presence = Presence::Default;
    return f;
  }
  // Leave the key out when the optional has no value (otherwise it is written as null).
  constexpr Field omit_if_none() const {
    Field f = *this;
    f.omit = Omit::IfNone;
    return f;
  }
  // Leave the key out when the container (or string) is empty.
  constexpr Field omit_if_empty() const {
    Field f = *this;
    f.omit = Omit::IfEmpty;
    return f;
  }
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Deduces the member's type from the pointer and picks the starting presence from it; the
// modifiers can override that afterwards.
template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member) {
  return Field<R, T>{key, member, is_optional<T>::value ? Presence::Default : Presence::Required};
}

// The order of the tuple is part of the format: it fixes the positions in the array form and the
// key order when encoding. Inserting or moving a field changes what existing arrays mean.
template <class R, class... Fs>
struct RecordDesc {
  std::string_view name;
  std::tuple<Fs...> fields;
  static constexpr std::size_t size = sizeof...(Fs);
};

template <class R, class... Fs>
constexpr RecordDesc<R, Fs...> record(std::string_view name, Fs... fields) {
  return RecordDesc<R, Fs...>{name, std::tuple<Fs...>{fields...}};
}

template <class R>
struct Record;

template <class R, class = void>
struct is_record : std::false_type {};
template <class R>
struct is_record<R, std::void_t<decltype(Record<R>::desc)>> : std::true_type {};

namespace detail {

template <class R>
std::string struct_expectation() {
  return fmt::format("struct {}", Record<R>::desc.name);
}

template <class R>
std::string struct_with_elements() {
  constexpr std::size_t n = std::remove_cvref_t<decltype(Record<R>::desc)>::size;
  return fmt::format("struct {} with {} element{}", Record<R>::desc.name, n, n == 1 ? "" : "s");
}

// Types with empty() are asked first, then optionals; anything else counts as not empty, so an
// omit setting has no effect on a plain number. An optional holding an empty string is not empty
// here and is written.
template <class F>
bool is_empty_value(const F& v) {
  if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else if constexpr (is_optional<F>::value) {
    return !v.has_value();
  } else {
    return false;
  }
}

// Requires an object, which the caller has checked. Works in two passes: the first walks the
// incoming keys and fills matching members, the second looks for required fields never seen. A bad
// value is therefore reported ahead of a missing field.
template <class R>
Decoded<R> decode_object(const Value& v) {
  constexpr auto& desc = Record<R>::desc;
  constexpr std::size_t n = std::remove_cvref_t<decltype(desc)>::size;
  // Value-initialised so that members whose keys are absent keep their initialisers; this is where
  // defaults come from.
  R out{};
  // One flag per field, in description order. Both passes count idx in step with the fields to
  // address it.
  std::array<bool, n> seen{};
  for (const auto& [key, val] : v.get_ref<const Value::object_t&>()) {
    std::optional<DecodeError> err;
    std::size_t idx = 0;
    std::apply(
        [&](const auto&... f) {
          (([&] {
             // A key that matches no field falls through and is ignored. A repeated key is skipped
             // because its flag is already set, so its second value is not even decoded.
             if (!err && !seen[idx] && f.key == key) {
               using T = std::remove_cvref_t<decltype(out.*(f.member))>;
               auto x = Codec<T>::decode(val);
               if (x) {
                 out.*(f.member) = std::move(*x);
               } else {
                 err = std::move(x.error());
               }
               seen[idx] = true;
             }
             // Must run for every field, matched or not; otherwise the later fields would use the
             // wrong flags.
             ++idx;
           }()),
           ...);
        },
        desc.fields);
    if (err) return std::unexpected(std::move(*err));
  }
  std::optional<DecodeError> err;
  std::size_t idx = 0;
  std::apply(
      [&](const auto&... f) {
        (([&] {
           // Reports the first gap in description order, whatever order the keys came in. With
           // required a and b and the input {}, the text names a.
           if (!err && !seen[idx] && f.presence == Presence::Required)
             err = missing_field(f.key).error();
           ++idx;
         }()),
         ...);
      },
      desc.fields);
  if (err) return std::unexpected(std::move(*err));
  return out;
}

// Element i belongs to field i. Elements that run out early leave the remaining defaulted fields
// at their initialisers, so a default can only be taken by cutting the array short, not by
// skipping a position.
template <class R>
Decoded<R> decode_array(const Value& v) {
  constexpr auto& desc = Record<R>::desc;
  constexpr std::size_t n = std::remove_cvref_t<decltype(desc)>::size;
  const auto& arr = v.get_ref<const Value::array_t&>();
  R out{};
  std::optional<DecodeError> err;
  std::size_t idx = 0;
  std::apply(
      [&](const auto&... f) {
        (([&] {
           // Leaves idx where the failure occurred; the remaining fields do nothing.
           if (err) return;
           if (idx < arr.size()) {
             using T = std::remove_cvref_t<decltype(out.*(f.member))>;
             auto x = Codec<T>::decode(arr[idx]);
             if (x) {
               out.*(f.member) = std::move(*x);
             } else {
               err = std::move(x.error());
             }
           } else if (f.presence == Presence::Required) {
             // The number is the position of the field that lacked an element, which can exceed
             // the array's length. With a required, b defaulted and c required, [7] fills a,
             // leaves b alone and fails at c with "invalid length 2", expecting 3 elements.
             err = invalid_length(idx, struct_with_elements<R>()).error();
           }
           ++idx;
         }()),
         ...);
      },
      desc.fields);
  if (err) return std::unexpected(std::move(*err));
  // Tested last, so a bad element among the known positions is reported before surplus ones.
  // Unlike unknown keys in the object form, extra elements are refused.
  if (arr.size() > n) return invalid_length(arr.size(), "fewer elements in array");
  return out;
}

}  // namespace detail

// Either form is accepted for reading, but only the object form is written.
template <class R>
struct Codec<R, std::enable_if_t<is_record<R>::value>> {
  static Decoded<R> decode(const Value& v) {
    if (v.is_object()) return detail::decode_object<R>(v);
    if (v.is_array()) return detail::decode_array<R>(v);
    return invalid_type(v, detail::struct_expectation<R>());
  }
  static Value encode(const R& r) {
    Value o = Value::object();
    // Keys are appended without a search for an existing one, so a description must not list the
    // same key twice.
    auto& obj = o.get_ref<Value::object_t&>();
    std::apply(
        [&](const auto&... f) {
          (([&] {
             const auto& m = r.*(f.member);
             // Leaves only this field's lambda; the fold goes on with the next field.
             if (f.omit != Omit::Never && detail::is_empty_value(m)) return;
             using T = std::remove_cvref_t<decltype(m)>;
             obj.emplace_back(std::string(f.key), Codec<T>::encode(m));
           }()),
           ...);
        },
        Record<R>::desc.fields);
    return o;
  }
};

// ---- Entry points.
template <class T>
Decoded<T> from_value(const Value& v) {
  return Codec<T>::decode(v);
}

template <class T>
Value to_value(const T& x) {
  return Codec<T>::encode(x);
}

// Reads a record from text, as record files and frame bodies are read: syntax errors and a known
// field given twice in the outer object are refused; every message ends with its position.
template <class R>
Decoded<R> from_text(std::string_view text) {
  // Parsing keeps a list of repeated keys beside the value, because decode_object would silently
  // keep the first and could not report the second.
  auto parsed = parse(text);
  if (!parsed) return std::unexpected(parsed.error().text());
  if constexpr (is_record<R>::value) {
    for (const auto& d : parsed->duplicates) {
      // Repeats inside nested objects are not refused here; a nested record then keeps the first
      // value.
      if (d.depth != 1) continue;
      bool known = false;
      std::apply([&](const auto&... f) { ((known = known || f.key == d.key), ...); },
                 Record<R>::desc.fields);
      // A repeated key that the record does not describe is let through, in line with unknown keys
      // being ignored.
      if (known) {
        auto [line, column] = text_position(text, d.offset);
        return std::unexpected(
            fmt::format("duplicate field `{}` at line {} column {}", d.key, line, column));
      }
    }
  }
  // Runs after the duplicate check, so a repeated field is reported even when its value is also
  // bad.
  auto r = Codec<R>::decode(parsed->value);
  if (!r) {
    // A decode error is bare text without a location, so the position is that of the parsed
    // value's end offset and does not point at the offending field.
    auto [line, column] = text_position(text, parsed->end_offset);
    return std::unexpected(fmt::format("{} at line {} column {}", r.error(), line, column));
  }
  return r;
}

template <class T>
std::string to_text(const T& x) {
  return dump(to_value(x));
}

template <class T>
std::string to_pretty_text(const T& x) {
  return dump_pretty(to_value(x));
}

// The record's text for a file: refused when a string in it is not UTF-8, since the file would
// then not read back.
template <class T>
std::expected<std::string, WriteError> record_text(const T& x) {
  return write_compact_text(to_value(x));
}

template <class T>
std::expected<std::string, WriteError> record_pretty_text(const T& x) {
  return write_pretty_text(to_value(x));
}

}  // namespace qor::json
