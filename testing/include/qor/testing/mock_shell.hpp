#pragma once
// The shell adapter the end-to-end scenario installs, exactly as it installs it: a shell whose
// program ends at once, with a tunnel. The manifest readers' tests and the scenario share it.

namespace qor::testing {

inline constexpr const char* MOCK_SHELL_MANIFEST =
    "[adapter]\n"
    "name = \"mock-shell\"\n"
    "kind = \"shell\"\n"
    "version = \"1\"\n"
    "min_qor_core_version = \"0\"\n"
    "\n"
    "[shell]\n"
    "spawn = 'cmd /c exit 0 {link_token} {id}'\n"
    "\n"
    "[shell.tunnel]\n"
    "enable = true\n"
    "protocol = \"usbip-urb\"\n";

}  // namespace qor::testing
