#pragma once
// The TOML values the manifest code works on: a tree of our own, filled from manifest text by
// `parse_toml` (which keeps the line and column of every key and value) or built in memory by the
// manifest writer and the profile merge. Tables hold their keys in byte order; the text order of
// first appearance is recovered from the key positions when a reader needs it.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qor::runtime {

// A place in the manifest text, 1-based; line 0 means "no place" (values built in memory).
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  bool known() const { return line != 0; }
  friend bool operator==(const Position&, const Position&) = default;
  friend auto operator<=>(const Position&, const Position&) = default;
};

enum class TomlKind { String, Integer, Float, Boolean, DateTime, Array, Table };

class TomlValue;
// std::string compares as unsigned bytes, which is the byte order the manifest maps need.
using TomlTable = std::map<std::string, TomlValue, std::less<>>;
using TomlArray = std::vector<TomlValue>;

// A date, a time or a date-time, kept as its TOML text ("1979-05-27T07:32:00Z").
struct TomlDateTime {
  std::string text;
  friend bool operator==(const TomlDateTime&, const TomlDateTime&) = default;
};

// One TOML value. `pos` is where the value stands in the text, `key_pos` where the key that holds
// it was first written (both unknown for values built in memory). Equality compares content only.
class TomlValue {
 public:
  using Data =
      std::variant<std::string, std::int64_t, double, bool, TomlDateTime, TomlArray, TomlTable>;

  TomlValue() : data_(TomlTable{}) {}
  TomlValue(std::string s) : data_(std::move(s)) {}
  TomlValue(const char* s) : data_(std::string(s)) {}
  TomlValue(std::int64_t i) : data_(i) {}
  TomlValue(int i) : data_(std::int64_t{i}) {}
  TomlValue(double d) : data_(d) {}
  TomlValue(bool b) : data_(b) {}
  TomlValue(TomlDateTime d) : data_(std::move(d)) {}
  TomlValue(TomlArray a) : data_(std::move(a)) {}
  TomlValue(TomlTable t) : data_(std::move(t)) {}

  TomlKind kind() const { return static_cast<TomlKind>(data_.index()); }
  bool is_table() const { return kind() == TomlKind::Table; }
  bool is_array() const { return kind() == TomlKind::Array; }
  bool is_string() const { return kind() == TomlKind::String; }

  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::int64_t as_integer() const { return std::get<std::int64_t>(data_); }
  double as_float() const { return std::get<double>(data_); }
  bool as_boolean() const { return std::get<bool>(data_); }
  const TomlDateTime& as_datetime() const { return std::get<TomlDateTime>(data_); }
  const TomlArray& as_array() const { return std::get<TomlArray>(data_); }
  TomlArray& as_array() { return std::get<TomlArray>(data_); }
  const TomlTable& as_table() const { return std::get<TomlTable>(data_); }
  TomlTable& as_table() { return std::get<TomlTable>(data_); }

  const Data& data() const { return data_; }

  Position pos;
  Position key_pos;

  friend bool operator==(const TomlValue& a, const TomlValue& b) { return a.data_ == b.data_; }

 private:
  Data data_;
};

// A failure while reading TOML into a record: the message, the keys from the root down to the
// value at fault (array positions are not part of it), and, when the value came from text, its
// place in the text together with that text so that the line can be shown.
struct ReadError {
  std::string message;
  std::vector<std::string> path;
  Position position;
  std::shared_ptr<const std::string> source;

  explicit ReadError(std::string msg) : message(std::move(msg)) {}

  // "at line 3, column 9, key `hints.regex`: invalid type: ..." followed by the line of text and
  // a caret when the text is known.
  std::string display() const;
  // The keys joined with dots, or "" at the root.
  std::string dotted_path() const;
};

// A parsed manifest text: the root table and the text it came from.
struct TomlDocument {
  TomlValue root;
  std::shared_ptr<const std::string> source;
};

// Parses TOML text. Malformed TOML fails with the parser's own words and the place it gave; a
// key written twice in one table fails with "duplicate key `k` in table `a.b`" or "duplicate key
// `k` in document root" at the repeated definition.
std::expected<TomlDocument, ReadError> parse_toml(std::string_view text);

// Writes a value tree as TOML text (tables keep byte order of keys). The value must be a table.
std::string to_toml_text(const TomlValue& table);

// The text form of a single value as TOML writes it (a string quoted, a date-time bare).
std::string toml_value_text(const TomlValue& value);

}  // namespace qor::runtime
