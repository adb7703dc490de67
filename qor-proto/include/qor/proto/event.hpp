#pragma once
// The event element: how a notice is handed to an agent as text. Markup characters of the type,
// the attribute values and the body are escaped so the notice cannot close the element early or
// add attributes; every line end of the body becomes "<br>".

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor::event {

using Attribute = std::pair<std::string, std::string>;

// <EVENT type="T" k="v"...>BODY</EVENT>; keys are written as given, duplicates included.
std::string format_event(std::string_view type, const std::vector<Attribute>& attributes,
                         std::string_view text);
// & < > " become entities (the ampersand first, so inserted entities are not escaped again).
std::string escape_attr(std::string_view s);
// As escape_attr, then CR LF, lone CR and LF each become one "<br>".
std::string escape_text(std::string_view s);

}  // namespace qor::event
