/*
 * Builds Manifest values in memory for round-trip tests and offers a helper that turns TOML text
 * into a value. The shell manifest and the last corpus entry both start from the smallest one and
 * set only what differs, so a change to the smallest one reaches three of the four entries. The
 * full manifest starts from a default Manifest instead and is not affected. manifest_corpus builds
 * its list anew on each call, so a test may change what it gets without touching another test.
 */
#pragma once
// Manifests for round-trip tests, from the smallest to one with every table filled.

#include <vector>

// Records are built with their leading fields only; the rest keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include "qor/runtime/manifest.hpp"
#include "qor/testing/mock_shell.hpp"

namespace qor::runtime::testing {

// The root of `text` read as TOML; a parse failure fails the test and gives an empty value.
inline TomlValue toml(const std::string& text) {
  auto doc = parse_toml(text);
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // successful parse. EXPECT rather than ASSERT lets the function go on to return a value.
  EXPECT_TRUE(doc.has_value()) << doc.error().display();
  return doc ? doc->root : TomlValue();
}

inline Manifest smallest_manifest() {
  Manifest m;
  m.adapter.name = "tiny";
  m.adapter.version = "1";
  m.adapter.min_qor_core_version = "0";
  return m;
}

// The end-to-end test's adapter, exactly as it installs it: twelve lines.
inline constexpr const char* MOCK_SHELL = qor::testing::MOCK_SHELL_MANIFEST;

// The shell adapter that the end-to-end test installs.
inline Manifest mock_shell_manifest() {
  // Version "1" and minimum core version "0" are kept from the smallest manifest; only the name
  // and kind are replaced.
  Manifest m = smallest_manifest();
  m.adapter.name = "mock-shell";
  m.adapter.kind = AdapterKind::Shell;
  // The shell table is absent until this call, so it has to come before the lines that reach
  // through m.shell.
  m.shell.emplace();
  m.shell->spawn = "cmd /c exit 0 {link_token} {id}";
  m.shell->tunnel.enable = true;
  m.shell->tunnel.protocol = "usbip-urb";
  return m;
}

// Every table present and every optional value given.
inline Manifest full_manifest() {
  Manifest m;
  m.adapter = Adapter{"full", AdapterKind::Shell,        "2.1", "0.9", {"agent", "tool"},
                      "full", {"full.exe", "helper.exe"}};
  m.hooks["pre"] = Hook{"before", {"stdin", "env"}, true};
  m.hooks["Post"] = Hook{"after", {}, false};
  m.session.commune_dir = "commune";
  m.session.signoff_dir = "";
  // The three roles differ in their optional values: self gives both, resume gives neither, and
  // notif gives only the first.
  m.session.self = SessionRole{"run self", "/work", "GUARD", true, {"A", "B"}, {"k1"}};
  m.session.resume = SessionRole{"run resume", std::nullopt, std::nullopt, false, {}, {}};
  m.session.notif = SessionRole{"notify", "/tmp", std::nullopt, false, {}, {"k"}};
  // The names go in as b, A, a, while byte order is A, a, b. Folding case would merge two of them.
  m.env["b"] = EnvVar{EnvDirection::Inject, "1", std::nullopt};
  m.env["A"] = EnvVar{EnvDirection::Read, std::nullopt, "chan"};
  m.env["a"] = EnvVar{EnvDirection::Inject, "", "x"};
  m.history = History{HistoryStrategy::LocateNormalize, "fetch", "{home}/log", "norm"};
  m.digest = Digest{"extract", "own", 3, 0, false};
  m.inject = Inject{{InjectMethod::Pty, InjectMethod::Http}, {InjectMethod::Relay}};
  m.idle_translation_binary = IdleTranslationBinary{"bin/translate"};
  m.identity = Identity{SessionIdSource::UuidInject, "parent"};
  m.update = Update{UpdateAvenue::FilePull,
                    "cmd",
                    "user/repo",
                    ".*",
                    "asset.zip",
                    "key",
                    true,
                    false,
                    "uninstall"};
  Shell& s = m.shell.emplace();
  s.spawn = "spawn {id}";
  s.ephemeral = true;
  s.broadcast = Broadcast::None;
  s.command_receipt = CommandReceipt::Stdin;
  s.pre_close = "";
  s.close_timeout_ms = 1500;
  s.persistent = true;
  s.wake_command = "wake";
  s.can_shutdown = true;
  s.require_approval = ShellApproval::Remembered;
  // This is the largest value 32 unsigned bits can hold, so a signed 32-bit step on the way would
  // not preserve it.
  s.max_instances_per_owner = 4294967295u;
  s.over_cap = OverCap::Approve;
  s.capabilities["z"] = ShellCapability{{"-v"}, ShellApproval::Always, "cls"};
  s.capabilities["a"] = ShellCapability{{}, ShellApproval::None, std::nullopt};
  s.sensory.types = {"screen"};
  s.drive.types = {"usb", "disk"};
  s.tunnel = Tunnel{true, "usbip-urb"};
  // Inner tables are filled before they are moved into outer ones, and are not used afterwards.
  // The result is fast.shell.over_cap = "reject", a raw TOML string that differs from the Approve
  // set on the shell itself.
  TomlTable fast;
  TomlTable fast_shell;
  fast_shell.emplace("over_cap", TomlValue("reject"));
  fast.emplace("shell", TomlValue(std::move(fast_shell)));
  m.profiles.emplace("fast", TomlValue(std::move(fast)));
  TomlTable nested;
  nested.emplace("inner", TomlValue(TomlTable{{"file", TomlValue("deep.txt")}}));
  // Three shapes of value sit side by side: a table with a file key, a table one level deeper, and
  // a plain integer.
  m.strings.emplace("greeting", TomlValue(TomlTable{{"file", TomlValue("hello.txt")}}));
  m.strings.emplace("nested", TomlValue(std::move(nested)));
  m.strings.emplace("count", TomlValue(3));
  m.hints.push_back(Hint{{"error", "fail"}, "check the log", false});
  // The pattern holds a single backslash once C++ has read it, a character that needs escaping in
  // a basic TOML string.
  m.hints.push_back(Hint{{}, "^\\d+$", true});
  return m;
}

inline std::vector<Manifest> manifest_corpus() {
  std::vector<Manifest> out{smallest_manifest(), mock_shell_manifest(), full_manifest()};
  // This entry has no shell table, unlike the two before it.
  Manifest harness = smallest_manifest();
  harness.inject = Inject{};  // present with both lists empty
  harness.session.resume = SessionRole{"resume", std::nullopt, std::nullopt, false, {}, {}};
  harness.history = History{HistoryStrategy::Native, std::nullopt, std::nullopt, std::nullopt};
  harness.update = Update{UpdateAvenue::Delegated,
                          "upd",
                          std::nullopt,
                          std::nullopt,
                          std::nullopt,
                          std::nullopt,
                          false,
                          true,
                          std::nullopt};
  out.push_back(harness);
  return out;
}

}  // namespace qor::runtime::testing
