// The non-template half of the reading engine: failure texts, key lookup, reading order and
// enumerated values.

#include "qor/runtime/table_reader.hpp"

#include "qor/proto/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace qor::runtime {

namespace {

// Renders a float for failure messages so that it can't be mistaken for an integer. NaN is tested
// first by its own rule, since it is the one value unequal to itself.
std::string float_text(double d) {
  if (d != d) return "NaN";
  if (d == std::numeric_limits<double>::infinity()) return "inf";
  if (d == -std::numeric_limits<double>::infinity()) return "-inf";
  std::string s = fmt::format("{}", d);
  // fmt prints 3.0 as "3", so ".0" is added to give "3.0". Text such as "2.5" or "1e+20" already
  // shows that it is a float and stays as it is.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

const char* kind_word(const TomlValue& v) {
  switch (v.kind()) {
    case TomlKind::String:
      return "string";
    case TomlKind::Integer:
      return "integer";
    case TomlKind::Float:
      return "float";
    case TomlKind::Boolean:
      return "boolean";
    case TomlKind::DateTime:
      return "datetime";
    case TomlKind::Array:
      return "array";
    case TomlKind::Table:
      return "table";
  }
  return "value";
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  return json::quoted_debug(text);
}

// The wording depends on how many names there are: one is named alone, two are joined by "or", and
// three or more follow "one of" with commas, as in "expected one of `a`, `b`, `c`".
std::string unknown_variant_text(std::string_view text, std::span<const std::string_view> names) {
  std::string expected;
  if (names.size() == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else if (names.size() == 1) {
    expected = fmt::format("`{}`", names[0]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) expected += ", ";
      expected += fmt::format("`{}`", names[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", text, expected);
}

// The result is a position in `names`, so reordering that list changes what an index means. The
// comparison is exact and case-sensitive, and the first match wins.
std::expected<std::size_t, std::string> name_index(std::string_view text,
                                                   std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return i;
  }
  return std::unexpected(unknown_variant_text(text, names));
}

// Two spellings lead to the same index: a plain string, or a table with one entry whose key is the
// name and whose value is an empty table or array. With the name `fast`, both "fast" and { fast =
// {} } are accepted.
std::expected<std::size_t, ReadError> read_enum_index(const TomlValue& v, ReadPath path,
                                                      std::span<const std::string_view> names) {
  auto by_name = [&](std::string_view text) -> std::expected<std::size_t, ReadError> {
    auto idx = name_index(text, names);
    if (!idx) return std::unexpected(ReadError(std::move(idx.error())));
    return *idx;
  };
  switch (v.kind()) {
    case TomlKind::String:
      return by_name(v.as_string());
    case TomlKind::DateTime:
      // A value tree carries a date-time as its text.
      if (path == ReadPath::Tree) return by_name(v.as_datetime().text);
      // On the text path a date-time is no name, so it leaves the switch and gets the wrong-kind
      // failure below.
      break;
    case TomlKind::Table: {
      const TomlTable& t = v.as_table();
      if (t.empty())
        return std::unexpected(ReadError("wanted exactly 1 element, found 0 elements"));
      if (t.size() > 1) {
        return std::unexpected(ReadError("wanted exactly 1 element, more than 1 element"));
      }
      // The two size checks above leave exactly one entry, which makes dereferencing begin()
      // valid.
      const auto& [key, inner] = *t.begin();
      // The name is checked before its value, so an unknown name is the failure reported even when
      // the value is wrong too.
      auto idx = by_name(key);
      if (!idx) return idx;
      if (inner.is_table()) {
        if (!inner.as_table().empty()) return std::unexpected(ReadError("expected empty table"));
      } else if (inner.is_array()) {
        if (!inner.as_array().empty()) return std::unexpected(ReadError("expected empty array"));
      } else {
        return std::unexpected(
            ReadError(fmt::format("expected table, found {}", kind_word(inner))));
      }
      return idx;
    }
    default:
      break;
  }
  // Both failures mean the value had an unusable kind; the wording differs by the path it was read
  // on.
  if (path == ReadPath::Tree) {
    return std::unexpected(ReadError("invalid type: unit variant, expected string only"));
  }
  return std::unexpected(ReadError("wanted string or table"));
}

// A missing key is reported as keys.size(), one past the last valid index, so a caller must
// compare the result with the size before indexing with it.
std::size_t key_index(std::span<const std::string_view> keys, std::string_view key) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return i;
  }
  return keys.size();
}

// Scalars are shown with their content, while arrays and tables are named by kind alone, which
// keeps a message short however large the value is.
std::string found_text(const TomlValue& v, ReadPath path) {
  switch (v.kind()) {
    case TomlKind::String:
      return "string " + debug_quoted(v.as_string());
    case TomlKind::Integer:
      return fmt::format("integer `{}`", v.as_integer());
    case TomlKind::Float:
      return fmt::format("floating point `{}`", float_text(v.as_float()));
    case TomlKind::Boolean:
      return fmt::format("boolean `{}`", v.as_boolean());
    case TomlKind::DateTime:
      // The tree path treats a date-time as a string elsewhere in this reader, so the message
      // calls it one as well.
      if (path == ReadPath::Tree) return "string " + debug_quoted(v.as_datetime().text);
      return fmt::format("datetime `{}`", v.as_datetime().text);
    case TomlKind::Array:
      return "sequence";
    case TomlKind::Table:
      return "map";
  }
  return "value";
}

// For an integer 5 where text was wanted, this gives "invalid type: integer `5`, expected a
// string".
ReadError invalid_type(const TomlValue& v, ReadPath path, std::string_view expected) {
  return ReadError(fmt::format("invalid type: {}, expected {}", found_text(v, path), expected));
}

ReadError invalid_value_integer(std::int64_t value, std::string_view expected) {
  return ReadError(fmt::format("invalid value: integer `{}`, expected {}", value, expected));
}

ReadError missing_field(std::string_view key) {
  return ReadError(fmt::format("missing field `{}`", key));
}

ReadError duplicate_field(std::string_view key) {
  return ReadError(fmt::format("duplicate field `{}`", key));
}

// A position that is already known is kept. As an error is handed outward, the innermost value to
// place it wins, which is the most exact place. On the tree path no position is filled in.
ReadError with_place(ReadError e, const TomlValue& v, ReadPath path) {
  if (path == ReadPath::Text && !e.position.known()) e.position = v.pos;
  return e;
}

// Meant to be applied from the inside out: each call puts its key in front of those already there.
// An error wrapped with `port` and then with `server` ends with the path server, port.
ReadError with_key(ReadError e, std::string_view key, const TomlValue& v, ReadPath path) {
  e = with_place(std::move(e), v, path);
  e.path.insert(e.path.begin(), std::string(key));
  return e;
}

// Fills `out` with pointers to the table's own entries, so the table must outlive the list and
// keep its entries in place. Whatever `out` held before is dropped.
void reading_order(const TomlTable& table, ReadPath path, std::vector<TableEntry>& out) {
  out.clear();
  out.reserve(table.size());
  for (const auto& entry : table) out.push_back(&entry);
  if (path == ReadPath::Text) {
    // Text is read in the order its keys were written, so the first problem met is the one nearest
    // the top. Entries with equal key positions keep the table's order.
    std::stable_sort(out.begin(), out.end(), [](TableEntry a, TableEntry b) {
      return a->second.key_pos < b->second.key_pos;
    });
  }
}

// On failure `out` is left as it was, which also holds for the boolean and integer readers below.
ReadResult ValueReader<std::string>::read(const TomlValue& v, ReadPath path, std::string& out) {
  if (v.is_string()) {
    out = v.as_string();
    return {};
  }
  if (v.kind() == TomlKind::DateTime && path == ReadPath::Tree) {
    out = v.as_datetime().text;
    return {};
  }
  return std::unexpected(invalid_type(v, path, "a string"));
}

ReadResult ValueReader<bool>::read(const TomlValue& v, ReadPath path, bool& out) {
  if (v.kind() != TomlKind::Boolean) return std::unexpected(invalid_type(v, path, "a boolean"));
  out = v.as_boolean();
  return {};
}

// The source integer is signed 64-bit, so a negative number is the one range failure possible
// here. A float such as 3.0 is refused by kind and not converted.
ReadResult ValueReader<std::uint64_t>::read(const TomlValue& v, ReadPath path, std::uint64_t& out) {
  if (v.kind() != TomlKind::Integer) return std::unexpected(invalid_type(v, path, "u64"));
  std::int64_t i = v.as_integer();
  if (i < 0) return std::unexpected(invalid_value_integer(i, "u64"));
  out = static_cast<std::uint64_t>(i);
  return {};
}

ReadResult ValueReader<std::uint32_t>::read(const TomlValue& v, ReadPath path, std::uint32_t& out) {
  if (v.kind() != TomlKind::Integer) return std::unexpected(invalid_type(v, path, "u32"));
  std::int64_t i = v.as_integer();
  // The range is checked before the cast, because the cast would wrap: 4294967295 is accepted, but
  // 4294967296 would silently turn into 0.
  if (i < 0 || i > 0xFFFFFFFFll) return std::unexpected(invalid_value_integer(i, "u32"));
  out = static_cast<std::uint32_t>(i);
  return {};
}

namespace detail {

// The plural follows the count: 1 gives "1 element", while 0 and 2 give "0 elements" and "2
// elements".
std::string length_text(std::string_view name, std::size_t keys) {
  return fmt::format("struct {} with {} element{}", name, keys, keys == 1 ? "" : "s");
}

ReadError invalid_length(std::size_t index, std::string_view name, std::size_t keys) {
  return ReadError(fmt::format("invalid length {}, expected {}", index, length_text(name, keys)));
}

ReadError too_long(std::size_t length) {
  return ReadError(fmt::format("invalid length {}, expected fewer elements in array", length));
}

// One shared instance, built on the first call and kept until the program ends, so the returned
// reference doesn't dangle as one to a temporary would.
const TomlTable& empty_table() {
  static const TomlTable empty;
  return empty;
}

}  // namespace detail

}  // namespace qor::runtime
