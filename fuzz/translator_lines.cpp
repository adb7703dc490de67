// Output of a session's key translator, a program we do not control: whatever bytes it writes,
// the reader turns them into commands or operator lines without a crash. A command written back
// as its JSON line reads as the same command, and a key name either types bytes or is unknown.
// The same bytes sent the other way, as an endpoint input, make one line of valid JSON that
// carries their UTF-8 reading.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "input_file.hpp"
#include "qor/daemon/broker/translation.hpp"
#include "qor/platform/diag.hpp"
#include "qor/proto/json.hpp"

namespace {

using qor::daemon::KeyCmd;

std::string line_of(const KeyCmd& c) {
  qor::json::Value j = qor::json::Value::object();
  switch (c.kind) {
    case KeyCmd::Kind::Key:
      j["key"] = c.text;
      break;
    case KeyCmd::Kind::Text:
      j["text"] = c.text;
      break;
    case KeyCmd::Kind::Delay:
      j["delay_ms"] = c.delay_ms;
      break;
    case KeyCmd::Kind::Commit:
      j["commit"] = true;
      break;
  }
  return qor::json::dump(j);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    // Bad lines are reported; each must still be a marked line.
    qor::platform::set_diag_sink([](const std::string& line) {
      if (line.find(": ") == std::string::npos) std::abort();
    });
    return true;
  }();
  (void)quiet;

  // The reader takes a descriptor, as it does the translator's pipe.
  int fd = ::memfd_create("translator-out", MFD_CLOEXEC);
  if (fd < 0) return 0;
  qor::fuzzing::write_all(fd, qor::fuzzing::text_of(data, size));
  // A small queue, so a flood of commands meets a full one.
  auto [tx, rx] = qor::platform::make_channel<KeyCmd>(16);
  qor::daemon::translator_stdout_loop(fd, tx);
  ::close(fd);

  while (auto cmd = rx.try_recv()) {
    auto back = qor::daemon::parse_key_cmd(line_of(*cmd));
    if (!back || !(*back == *cmd)) std::abort();
    if (cmd->kind == KeyCmd::Kind::Key) (void)qor::daemon::key_bytes(cmd->text);
    if (cmd->kind == KeyCmd::Kind::Text) {
      // What reached a command is UTF-8 already: the lossy reading leaves it alone.
      if (qor::daemon::utf8_lossy(cmd->text) != cmd->text) std::abort();
    }
  }

  const std::string raw(reinterpret_cast<const char*>(data), size);
  const std::string lossy = qor::daemon::utf8_lossy(raw);
  if (qor::daemon::utf8_lossy(lossy) != lossy) std::abort();
  const std::string line = qor::daemon::encode_to_binary(qor::daemon::ToBinary::event(raw));
  if (line.find('\n') != std::string::npos) std::abort();
  auto sent = qor::json::parse(line);
  if (!sent || sent->value.value("envelope", std::string()) != lossy) std::abort();
  return 0;
}
