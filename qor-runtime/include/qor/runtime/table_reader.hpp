#pragma once
// The reading engine for manifest tables. A record type declares its key names once
// (`static constexpr std::array<std::string_view, N> KEYS`, in declaration order) and a reader
// binding, a specialisation of `TableReader`, that pairs each key with its member and says
// whether the key is required, defaulted by a function, or left at the member's initial value:
//
//   struct Hint {
//     static constexpr std::array<std::string_view, 3> KEYS{"keywords", "text", "regex"};
//     std::vector<std::string> keywords;
//     std::string text;
//     bool regex = false;
//   };
//   template <> struct qor::runtime::TableReader<Hint> {
//     static constexpr std::string_view NAME = "Hint";          // "struct Hint" in messages
//     static constexpr auto FIELDS = std::make_tuple(           // one per key, in KEYS order
//         field<&Hint::keywords>(),                              // absent: stays empty
//         field<&Hint::text>(required),                          // absent: "missing field `text`"
//         field<&Hint::regex>());                                // absent: stays false
//   };
//
//   auto hint = read_value<Hint>(value, ReadPath::Tree);        // or read_document<Hint>(doc)
//
// A default function is given as `field<&Shell::over_cap>(default_over_cap)`. How each member
// is read follows from its type: std::string, bool, std::uint64_t, std::uint32_t, TomlValue (kept
// as is), std::optional<T>, std::vector<T>, std::map<std::string, T> (a map of names), an
// enumeration with `EnumNames`, and any record with a `TableReader`. Both forms of a table are
// read: a table (document order of keys on the text path, byte order on the tree path) and the
// array form (elements in key order). Every failure carries the exact operator text, the key path
// and, on the text path, the place in the text.

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "qor/runtime/toml_value.hpp"

namespace qor::runtime {

// Which way a value reached the readers: parsed from manifest text, or built in memory (the
// writer's output merged with a profile). A few rules differ between the two.
enum class ReadPath { Text, Tree };

using ReadResult = std::expected<void, ReadError>;

// ---- Enumerations -------------------------------------------------------------------------

// Specialise with `static constexpr std::array<std::string_view, N> NAMES` (the spellings in
// declaration order; the enumerators must be 0..N-1 in the same order).
template <class E>
struct EnumNames;

template <class E>
concept Enumeration = std::is_enum_v<E> && requires { EnumNames<E>::NAMES; };

// "unknown variant `x`, expected `a` or `b`" / "..., expected one of `a`, `b`, `c`".
std::string unknown_variant_text(std::string_view text, std::span<const std::string_view> names);

// The index of `text` among `names` (byte for byte), or the unknown-variant text.
std::expected<std::size_t, std::string> name_index(std::string_view text,
                                                   std::span<const std::string_view> names);

template <Enumeration E>
std::expected<E, std::string> enum_from_name(std::string_view text) {
  auto idx = name_index(text, EnumNames<E>::NAMES);
  if (!idx) return std::unexpected(std::move(idx.error()));
  return static_cast<E>(*idx);
}

template <Enumeration E>
std::string_view enum_name(E e) {
  return EnumNames<E>::NAMES[static_cast<std::size_t>(e)];
}

// Reads an enumerated value: a string naming a value, or a one-key table whose value is empty.
std::expected<std::size_t, ReadError> read_enum_index(const TomlValue& v, ReadPath path,
                                                      std::span<const std::string_view> names);

// ---- Keys ---------------------------------------------------------------------------------

// The position of `key` in `keys` (byte-for-byte comparison), or keys.size() when unrecognised.
std::size_t key_index(std::span<const std::string_view> keys, std::string_view key);

// ---- Failure texts ------------------------------------------------------------------------

// A text in double quotes with backslash escapes, as failure texts and error displays show it.
std::string debug_quoted(std::string_view text);

// How a found value is named in "invalid type: {}, expected {}".
std::string found_text(const TomlValue& v, ReadPath path);
ReadError invalid_type(const TomlValue& v, ReadPath path, std::string_view expected);
ReadError invalid_value_integer(std::int64_t value, std::string_view expected);
ReadError missing_field(std::string_view key);
ReadError duplicate_field(std::string_view key);
// Adds the key that held `v` to the front of the path, and v's place when none is known yet.
ReadError with_key(ReadError e, std::string_view key, const TomlValue& v, ReadPath path);
// Adds v's place when none is known yet (array elements: no key is added).
ReadError with_place(ReadError e, const TomlValue& v, ReadPath path);

// The entries of a table in reading order: text order of first appearance on the text path, byte
// order of keys on the tree path.
using TableEntry = const TomlTable::value_type*;
void reading_order(const TomlTable& table, ReadPath path, std::vector<TableEntry>& out);

// ---- Field declarations -------------------------------------------------------------------

template <class M>
struct MemberPointer;
template <class R, class T>
struct MemberPointer<T R::*> {
  using Record = R;
  using Type = T;
};

enum class Absent { Keep, Required, Call };

struct RequiredTag {};
inline constexpr RequiredTag required{};

template <auto Member>
struct Field {
  using Record = typename MemberPointer<decltype(Member)>::Record;
  using Type = typename MemberPointer<decltype(Member)>::Type;
  static constexpr auto member = Member;
  Absent absent = Absent::Keep;
  Type (*make_default)() = nullptr;
};

template <auto Member>
constexpr Field<Member> field() {
  return {};
}
template <auto Member>
constexpr Field<Member> field(RequiredTag) {
  return {Absent::Required, nullptr};
}
template <auto Member>
constexpr Field<Member> field(typename Field<Member>::Type (*make_default)()) {
  return {Absent::Call, make_default};
}

// Specialise with NAME and FIELDS (see the top of this file).
template <class R>
struct TableReader;

template <class R>
concept Record = requires {
  TableReader<R>::NAME;
  TableReader<R>::FIELDS;
  R::KEYS;
};

// ---- Value readers ------------------------------------------------------------------------

template <class T>
struct ValueReader;

template <>
struct ValueReader<std::string> {
  static ReadResult read(const TomlValue& v, ReadPath path, std::string& out);
};
template <>
struct ValueReader<bool> {
  static ReadResult read(const TomlValue& v, ReadPath path, bool& out);
};
template <>
struct ValueReader<std::uint64_t> {
  static ReadResult read(const TomlValue& v, ReadPath path, std::uint64_t& out);
};
template <>
struct ValueReader<std::uint32_t> {
  static ReadResult read(const TomlValue& v, ReadPath path, std::uint32_t& out);
};
template <>
struct ValueReader<TomlValue> {
  static ReadResult read(const TomlValue& v, ReadPath, TomlValue& out) {
    out = v;
    return {};
  }
};

template <class T>
struct ValueReader<std::optional<T>> {
  static ReadResult read(const TomlValue& v, ReadPath path, std::optional<T>& out) {
    return ValueReader<T>::read(v, path, out.emplace());
  }
};

template <class T>
struct ValueReader<std::vector<T>> {
  static ReadResult read(const TomlValue& v, ReadPath path, std::vector<T>& out) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, path, "a sequence"));
    const TomlArray& items = v.as_array();
    out.clear();
    out.reserve(items.size());
    for (const TomlValue& item : items) {
      auto r = ValueReader<T>::read(item, path, out.emplace_back());
      if (!r) return std::unexpected(with_place(std::move(r.error()), item, path));
    }
    return {};
  }
};

// A map of author-chosen names: each entry read as T, held in byte order of the names.
template <class T, class Compare>
struct ValueReader<std::map<std::string, T, Compare>> {
  static ReadResult read(const TomlValue& v, ReadPath path,
                         std::map<std::string, T, Compare>& out) {
    if (!v.is_table()) return std::unexpected(invalid_type(v, path, "a map"));
    std::vector<TableEntry> entries;
    reading_order(v.as_table(), path, entries);
    out.clear();
    for (TableEntry e : entries) {
      T item{};
      auto r = ValueReader<T>::read(e->second, path, item);
      if (!r) return std::unexpected(with_key(std::move(r.error()), e->first, e->second, path));
      out.insert_or_assign(e->first, std::move(item));
    }
    return {};
  }
};

template <Enumeration E>
struct ValueReader<E> {
  static ReadResult read(const TomlValue& v, ReadPath path, E& out) {
    auto idx = read_enum_index(v, path, EnumNames<E>::NAMES);
    if (!idx) return std::unexpected(std::move(idx.error()));
    out = static_cast<E>(*idx);
    return {};
  }
};

namespace detail {

std::string length_text(std::string_view name, std::size_t keys);
ReadError invalid_length(std::size_t index, std::string_view name, std::size_t keys);
ReadError too_long(std::size_t length);
const TomlTable& empty_table();

template <class R>
using FieldsOf = std::remove_cvref_t<decltype(TableReader<R>::FIELDS)>;

template <class R>
inline constexpr std::size_t field_count = std::tuple_size_v<FieldsOf<R>>;

template <class R, std::size_t I>
ReadResult read_field(const TomlValue& v, ReadPath path, R& out) {
  using F = std::tuple_element_t<I, FieldsOf<R>>;
  return ValueReader<typename F::Type>::read(v, path, out.*F::member);
}

template <class R, std::size_t... I>
constexpr auto make_field_readers(std::index_sequence<I...>) {
  return std::array<ReadResult (*)(const TomlValue&, ReadPath, R&), sizeof...(I)>{
      &read_field<R, I>...};
}

// Applies the absent-key rule of field I; false when a required key is missing.
template <class R, std::size_t I>
bool fill_absent(R& out) {
  constexpr auto f = std::get<I>(TableReader<R>::FIELDS);
  using F = std::remove_cvref_t<decltype(f)>;
  if constexpr (f.absent == Absent::Required) {
    return false;
  } else {
    if constexpr (f.absent == Absent::Call) out.*F::member = f.make_default();
    return true;
  }
}

template <class R, std::size_t... I>
constexpr auto make_absent_fillers(std::index_sequence<I...>) {
  return std::array<bool (*)(R&), sizeof...(I)>{&fill_absent<R, I>...};
}

template <class R>
struct RecordPlan {
  static constexpr std::size_t N = field_count<R>;
  static_assert(N == R::KEYS.size(), "one field per key, in key order");
  static constexpr auto readers = make_field_readers<R>(std::make_index_sequence<N>{});
  static constexpr auto fillers = make_absent_fillers<R>(std::make_index_sequence<N>{});
};

template <class R>
std::string struct_name() {
  return "struct " + std::string(TableReader<R>::NAME);
}

template <class R>
ReadResult read_table_form(const TomlValue& holder, const TomlTable& table, ReadPath path, R& out) {
  using Plan = RecordPlan<R>;
  std::bitset<Plan::N> set;
  std::vector<TableEntry> entries;
  reading_order(table, path, entries);
  for (TableEntry e : entries) {
    std::size_t idx = key_index(R::KEYS, e->first);
    if (idx >= Plan::N) continue;
    if (set[idx]) {
      return std::unexpected(with_key(duplicate_field(e->first), e->first, e->second, path));
    }
    set[idx] = true;
    auto r = Plan::readers[idx](e->second, path, out);
    if (!r) return std::unexpected(with_key(std::move(r.error()), e->first, e->second, path));
  }
  for (std::size_t i = 0; i < Plan::N; ++i) {
    if (set[i]) continue;
    if (!Plan::fillers[i](out)) {
      return std::unexpected(with_place(missing_field(R::KEYS[i]), holder, path));
    }
  }
  return {};
}

template <class R>
ReadResult read_array_form(const TomlValue& holder, ReadPath path, R& out) {
  using Plan = RecordPlan<R>;
  const TomlArray& items = holder.as_array();
  for (std::size_t i = 0; i < Plan::N; ++i) {
    if (i < items.size()) {
      auto r = Plan::readers[i](items[i], path, out);
      if (!r) return std::unexpected(with_key(std::move(r.error()), R::KEYS[i], items[i], path));
    } else if (!Plan::fillers[i](out)) {
      return std::unexpected(
          with_place(invalid_length(i, TableReader<R>::NAME, Plan::N), holder, path));
    }
  }
  if (items.size() > Plan::N && path == ReadPath::Tree) {
    return std::unexpected(too_long(items.size()));
  }
  return {};
}

}  // namespace detail

template <Record R>
struct ValueReader<R> {
  static ReadResult read(const TomlValue& v, ReadPath path, R& out) {
    switch (v.kind()) {
      case TomlKind::Table:
        return detail::read_table_form(v, v.as_table(), path, out);
      case TomlKind::Array:
        return detail::read_array_form(v, path, out);
      case TomlKind::DateTime:
        // In text a date-time stands for a table whose one key no record knows.
        if (path == ReadPath::Text)
          return detail::read_table_form(v, detail::empty_table(), path, out);
        [[fallthrough]];
      default:
        return std::unexpected(invalid_type(v, path, detail::struct_name<R>()));
    }
  }
};

// ---- Entry points -------------------------------------------------------------------------

// Reads `v` as a T (a record, or any value type above).
template <class T>
std::expected<T, ReadError> read_value(const TomlValue& v, ReadPath path) {
  T out{};
  auto r = ValueReader<T>::read(v, path, out);
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// Reads a parsed document's root table as a T; a failure carries the document's text.
template <class T>
std::expected<T, ReadError> read_document(const TomlDocument& doc) {
  T out{};
  auto r = ValueReader<T>::read(doc.root, ReadPath::Text, out);
  if (!r) {
    ReadError e = std::move(r.error());
    e.source = doc.source;
    return std::unexpected(std::move(e));
  }
  return out;
}

}  // namespace qor::runtime
