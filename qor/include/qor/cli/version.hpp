#pragma once
// The client's version line, printed by `qor version`. Kept apart from the rest of the client so
// the small front end prints it without the commands' code loaded.

namespace qor::cli {

inline constexpr char VERSION_LINE[] = "qor-core 0.1.0";

}  // namespace qor::cli
