// The manifest writer: a Manifest back to a TOML value tree, leaving out exactly what the
// readers fill back in (absent optionals, empty lists and maps, and the defaulted shell keys), so
// that a profile overlay which names nothing changes nothing.

#include <cstdint>
#include <limits>

#include "qor/runtime/manifest.hpp"

namespace qor::runtime {

namespace {

// A key of record R, checked against R's key list when the writer is compiled.
template <class R>
consteval std::string_view key(std::string_view k) {
  // Reaching the `throw` is not allowed in a constant expression, so a misspelt key stops the
  // build instead of being written out.
  for (std::string_view known : R::KEYS) {
    if (known == k) return k;
  }
  throw "not a key of this record";
}

using Written = std::expected<TomlValue, std::string>;

// Not derived from std::exception: a handler for that type would let it pass, so `to_value` names
// it outright.
struct WriteFailure {
  std::string message;
};

// Builds one table; a failure (a number TOML cannot hold) is thrown inside this file only and
// turned into the writer's error at `to_value`.
class TableOut {
 public:
  // A plain string is written even when it is empty.
  void text(std::string_view k, const std::string& v) { put(k, TomlValue(v)); }
  void text(std::string_view k, const std::optional<std::string>& v) {
    // Tests presence, not content: an optional holding "" is still written.
    if (v) text(k, *v);
  }
  void flag(std::string_view k, bool v) { put(k, TomlValue(v)); }
  void flag(std::string_view k, const std::optional<bool>& v) {
    // An optional holding false is written as false; only an absent one is left out.
    if (v) flag(k, *v);
  }
  void number(std::string_view k, const std::optional<std::uint64_t>& v) {
    if (!v) return;
    // TomlValue holds integers as signed 64-bit, so 9223372036854775807 is the largest that fits;
    // one more throws instead of wrapping to a negative number.
    if (*v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw WriteFailure{"u64 value was too large"};
    }
    // The cast also picks the constructor: a std::uint64_t converts equally well to int,
    // std::int64_t, double or bool, and the call would be ambiguous.
    put(k, TomlValue(static_cast<std::int64_t>(*v)));
  }
  void number(std::string_view k, const std::optional<std::uint32_t>& v) {
    // No range check is needed, as the largest std::uint32_t, 4294967295, fits in std::int64_t.
    if (v) put(k, TomlValue(static_cast<std::int64_t>(*v)));
  }
  void texts(std::string_view k, const std::vector<std::string>& v) {
    // An empty list leaves no key behind, so in the tree it cannot be told from an absent one.
    if (v.empty()) return;
    TomlArray arr;
    arr.reserve(v.size());
    for (const std::string& s : v) arr.emplace_back(s);
    put(k, TomlValue(std::move(arr)));
  }
  template <Enumeration E>
  void name(std::string_view k, E v) {
    put(k, TomlValue(std::string(enum_name(v))));
  }
  template <Enumeration E>
  void name(std::string_view k, const std::optional<E>& v) {
    if (v) name(k, *v);
  }
  template <Enumeration E>
  void names(std::string_view k, const std::vector<E>& v) {
    if (v.empty()) return;
    TomlArray arr;
    for (E e : v) arr.emplace_back(std::string(enum_name(e)));
    put(k, TomlValue(std::move(arr)));
  }
  void value(std::string_view k, TomlValue v) { put(k, std::move(v)); }
  // For maps that already hold TOML values: they are copied as they stand, with no check of the
  // keys inside.
  void table(std::string_view k, const TomlTable& v) {
    if (!v.empty()) put(k, TomlValue(v));
  }

  // Moves the table out, so it has to be the last call on a TableOut.
  TomlValue done() { return TomlValue(std::move(table_)); }

 private:
  void put(std::string_view k, TomlValue v) {
    // A second write under the same key replaces the first.
    table_.insert_or_assign(std::string(k), std::move(v));
  }

  // A sorted map, so the order of the calls in the `write` functions has no effect on the tree.
  TomlTable table_;
};

TomlValue write(const Adapter& a) {
  using R = Adapter;
  TableOut t;
  t.text(key<R>("name"), a.name);
  // Written even when it equals `default_adapter_kind()`, unlike the approval and cap keys of the
  // shell.
  t.name(key<R>("kind"), a.kind);
  t.text(key<R>("version"), a.version);
  t.text(key<R>("min_qor_core_version"), a.min_qor_core_version);
  t.texts(key<R>("hostable_types"), a.hostable_types);
  t.text(key<R>("shortcut_basename"), a.shortcut_basename);
  t.texts(key<R>("host_binaries"), a.host_binaries);
  return t.done();
}

TomlValue write(const ShellCapability& c) {
  using R = ShellCapability;
  TableOut t;
  t.texts(key<R>("args"), c.args);
  // Left out at the default, so a capability with no other settings becomes an empty table;
  // `write_map` still emits that, and the capability's name survives.
  if (c.require_approval != default_require_approval()) {
    t.name(key<R>("require_approval"), c.require_approval);
  }
  t.text(key<R>("class_key"), c.class_key);
  return t.done();
}

TomlValue write(const Sensory& s) {
  // Gives an empty table when there are no types; the Shell writer drops a default Sensory before
  // it gets here.
  TableOut t;
  t.texts(key<Sensory>("types"), s.types);
  return t.done();
}

TomlValue write(const Drive& d) {
  TableOut t;
  t.texts(key<Drive>("types"), d.types);
  return t.done();
}

TomlValue write(const Tunnel& tn) {
  TableOut t;
  t.flag(key<Tunnel>("enable"), tn.enable);
  t.text(key<Tunnel>("protocol"), tn.protocol);
  return t.done();
}

// Declared ahead of `write_map`: argument-dependent lookup does not search an unnamed namespace,
// so the template finds only the overloads visible where it is defined.
TomlValue write(const Hook& h);
TomlValue write(const EnvVar& e);

// Keeps an entry for each name, also when its item writes as an empty table, since the name itself
// is content.
template <class T>
TomlValue write_map(const std::map<std::string, T>& m) {
  TomlTable out;
  for (const auto& [name, item] : m) out.emplace(name, write(item));
  return TomlValue(std::move(out));
}

TomlValue write(const Shell& s) {
  using R = Shell;
  TableOut t;
  t.text(key<R>("spawn"), s.spawn);
  t.flag(key<R>("ephemeral"), s.ephemeral);
  t.name(key<R>("broadcast"), s.broadcast);
  t.name(key<R>("command_receipt"), s.command_receipt);
  t.text(key<R>("pre_close"), s.pre_close);
  t.number(key<R>("close_timeout_ms"), s.close_timeout_ms);
  t.flag(key<R>("persistent"), s.persistent);
  t.text(key<R>("wake_command"), s.wake_command);
  t.flag(key<R>("can_shutdown"), s.can_shutdown);
  if (s.require_approval != default_require_approval()) {
    t.name(key<R>("require_approval"), s.require_approval);
  }
  t.number(key<R>("max_instances_per_owner"), s.max_instances_per_owner);
  // With Reject as the default, the key appears for Approve alone.
  if (s.over_cap != default_over_cap()) t.name(key<R>("over_cap"), s.over_cap);
  if (!s.capabilities.empty()) t.value(key<R>("capabilities"), write_map(s.capabilities));
  // Compared as whole records: one field off its default is enough to write the sub-table.
  if (s.sensory != default_sensory()) t.value(key<R>("sensory"), write(s.sensory));
  if (s.drive != default_drive()) t.value(key<R>("drive"), write(s.drive));
  if (s.tunnel != default_tunnel()) t.value(key<R>("tunnel"), write(s.tunnel));
  return t.done();
}

TomlValue write(const Hint& h) {
  using R = Hint;
  TableOut t;
  t.texts(key<R>("keywords"), h.keywords);
  t.text(key<R>("text"), h.text);
  t.flag(key<R>("regex"), h.regex);
  return t.done();
}

TomlValue write(const Hook& h) {
  using R = Hook;
  TableOut t;
  t.text(key<R>("fires"), h.fires);
  t.texts(key<R>("reads"), h.reads);
  t.flag(key<R>("can_inject"), h.can_inject);
  return t.done();
}

TomlValue write(const Digest& d) {
  using R = Digest;
  TableOut t;
  t.text(key<R>("extractor"), d.extractor);
  t.text(key<R>("source"), d.source);
  t.number(key<R>("window_turns"), d.window_turns);
  t.number(key<R>("arg_truncation"), d.arg_truncation);
  t.flag(key<R>("sprint_collapse"), d.sprint_collapse);
  return t.done();
}

TomlValue write(const EnvVar& e) {
  using R = EnvVar;
  TableOut t;
  t.name(key<R>("direction"), e.direction);
  t.text(key<R>("value"), e.value);
  t.text(key<R>("channel"), e.channel);
  return t.done();
}

TomlValue write(const Inject& i) {
  TableOut t;
  t.names(key<Inject>("activity"), i.activity);
  t.names(key<Inject>("idle"), i.idle);
  return t.done();
}

TomlValue write(const Update& u) {
  using R = Update;
  TableOut t;
  t.name(key<R>("avenue"), u.avenue);
  t.text(key<R>("command"), u.command);
  t.text(key<R>("repo"), u.repo);
  t.text(key<R>("path_regex"), u.path_regex);
  t.text(key<R>("asset"), u.asset);
  t.text(key<R>("signing_key"), u.signing_key);
  t.flag(key<R>("self_verifies"), u.self_verifies);
  t.flag(key<R>("version_check"), u.version_check);
  t.text(key<R>("uninstall"), u.uninstall);
  return t.done();
}

TomlValue write(const History& h) {
  using R = History;
  TableOut t;
  t.name(key<R>("strategy"), h.strategy);
  t.text(key<R>("fetcher"), h.fetcher);
  t.text(key<R>("locate_template"), h.locate_template);
  t.text(key<R>("normalize_command"), h.normalize_command);
  return t.done();
}

TomlValue write(const SessionRole& r) {
  using R = SessionRole;
  TableOut t;
  t.text(key<R>("command"), r.command);
  t.text(key<R>("cwd"), r.cwd);
  t.text(key<R>("recursion_guard_env"), r.recursion_guard_env);
  t.flag(key<R>("detach"), r.detach);
  t.texts(key<R>("env_remove"), r.env_remove);
  t.texts(key<R>("keys"), r.keys);
  return t.done();
}

TomlValue write(const Session& s) {
  using R = Session;
  TableOut t;
  t.text(key<R>("commune_dir"), s.commune_dir);
  t.text(key<R>("signoff_dir"), s.signoff_dir);
  // The seven roles share one record type and differ by key alone. An absent role adds nothing,
  // while a present one gives a table.
  auto role = [&](std::string_view k, const std::optional<SessionRole>& r) {
    if (r) t.value(k, write(*r));
  };
  role(key<R>("self"), s.self);
  role(key<R>("resume"), s.resume);
  role(key<R>("psyche_init"), s.psyche_init);
  role(key<R>("psyche_resume"), s.psyche_resume);
  role(key<R>("echo_commune"), s.echo_commune);
  role(key<R>("signoff"), s.signoff);
  role(key<R>("notif"), s.notif);
  return t.done();
}

TomlValue write(const Identity& i) {
  TableOut t;
  t.name(key<Identity>("session_id_source"), i.session_id_source);
  t.text(key<Identity>("parent_ancestor_name"), i.parent_ancestor_name);
  return t.done();
}

TomlValue write(const IdleTranslationBinary& b) {
  TableOut t;
  t.text(key<IdleTranslationBinary>("path"), b.path);
  return t.done();
}

}  // namespace

std::expected<TomlValue, std::string> Manifest::to_value() const {
  using R = Manifest;
  // `number` may throw from inside a nested `write`; catching here gives up the whole tree, so the
  // caller never receives a partly written one.
  try {
    TableOut t;
    // Tests presence only: a present section whose lists are empty and whose optionals are unset
    // still becomes an empty table.
    auto optional = [&](std::string_view k, const auto& v) {
      if (v) t.value(k, write(*v));
    };
    // `adapter` is written in every case; each other section depends on being present or not
    // empty.
    t.value(key<R>("adapter"), write(adapter));
    if (!hooks.empty()) t.value(key<R>("hooks"), write_map(hooks));
    if (!session.empty()) t.value(key<R>("session"), write(session));
    if (!env.empty()) t.value(key<R>("env"), write_map(env));
    optional(key<R>("history"), history);
    optional(key<R>("digest"), digest);
    optional(key<R>("inject"), inject);
    optional(key<R>("message-idle-translation-binary"), idle_translation_binary);
    optional(key<R>("identity"), identity);
    optional(key<R>("update"), update);
    optional(key<R>("shell"), shell);
    // The profiles go into the tree as well, so `apply_overlay` hands them on to the merged
    // manifest.
    t.table(key<R>("profiles"), profiles);
    t.table(key<R>("strings"), strings);
    // An array keeps the order of the hints, unlike the tables, whose keys are sorted.
    if (!hints.empty()) {
      TomlArray arr;
      arr.reserve(hints.size());
      for (const Hint& h : hints) arr.push_back(write(h));
      t.value(key<R>("hints"), TomlValue(std::move(arr)));
    }
    return t.done();
  } catch (const WriteFailure& f) {
    // Only WriteFailure becomes an error value; anything else, such as std::bad_alloc, passes
    // through.
    return std::unexpected(f.message);
  }
}

}  // namespace qor::runtime
