// The one place that talks to toml++: text to our value tree, value tree to text, and the
// rewording of toml++'s "cannot redefine" failures into the duplicate-key texts that operators
// see. Nothing else in the code base includes toml++.

#include <fmt/format.h>

#include <toml++/toml.h>
#include <algorithm>
#include <sstream>

#include "qor/runtime/toml_value.hpp"

namespace qor::runtime {

namespace {

// Copies the place into our own type, so that values and errors carry no toml++ types.
Position position_of(const toml::source_position& p) {
  return Position{static_cast<std::uint32_t>(p.line), static_cast<std::uint32_t>(p.column)};
}

// Relies on the stream operator that toml++ gives its dates, times and tables, so the text has the
// library's own formatting.
template <typename T>
std::string stream_text(const T& v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

// Declared ahead because tables and their values convert each other recursively.
TomlValue convert(const toml::node& node);

TomlValue convert_table(const toml::table& table) {
  TomlTable out;
  for (auto&& [key, value] : table) {
    TomlValue v = convert(value);
    // convert() sets where the value starts, but it sees no key, so the key's place has to be
    // added here. reading_order() sorts by it.
    v.key_pos = position_of(key.source().begin);
    // toml++ iterates a table in sorted key order, so the end is the natural hint for the next
    // insertion.
    out.emplace_hint(out.end(), std::string(key.str()), std::move(v));
  }
  return TomlValue(std::move(out));
}

TomlValue convert(const toml::node& node) {
  TomlValue v;
  switch (node.type()) {
    case toml::node_type::table:
      v = convert_table(*node.as_table());
      break;
    case toml::node_type::array: {
      TomlArray arr;
      const toml::array& a = *node.as_array();
      arr.reserve(a.size());
      for (const toml::node& e : a) arr.push_back(convert(e));
      v = TomlValue(std::move(arr));
      break;
    }
    case toml::node_type::string:
      v = TomlValue(std::string(node.as_string()->get()));
      break;
    case toml::node_type::integer:
      v = TomlValue(static_cast<std::int64_t>(node.as_integer()->get()));
      break;
    case toml::node_type::floating_point:
      v = TomlValue(node.as_floating_point()->get());
      break;
    case toml::node_type::boolean:
      v = TomlValue(node.as_boolean()->get());
      break;
    // Dates, times and date-times all become one kind that holds their text. parse_datetime()
    // turns that text back into a typed node when a value is written out.
    case toml::node_type::date:
      v = TomlValue(TomlDateTime{stream_text(node.as_date()->get())});
      break;
    case toml::node_type::time:
      v = TomlValue(TomlDateTime{stream_text(node.as_time()->get())});
      break;
    case toml::node_type::date_time:
      v = TomlValue(TomlDateTime{stream_text(node.as_date_time()->get())});
      break;
    case toml::node_type::none:
      break;
  }
  // Set after the switch because the branches replace `v` as a whole, and a position stored
  // earlier would be lost with the old value.
  v.pos = position_of(node.source().begin);
  return v;
}

// Finds which key a "cannot redefine" failure is about. toml++ names the key relative to the
// table it was in (and garbles quoted keys), so the key path is recovered from the text itself:
// the text before the failure is well-formed TOML, and a light walk over its headers, keys and
// values gives the full path of the definition that stands at the failure's place.
class KeyWalker {
 public:
  // The walker keeps a view, so the text must outlive it. `header` says whether the failure
  // concerns a table header or a key with a value, which decides how the place is matched.
  KeyWalker(std::string_view text, Position at, bool header) : s_(text), at_(at), header_(header) {}

  // Stop is thrown both when the target is found and when the walk gives up, so it isn't an error
  // here. An empty result means that no definition matched.
  std::optional<std::vector<std::string>> find() {
    try {
      document();
    } catch (const Stop&) {
    }
    return found_;
  }

 private:
  struct Stop {};

  bool eof() const { return i_ >= s_.size(); }
  // Past the end this yields a NUL, so callers can look ahead without testing for the end first.
  char peek(std::size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
  Position here() const { return Position{line_, col_}; }
  // Every move through the text goes through here, which keeps the byte index, line and column in
  // step. Running out of text throws Stop, so a loop that keeps taking characters ends on cut-off
  // input.
  void take() {
    if (eof()) throw Stop{};
    unsigned char b = static_cast<unsigned char>(s_[i_++]);
    if (b == '\n') {
      ++line_;
      col_ = 1;
    } else if ((b & 0xC0) != 0x80) {
      // Columns count code points, to be comparable with toml++'s positions. UTF-8 continuation
      // bytes (10xxxxxx) add nothing, so a two-byte "é" moves the column by one.
      ++col_;
    }
  }
  void blanks() {
    while (!eof() && (peek() == ' ' || peek() == '\t')) take();
  }
  void comment() {
    if (peek() == '#')
      while (!eof() && peek() != '\n') take();
  }
  // Blanks, comments and line ends, as between array elements.
  void gaps() {
    // A line end may be followed by more blanks, another comment or another line end, so the round
    // repeats until something else comes up.
    for (;;) {
      blanks();
      comment();
      if (peek() == '\n' || peek() == '\r') {
        take();
        continue;
      }
      return;
    }
  }
  // Places only grow as the walk goes on, so once a definition starts beyond the target, none
  // after it can match.
  void past_target() {
    if (found_ || here() > at_) throw Stop{};
  }

  void document() {
    // Path of the latest header, used as the prefix for the keys below it. It is empty until the
    // first header, which stands for the document root.
    std::vector<std::string> table;
    for (;;) {
      gaps();
      if (eof()) return;
      past_target();
      if (peek() == '[') {
        Position start = here();
        take();
        bool array = peek() == '[';
        if (array) take();
        table = key();
        blanks();
        take();  // ]
        if (array) take();
        // A header is matched by line alone, as it has its line to itself and the reported column
        // may fall anywhere within it.
        if (header_ && start.line == at_.line) {
          found_ = table;
          return;
        }
      } else {
        keyval(table);
      }
    }
  }

  // Under [a], the line `b.c = 1` gives the path a, b, c. For an inline table the prefix is the
  // path of the key that holds it.
  void keyval(const std::vector<std::string>& prefix) {
    Position key_at = here();
    std::vector<std::string> path = prefix;
    for (std::string& part : key()) path.push_back(std::move(part));
    blanks();
    if (peek() != '=') throw Stop{};
    take();
    blanks();
    Position value_at = here();
    // The failure may be placed at the key or at its value, so both starts are compared. This
    // comes before the value is walked, because the text from the failure onward need not be
    // well-formed.
    if (!header_ && (key_at == at_ || value_at == at_)) {
      found_ = path;
      throw Stop{};
    }
    value(path);
  }

  // Splits a dotted key into its segments. A dot inside quotes belongs to the segment: a."b.c"
  // gives two parts, `a` and `b.c`. Blanks around the dots are skipped.
  std::vector<std::string> key() {
    std::vector<std::string> parts;
    for (;;) {
      blanks();
      std::string part;
      char c = peek();
      // Double-quoted segments have their escapes decoded, while single-quoted ones are taken
      // literally, as TOML defines the two forms.
      if (c == '"') {
        take();
        while (!eof() && peek() != '"') {
          if (peek() == '\\') {
            take();
            part += unescape();
          } else {
            part += peek();
            take();
          }
        }
        take();
      } else if (c == '\'') {
        take();
        while (!eof() && peek() != '\'') {
          part += peek();
          take();
        }
        take();
      } else {
        while (!eof() && (std::isalnum(static_cast<unsigned char>(peek())) || peek() == '_' ||
                          peek() == '-')) {
          part += peek();
          take();
        }
        // A bare segment needs at least one character. An empty quoted one is legal and doesn't
        // reach this test.
        if (part.empty()) throw Stop{};
      }
      parts.push_back(std::move(part));
      blanks();
      if (peek() != '.') return parts;
      take();
    }
  }

  std::string unescape() {
    char c = peek();
    take();
    switch (c) {
      case 'b':
        return "\b";
      case 't':
        return "\t";
      case 'n':
        return "\n";
      case 'f':
        return "\f";
      case 'r':
        return "\r";
      case 'u':
      case 'U': {
        int digits = c == 'u' ? 4 : 8;
        std::uint32_t cp = 0;
        for (int k = 0; k < digits; ++k) {
          char h = peek();
          take();
          cp = cp * 16 + static_cast<std::uint32_t>(std::isdigit(static_cast<unsigned char>(h))
                                                        ? h - '0'
                                                        : (std::tolower(h) - 'a' + 10));
        }
        std::string out;
        if (cp < 0x80) {
          out += static_cast<char>(cp);
        } else if (cp < 0x800) {
          out += static_cast<char>(0xC0 | (cp >> 6));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
          out += static_cast<char>(0xE0 | (cp >> 12));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          out += static_cast<char>(0xF0 | (cp >> 18));
          out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        }
        return out;
      }
      // A quote or backslash after the backslash stands for itself.
      default:
        return std::string(1, c);
    }
  }

  // Steps over one value without keeping it. Descending matters for inline tables, including those
  // inside arrays, since they hold keys that may be the target.
  void value(const std::vector<std::string>& path) {
    char c = peek();
    if (c == '"' || c == '\'') {
      // An empty string `""` isn't taken for a triple quote, since its third character differs;
      // the loop then sees the second quote as the closing one.
      bool triple = peek(1) == c && peek(2) == c;
      take();
      if (triple) {
        take();
        take();
      }
      for (;;) {
        if (eof()) throw Stop{};
        // Double-quoted strings alone have escapes. Taking the backslash together with the next
        // character keeps an escaped quote from ending the string.
        if (c == '"' && peek() == '\\') {
          take();
          take();
          continue;
        }
        if (peek() == c && (!triple || (peek(1) == c && peek(2) == c))) {
          take();
          if (triple) {
            take();
            take();
            // A closing run may be up to five quotes long.
            while (peek() == c) take();
          }
          return;
        }
        take();
      }
    }
    if (c == '[') {
      take();
      for (;;) {
        gaps();
        if (peek() == ']') {
          take();
          return;
        }
        // Elements are walked with the array's own path, so a key inside one is reported without
        // an index.
        value(path);
        gaps();
        if (peek() == ',') take();
      }
    }
    if (c == '{') {
      take();
      for (;;) {
        blanks();
        if (peek() == '}') {
          take();
          return;
        }
        keyval(path);
        blanks();
        if (peek() == ',') take();
      }
    }
    // Numbers, booleans and dates run up to the next delimiter. A space isn't one, so `1979-05-27
    // 07:32:00` is passed as a whole.
    std::size_t before = i_;
    while (!eof() && std::string_view(",]}#\n\r").find(peek()) == std::string_view::npos) take();
    // No progress means a delimiter stands where a value should. Without this stop, the array loop
    // would call again at the same place forever.
    if (i_ == before) throw Stop{};
  }

  std::string_view s_;
  Position at_;
  bool header_;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  std::uint32_t col_ = 1;
  std::optional<std::vector<std::string>> found_;
};

// Joins the first `count` parts, which must not exceed the number of parts. Passing one less than
// the size names the table that holds the last key.
std::string join_dotted(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t k = 0; k < count; ++k) {
    if (k) out += '.';
    out += parts[k];
  }
  return out;
}

// Recognises the failure by toml++'s wording, so a change in that wording would make this return
// nothing. The caller then falls back to the library's own reason, as it does when no path is
// found.
std::optional<std::string> duplicate_text(std::string_view text, std::string_view description,
                                          Position at) {
  if (description.find("cannot redefine existing") == std::string_view::npos) return std::nullopt;
  bool header = description.find("table header") != std::string_view::npos;
  auto path = KeyWalker(text, at, header).find();
  if (!path || path->empty()) return std::nullopt;
  if (path->size() == 1) return fmt::format("duplicate key `{}` in document root", path->front());
  // The path a, b, c gives "duplicate key `c` in table `a.b`".
  return fmt::format("duplicate key `{}` in table `{}`", path->back(),
                     join_dotted(*path, path->size() - 1));
}

// toml++ recurses once per key segment and overflows the stack on keys nested tens of
// thousands deep (a.a.a... = 1), so the text is measured first, without recursion, and refused
// past a depth no manifest needs. The measure over-counts rather than under-counts: every dot in
// key position counts, whatever the text around it, and each open inline table or array adds its
// holder's depth. Values nested too deep are refused by toml++ itself.
constexpr std::size_t MAX_KEY_DEPTH = 128;

// Returns the byte offset where a limit was passed, or nothing if the text may go on to the
// parser. One pass keeps its own stack of open tables and arrays, so deep input uses heap and not
// call stack.
std::optional<std::size_t> too_deep_keys(std::string_view s) {
  struct Frame {
    char kind;         // 'r' root, '{' inline table, '[' array
    std::size_t base;  // depth of the table or array that this frame holds
  };
  std::vector<Frame> frames{{'r', 0}};
  bool key_mode = true;        // reading a key (before '=') in the innermost table
  bool fresh = true;           // only blanks so far on this line, at the root
  std::size_t key_depth = 1;   // segments of the key being read
  std::size_t value_base = 0;  // depth of the value being read
  std::size_t i = 0;
  const std::size_t n = s.size();
  // Moves `i` past the string, so dots and brackets inside it aren't counted. A backslash skip can
  // carry `i` beyond the end, which is why loops test `i < n` before reading.
  auto skip_string = [&](char q) {
    bool triple = i + 2 < n && s[i + 1] == q && s[i + 2] == q;
    i += triple ? 3 : 1;
    while (i < n) {
      if (q == '"' && s[i] == '\\') {
        i += 2;
        continue;
      }
      // A single-line string can't cross a line end, so an unclosed one stops here and the rest of
      // the text is still measured.
      if (!triple && s[i] == '\n') return;
      if (s[i] == q && (!triple || (i + 2 < n && s[i + 1] == q && s[i + 2] == q))) {
        i += triple ? 3 : 1;
        return;
      }
      ++i;
    }
  };
  while (i < n) {
    char c = s[i];
    if (c == '#') {
      while (i < n && s[i] != '\n') ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      fresh = false;
      skip_string(c);
      continue;
    }
    if (c == '\n') {
      ++i;
      // At the root a line end starts a new key. Inside an open array or inline table the state
      // carries on, because arrays may span lines.
      if (frames.size() == 1) {
        key_mode = true;
        fresh = true;
        key_depth = 1;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    // `fresh` tells a header from an array value: in `x = [1]` the bracket comes after other
    // characters on its line and isn't taken for a header.
    if (frames.size() == 1 && fresh && c == '[') {
      // A table header: its dotted path is the depth of the keys below it.
      std::size_t depth = 1;
      ++i;
      while (i < n && s[i] != ']' && s[i] != '\n') {
        if (s[i] == '"' || s[i] == '\'') {
          skip_string(s[i]);
          continue;
        }
        if (s[i] == '.' && ++depth > MAX_KEY_DEPTH) return i;
        ++i;
      }
      // After [a.b.c] the base is 3, so a key `d.e` below it reaches depth 5.
      frames[0].base = depth;
      fresh = false;
      continue;
    }
    fresh = false;
    // This refers into `frames`, so it must not be used after a push or pop, which can leave it
    // dangling.
    Frame& top = frames.back();
    if (key_mode) {
      if (c == '.') {
        // Depth counts the holder too. At the root, 128 segments pass and the dot that would start
        // the 129th is refused.
        if (top.base + ++key_depth > MAX_KEY_DEPTH) return i;
      } else if (c == '=') {
        key_mode = false;
        value_base = top.base + key_depth;
      } else if (c == '}' && top.kind == '{') {
        frames.pop_back();
        key_mode = false;
        // An inline table can close while a key is expected, as in `{}`. If an array holds it, the
        // depth returns to the array's level for the next element.
        value_base = frames.back().kind == '[' ? frames.back().base : value_base;
      }
      ++i;
      continue;
    }
    if (c == '{') {
      // In `a.b = { c = 1 }` the value is at depth 2, so the new frame has base 2 and `c` counts
      // as depth 3.
      frames.push_back({'{', value_base});
      key_mode = true;
      key_depth = 1;
    } else if (c == '[') {
      // An array adds a level of its own, so nested brackets deepen the count even without keys.
      frames.push_back({'[', value_base + 1});
      value_base = value_base + 1;
    } else if (c == ',') {
      if (top.kind == '{') {
        key_mode = true;
        key_depth = 1;
      } else if (top.kind == '[') {
        // The element just passed may have raised the depth through its inner keys, so it is set
        // back for the next one.
        value_base = top.base;
      }
    } else if ((c == '}' && top.kind == '{') || (c == ']' && top.kind == '[')) {
      frames.pop_back();
      if (frames.back().kind == '[') value_base = frames.back().base;
    }
    // Bracket nesting gets a looser limit of 640 levels. It also stops chains such as {a={a=...,
    // whose one-segment keys have no dot to trigger the check above.
    if (value_base > MAX_KEY_DEPTH + 512) return i;
    ++i;
  }
  return std::nullopt;
}

Position position_at(std::string_view s, std::size_t offset) {
  Position p{1, 1};
  for (std::size_t k = 0; k < offset && k < s.size(); ++k) {
    auto b = static_cast<unsigned char>(s[k]);
    if (b == '\n') {
      ++p.line;
      p.column = 1;
    } else if ((b & 0xC0) != 0x80) {
      ++p.column;
    }
  }
  return p;
}

toml::table to_toml_table(const TomlTable& table);

// Lets toml++ interpret the text as the value of a one-line document, which saves a second date
// parser here.
std::unique_ptr<toml::node> parse_datetime(const std::string& text) {
  try {
    toml::table t = toml::parse("v = " + text);
    if (toml::node* n = t.get("v")) {
      // The parsed table dies on return, so the node is copied out under its concrete type and
      // handed to the caller to own.
      return std::unique_ptr<toml::node>(
          n->visit([](auto& x) -> toml::node* { return new std::remove_cvref_t<decltype(x)>(x); }));
    }
  } catch (const toml::parse_error&) {
  }
  // Text that toml++ won't parse is written as a string, so the value isn't lost.
  return std::make_unique<toml::value<std::string>>(text);
}

void append(toml::array& arr, const TomlValue& v);

// Hands `put` the toml++ form of `v` (a plain value, an array or a table).
template <class Put>
void emit(const TomlValue& v, Put&& put) {
  // The branches hand over different types, so `put` must be generic. Arrays and tables are built
  // completely, through append() and to_toml_table(), before being handed over.
  switch (v.kind()) {
    case TomlKind::String:
      put(v.as_string());
      break;
    case TomlKind::Integer:
      put(v.as_integer());
      break;
    case TomlKind::Float:
      put(v.as_float());
      break;
    case TomlKind::Boolean:
      put(v.as_boolean());
      break;
    case TomlKind::DateTime: {
      auto node = parse_datetime(v.as_datetime().text);
      // The visit restores the node's concrete type. Moving is fine, as the node is a local one
      // about to be destroyed.
      node->visit([&](auto& x) { put(std::move(x)); });
      break;
    }
    case TomlKind::Array: {
      toml::array arr;
      for (const TomlValue& e : v.as_array()) append(arr, e);
      put(std::move(arr));
      break;
    }
    case TomlKind::Table:
      put(to_toml_table(v.as_table()));
      break;
  }
}

void append(toml::array& arr, const TomlValue& v) {
  emit(v, [&](auto&& x) { arr.push_back(std::forward<decltype(x)>(x)); });
}

// toml++'s insert leaves an existing key as it is, so this relies on the key being new to the
// table.
void insert(toml::table& out, const std::string& key, const TomlValue& v) {
  emit(v, [&](auto&& x) { out.insert(key, std::forward<decltype(x)>(x)); });
}

toml::table to_toml_table(const TomlTable& table) {
  toml::table out;
  for (const auto& [key, value] : table) insert(out, key, value);
  return out;
}

}  // namespace

std::expected<TomlDocument, ReadError> parse_toml(std::string_view text) {
  // A shared copy of the text, kept by the document or the error, lets display() quote a line
  // after the caller's buffer is gone.
  auto source = std::make_shared<const std::string>(text);
  // Must come before the parse, since a stack overflow can't be caught the way a parse error can.
  if (auto at = too_deep_keys(text)) {
    ReadError err(fmt::format("keys nested more than {} levels deep", MAX_KEY_DEPTH));
    err.position = position_at(text, *at);
    err.source = std::move(source);
    return std::unexpected(std::move(err));
  }
  try {
    toml::table table = toml::parse(*source);
    TomlDocument doc{convert_table(table), source};
    // The converted table has no position of its own yet, as convert_table() sets none, so the
    // root is placed at the start of the text.
    doc.root.pos = Position{1, 1};
    return doc;
  } catch (const toml::parse_error& e) {
    Position at = position_of(e.source().begin);
    std::string_view description = e.description();
    ReadError err(std::string{});
    // The duplicate wording is tried first, as it names the full path of the key.
    if (auto dup = duplicate_text(*source, description, at)) {
      err.message = std::move(*dup);
    } else {
      // toml++ prefixes what it was doing; the reason itself is what helps an author.
      constexpr std::string_view prefix = "Error while parsing ";
      std::string_view reason = description;
      if (reason.starts_with(prefix)) {
        if (auto colon = reason.find(": "); colon != std::string_view::npos) {
          // Skips the colon and the space, so "Error while parsing key: bad character" becomes
          // "bad character". Without a colon the text stays whole.
          reason.remove_prefix(colon + 2);
        }
      }
      err.message = std::string(reason);
    }
    err.position = at;
    // Moved last, because duplicate_text() above still reads the text through this pointer.
    err.source = std::move(source);
    return std::unexpected(std::move(err));
  }
}

std::string to_toml_text(const TomlValue& table) {
  // A TOML document is a table at its top level, so any other kind gives an empty string.
  if (!table.is_table()) return {};
  std::ostringstream out;
  out << to_toml_table(table.as_table());
  out << '\n';
  return out.str();
}

std::string toml_value_text(const TomlValue& value) {
  toml::table t;
  // The value is printed under a throwaway key. An integer 5 comes out as `v = 5`, and dropping
  // four characters leaves `5`.
  insert(t, "v", value);
  std::string text = stream_text(t);
  // "v = <value>"
  return text.size() > 4 ? text.substr(4) : text;
}

std::string ReadError::dotted_path() const {
  return join_dotted(path, path.size());
}

std::string ReadError::display() const {
  std::string out;
  if (position.known()) out += fmt::format("at line {}, column {}", position.line, position.column);
  if (!path.empty()) out += fmt::format("{}key `{}`", out.empty() ? "" : ", ", dotted_path());
  if (!out.empty()) out += ": ";
  out += message;
  if (source && position.known()) {
    std::string_view text = *source;
    std::size_t start = 0;
    for (std::uint32_t l = 1; l < position.line && start != std::string_view::npos; ++l) {
      start = text.find('\n', start);
      if (start != std::string_view::npos) ++start;
    }
    if (start != std::string_view::npos && start <= text.size()) {
      std::size_t end = text.find('\n', start);
      std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
      // Both rows begin with seven characters before the text, and the caret is right-aligned to
      // the column: column 5 puts four spaces before it, under the fifth character.
      out += fmt::format("\n{:>4} | {}\n     | {:>{}}", position.line, line, "^",
                         static_cast<int>(position.column));
    }
  }
  return out;
}

}  // namespace qor::runtime
