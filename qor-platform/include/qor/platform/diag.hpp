#pragma once
// Operator-visible diagnostics: one line, "MARKER: details", to stderr. Tests capture the lines
// through a sink.

#include <functional>
#include <string>
#include <string_view>

namespace qor::platform {

// Writes "{marker}: {details}\n" as one write to stderr (or to the installed sink).
void diag(std::string_view marker, std::string_view details);
// The same for a line whose marker is not followed by ": " ("PAIR_MEET_UP:lab step=1 ...").
void diag_line(std::string_view line);

// Installs a sink that receives each whole line (without the line end) instead of stderr;
// an empty function restores stderr. Returns the previous sink.
using DiagSink = std::function<void(const std::string&)>;
DiagSink set_diag_sink(DiagSink sink);

}  // namespace qor::platform
