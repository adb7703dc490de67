// Manifest reading speed: our TOML layer (toml++ parse, conversion to the value tree with key
// places) plus validation of a manifest with every table filled, beside toml++'s bare parse of
// the same text in the same run. Prints manifests per second.

#include <fmt/format.h>

#include <toml++/toml.h>
#include <chrono>
#include <cstdio>
#include <string>

#include "qor/runtime/manifest.hpp"

namespace {

constexpr const char* FULL_MANIFEST = R"(
hints = [
  { keywords = ["error", "fail"], text = "check the log", regex = false },
  { text = '^\d+$', regex = true },
]

[adapter]
name = "full"
kind = "shell"
version = "2.1"
min_qor_core_version = "0.9"
hostable_types = ["agent", "tool"]
shortcut_basename = "full"
host_binaries = ["full.exe", "helper.exe"]

[hooks.pre]
fires = "before"
reads = ["stdin", "env"]
can_inject = true

[hooks.Post]
fires = "after"

[session]
commune_dir = "commune"
signoff_dir = ""

[session.self]
command = "run self"
cwd = "/work"
recursion_guard_env = "GUARD"
detach = true
env_remove = ["A", "B"]
keys = ["k1"]

[session.resume]
command = "run resume"

[session.notif]
command = "notify"
cwd = "/tmp"
keys = ["k"]

[env.b]
direction = "inject"
value = "1"

[env.A]
direction = "read"
channel = "chan"

[env.a]
direction = "inject"
value = ""
channel = "x"

[history]
strategy = "locate_normalize"
fetcher = "fetch"
locate_template = "{home}/log"
normalize_command = "norm"

[digest]
extractor = "extract"
source = "own"
window_turns = 3
arg_truncation = 0
sprint_collapse = false

[inject]
activity = ["pty", "http"]
idle = ["relay"]

[message-idle-translation-binary]
path = "bin/translate"

[identity]
session_id_source = "uuid_inject"
parent_ancestor_name = "parent"

[update]
avenue = "file_pull"
command = "cmd"
repo = "user/repo"
path_regex = ".*"
asset = "asset.zip"
signing_key = "key"
self_verifies = true
version_check = false
uninstall = "uninstall"

[shell]
spawn = "spawn {id}"
ephemeral = true
broadcast = "none"
command_receipt = "stdin"
pre_close = ""
close_timeout_ms = 1500
persistent = true
wake_command = "wake"
can_shutdown = true
require_approval = "remembered"
max_instances_per_owner = 4294967295
over_cap = "approve"

[shell.capabilities.z]
args = ["-v"]
require_approval = "always"
class_key = "cls"

[shell.capabilities.a]

[shell.sensory]
types = ["screen"]

[shell.drive]
types = ["usb", "disk"]

[shell.tunnel]
enable = true
protocol = "usbip-urb"

[profiles.fast.shell]
over_cap = "reject"

[strings]
greeting = { file = "hello.txt" }
nested = { inner = { file = "deep.txt" } }
count = 3
)";

// A manifest equal to the text above, for the validation step.
qor::runtime::Manifest full_model() {
  using namespace qor::runtime;
  Manifest m;
  m.adapter = Adapter{"full", AdapterKind::Shell,        "2.1", "0.9", {"agent", "tool"},
                      "full", {"full.exe", "helper.exe"}};
  m.env["a"] = EnvVar{
      EnvDirection::Inject,
      "",
      "x",
  };
  m.history = History{HistoryStrategy::LocateNormalize, "fetch", "{home}/log", "norm"};
  m.digest = Digest{"extract", "own", 3, 0, false};
  m.update = Update{UpdateAvenue::FilePull,
                    "cmd",
                    "user/repo",
                    ".*",
                    "asset.zip",
                    "key",
                    true,
                    false,
                    "uninstall"};
  m.idle_translation_binary = IdleTranslationBinary{"bin/translate"};
  Shell& s = m.shell.emplace();
  s.spawn = "spawn {id}";
  s.tunnel = Tunnel{true, "usbip-urb"};
  s.capabilities["z"] = ShellCapability{{"-v"}, ShellApproval::Always, "cls"};
  return m;
}

volatile std::size_t sink = 0;

// Runs `op` for about `seconds` and returns operations per second.
template <class Op>
double rate(Op op, double seconds) {
  using clock = std::chrono::steady_clock;
  std::size_t n = 0;
  auto start = clock::now();
  auto deadline = start + std::chrono::duration<double>(seconds);
  while (clock::now() < deadline) {
    for (int i = 0; i < 64; ++i) op();
    n += 64;
  }
  double elapsed = std::chrono::duration<double>(clock::now() - start).count();
  return static_cast<double>(n) / elapsed;
}

}  // namespace

int main() {
  const std::string text = FULL_MANIFEST;
  const qor::runtime::Manifest model = full_model();

  // Check once that both sides do their whole job on this text.
  if (!qor::runtime::parse_toml(text).has_value() || !model.validate().has_value()) {
    std::fprintf(stderr, "manifest: the benchmark manifest does not read\n");
    return 1;
  }

  auto ours = [&] {
    auto doc = qor::runtime::parse_toml(text);
    auto valid = model.validate();
    sink = sink + doc->root.as_table().size() + (valid ? 1 : 0);
  };
  auto bare = [&] {
    toml::table t = toml::parse(text);
    sink = sink + t.size();
  };

  // Alternate the two so that both see the same machine load.
  double ours_best = 0;
  double bare_best = 0;
  for (int round = 0; round < 5; ++round) {
    ours_best = std::max(ours_best, rate(ours, 0.6));
    bare_best = std::max(bare_best, rate(bare, 0.6));
  }
  std::printf("text: %zu bytes\n", text.size());
  std::printf("manifest: %.0f manifests/s; baseline %.0f manifests/s; ratio %.2f\n", ours_best,
              bare_best, ours_best / bare_best);
  return 0;
}
