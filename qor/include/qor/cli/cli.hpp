#pragma once
// `qor`, the command-line client: the few commands the daemon's users and its end-to-end test
// drive (shells, their tunnels, the daemon itself). Exit status 0 on success, 1 on failure (with
// one `MARKER: details` line on standard error), 2 on bad usage.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace qor::cli {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;

// How long the client waits for any one answer on a daemon pipe.
inline constexpr std::chrono::milliseconds PIPE_WAIT{10000};
// Largest piece of standard input one "tunnel_send" carries. A call is a fresh process, whose
// every page costs a fault at its first touch: a piece's buffer and its frame's, taken once and
// filled again for each piece, cost a quarter of what 1 MiB pieces cost, and the hub decodes one
// piece while the next is read and encoded.
inline constexpr std::size_t TUNNEL_SEND_PIECE = 256 << 10;

// Runs one command line (the arguments after the program name) with the process's standard
// streams.
int run(const std::vector<std::string>& args);

// A spawn line as the shell runs it here: "cmd /c REST" runs as /bin/sh -c REST, any other line
// is split on blanks; `{link_token}` and `{id}` each become one single-quoted word.
std::vector<std::string> spawn_command(const std::string& line, const std::string& token,
                                       const std::string& id);

}  // namespace qor::cli
