#pragma once
// The JSON core: a strict reader and the two writers every record of the system goes through.
//
// The reader refuses a byte-order mark and anything after the value, bounds nesting, keeps
// unsigned, negative and floating-point numbers apart, and reports keys given twice (the value
// keeps the first position with the last value; callers that read records from text refuse the
// repeat). Values are nlohmann's JSON with ordered objects (ordered_json's layout), so objects keep
// their key order.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor/proto/json_pool.hpp"

namespace qor::json {

// The allocator of every value's containers and their buffers: small blocks from the pool in
// json_pool.hpp, the rest from operator new. Being a type of ours, it also makes `Value` a type
// of this library, so the drop below is the one every user of `Value` sees (nlohmann's own drop
// moves all children of a container into a fresh vector first: for a frame of a few million
// small elements that is tens of megabytes of new pages on every drop).
template <class T>
struct Allocator {
  using value_type = T;
  Allocator() = default;
  template <class U>
  constexpr Allocator(const Allocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if constexpr (alignof(T) > pool::GRAIN) {
      return std::allocator<T>{}.allocate(n);
    } else {
      if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
      return static_cast<T*>(pool::allocate(n * sizeof(T)));
    }
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if constexpr (alignof(T) > pool::GRAIN) {
      std::allocator<T>{}.deallocate(p, n);
    } else {
      pool::deallocate(p, n * sizeof(T));
    }
  }
  template <class U>
  constexpr bool operator==(const Allocator<U>&) const noexcept {
    return true;
  }
};

using Value = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool,
                                   std::int64_t, std::uint64_t, double, Allocator>;

// Frees what a value holds on the heap (json.cpp). A container is dropped depth first, freeing
// the deepest containers first, with a stack as deep as the tree and no copy of any children.
void drop_array(Value::array_t* a) noexcept;
void drop_object(Value::object_t* o) noexcept;
void drop_string(Value::string_t* s) noexcept;
void drop_binary(Value::binary_t* b) noexcept;

}  // namespace qor::json

// Every value's drop, declared before any use of `Value`. Inline, so dropping a scalar or a
// moved-from value costs a test of its type and no call.
template <>
inline void qor::json::Value::json_value::destroy(nlohmann::detail::value_t t) {
  using value_t = nlohmann::detail::value_t;
  switch (t) {
    case value_t::array:
      qor::json::drop_array(array);
      break;
    case value_t::object:
      qor::json::drop_object(object);
      break;
    case value_t::string:
      qor::json::drop_string(string);
      break;
    case value_t::binary:
      qor::json::drop_binary(binary);
      break;
    default:
      break;
  }
}

namespace qor::json {

// Deepest nesting of arrays and objects the reader accepts.
inline constexpr std::size_t MAX_DEPTH = 128;

// A reader failure: the message and where reading stopped (1-based line and column).
struct ParseError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  // "{message} at line {line} column {column}"
  std::string text() const;
};

// A key that stood twice in one object. `depth` is 1 for the keys of the outermost object.
struct DuplicateKey {
  std::string key;
  std::size_t depth = 0;
  std::size_t line = 0;  // 0 past the first 16 repeats: use text_position(offset)
  std::size_t column = 0;
  std::size_t offset = 0;  // of the repeated key's opening quote
};

struct Parsed {
  Value value;
  std::vector<DuplicateKey> duplicates;
  // Offset of the value's last byte, for errors found after reading (see text_position).
  std::size_t end_offset = 0;
};

// 1-based line and column of the byte at `offset` of `text`.
std::pair<std::size_t, std::size_t> text_position(std::string_view text, std::size_t offset);

// Reads exactly one JSON value from `text` (white space around it allowed).
std::expected<Parsed, ParseError> parse(std::string_view text);

// Slots the reader's index of large objects has visited on this thread so far: the index keeps a
// hostile frame linear, and tests hold it to that by this count.
std::uint64_t member_index_probes() noexcept;

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view s);

// A writer failure: a string or key that is not UTF-8. Written out, the text would be refused by
// the reader, so a file or frame holding it would not read back.
struct WriteError {
  std::string message() const;
};

// The writers for files and frames: they refuse a value holding a string or key that is not
// UTF-8 (and then append nothing).
// Compact text: no white space. Floats are written in their shortest form ("1e20", "1.5").
std::expected<std::string, WriteError> write_compact_text(const Value& v);
std::expected<void, WriteError> write_compact_to(const Value& v, std::string& out);
// Two spaces per level, one member per line, "key": value, no final line end.
std::expected<std::string, WriteError> write_pretty_text(const Value& v);
// Appends `s` as a JSON string (quotes, backslash escapes where JSON requires them).
std::expected<void, WriteError> write_string_to(std::string_view s, std::string& out);

// The same layouts without the check, for values known to hold text only (logs, tests): a string
// that is not UTF-8 is copied as it is.
std::string dump(const Value& v);
void dump_to(const Value& v, std::string& out);
void escape_string_to(std::string_view s, std::string& out);
std::string dump_pretty(const Value& v);

// The shortest text that reads back as `d`, as the writer writes it ("1.0", "1e20", "1e-7").
std::string format_float(double d);

// What was found, in decoding errors: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "map", "sequence".
std::string unexpected_text(const Value& v);
// A string as it appears inside those texts: in double quotes with backslash escapes.
std::string quoted_debug(std::string_view s);

}  // namespace qor::json
