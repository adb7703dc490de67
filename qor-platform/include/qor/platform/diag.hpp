#pragma once
// Operator-visible diagnostics: one line, "MARKER: details", to stderr. Tests capture the lines
// through a sink. Details often carry text from outside (a peer's subnet name, a program path),
// so control characters in them are escaped: no text can end the line early or forge another.

#include <functional>
#include <string>
#include <string_view>

namespace qor::platform {

// Writes "{marker}: {details}\n" as one write to stderr (or to the installed sink).
void diag(std::string_view marker, std::string_view details);

// Writes "{marker}{rest}\n" as one write, for the lines whose marker carries its own punctuation
// and is followed by the details at once ("MACHINE_REKEYED:" then the subnet name).
void diag_line(std::string_view marker, std::string_view rest);

// The text as it appears in a line: line feed, carriage return and tab as "\n", "\r", "\t",
// every other control character (U+0000-U+001F, U+007F, and U+0080-U+009F written in UTF-8) as
// "\xHH" or "\u{HHHH}". Every other byte passes unchanged.
std::string diag_escape(std::string_view text);

// Installs a sink that receives each whole line (without the line end) instead of stderr;
// an empty function restores stderr. Returns the previous sink.
using DiagSink = std::function<void(const std::string&)>;
DiagSink set_diag_sink(DiagSink sink);

}  // namespace qor::platform
