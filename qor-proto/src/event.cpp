// The event element's text: escaping of the type, attributes and body in one pass, so an
// inserted entity is never escaped again.

#include "qor/proto/event.hpp"

namespace qor::event {
namespace {
void append_escaped(std::string& out, char c) {
  switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    default:
      out.push_back(c);
  }
}
}  // namespace

// One pass gives the same result as the four replacements in turn: each character is looked at
// once, so an inserted entity is never escaped again.
std::string escape_attr(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) append_escaped(out, c);
  return out;
}

std::string escape_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\r') {
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
      out += "<br>";
    } else if (c == '\n') {
      out += "<br>";
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

std::string format_event(std::string_view type, const std::vector<Attribute>& attributes,
                         std::string_view text) {
  std::string out = "<EVENT type=\"";
  out += escape_attr(type);
  out += '"';
  for (const auto& [key, value] : attributes) {
    out += ' ';
    out += key;
    out += "=\"";
    out += escape_attr(value);
    out += '"';
  }
  out += '>';
  out += escape_text(text);
  out += "</EVENT>";
  return out;
}

}  // namespace qor::event
