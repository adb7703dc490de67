// The daemon's pairing side: the meet service's cycle and endpoints, the responder that admits a
// joiner, the joiner behind "pair-join", and the saves of both under the home's pairing lock.

#include "qor/daemon/pairing/pairhost.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>

#include <fmt/format.h>

#include <asio.hpp>

#include "qor/daemon/net/registryhost.hpp"
#include "qor/daemon/pairing/seedproofx.hpp"
#include "qor/daemon/start/machineid.hpp"
#include "qor/net/pairing/ntp_async.hpp"
#include "qor/net/pairing/totp.hpp"
#include "qor/platform/diag.hpp"
#include "qor/platform/file_lock.hpp"
#include "qor/platform/runtime_dir.hpp"
#include "qor/proto/identity.hpp"
#include "qor/proto/json.hpp"
#include "qor/store/attachment.hpp"
#include "qor/store/peeraddrs.hpp"
#include "qor/store/perch.hpp"

#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 inlines Asio's coroutine frame allocation and release into long coroutines and then
// wrongly sees aligned_alloc paired with the frame's sized delete (which calls free).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qor::daemon {

namespace pairing = net::pairing;
using net::PairJoinError;
using net::PairJoinOutcome;

struct PairHost::State {
  PairHostConfig cfg;
  std::optional<std::string> name;
  std::optional<std::string> id;
  std::atomic<bool> stopped{false};
  mutable std::mutex mu;
  std::condition_variable idle;            // signalled whenever `live` drops
  std::vector<net::EndpointHandle> meets;  // alive meet endpoints
  // Pairing work still alive: task frames (meet service, meet tasks, joins, responders) and
  // hand-off threads. Counted from spawn to the frame's or thread's end.
  std::size_t live = 0;
  std::uint64_t next_task = 0;
  std::map<std::uint64_t, std::shared_ptr<net::CancelHandle>> tasks;
  net::Runtime* runtime = nullptr;  // set while the meet service may run on it
};

namespace {

// "MARKER: details", or with `glued` "MARKER:details".
void line(std::string_view marker, std::string_view details, bool glued = false) {
  // The diag layer escapes control characters, so peer text cannot split or forge a line.
  if (glued) {
    platform::diag_line(std::string(marker) + ":", details);
  } else {
    platform::diag(marker, details);
  }
}

pairing::CeremonyClock& clock_of(const PairHost::State& s) {
  return s.cfg.clock ? *s.cfg.clock : pairing::process_ceremony_clock();
}

// One unit of live pairing work: counted while it exists, so stopping can wait for the last
// frame or thread to go. Created before the work is spawned and held by it.
struct LiveToken {
  explicit LiveToken(std::shared_ptr<PairHost::State> s) : st(std::move(s)) {
    std::lock_guard lk(st->mu);
    ++st->live;
  }
  ~LiveToken() {
    {
      std::lock_guard lk(st->mu);
      --st->live;
    }
    st->idle.notify_all();
  }
  LiveToken(const LiveToken&) = delete;
  LiveToken& operator=(const LiveToken&) = delete;
  std::shared_ptr<PairHost::State> st;
};
using Token = std::shared_ptr<LiveToken>;

Token token_of(const std::shared_ptr<PairHost::State>& st) {
  return std::make_shared<LiveToken>(st);
}

// Runs `fn` on the runtime's blocking pool while the coroutine waits, so file work never holds
// a worker; the work counts as live until it has run to its end, even when the wait is cut.
template <class T>
asio::awaitable<T> off_worker(std::shared_ptr<PairHost::State> st, const std::function<T()>& fn) {
  // Taken by reference: a temporary passed by value to a coroutine is destroyed twice by GCC 12.
  auto op = net::run_blocking([fn, token = token_of(st)]() -> T { return fn(); });
  co_return co_await std::move(op);
}

// Where a tracked task leaves its result.
template <class T>
struct TrackedSlot {
  explicit TrackedSlot(asio::any_io_executor ex) : done(std::move(ex)) {}
  net::Notify done;
  std::mutex mu;
  std::optional<T> out;
  bool finished = false;
};

template <class T>
asio::awaitable<void> tracked_body([[maybe_unused]] Token token,
                                   std::shared_ptr<TrackedSlot<T>> slot, asio::awaitable<T> body) {
  struct Finish {
    std::shared_ptr<TrackedSlot<T>> slot;
    ~Finish() {
      {
        std::lock_guard lk(slot->mu);
        slot->finished = true;
      }
      slot->done.notify_one();
    }
  } finish{slot};
  try {
    T value = co_await std::move(body);
    std::lock_guard lk(slot->mu);
    slot->out.emplace(std::move(value));
  } catch (...) {
    // Stopped or failed: the waiter sees no result.
  }
}

// A bounded wait of the pairing tasks. The runtime's time-out also comes back empty when the
// task itself is cancelled; a stop must unwind the task there, never pass for the bound's end
// (a join stopped while dialling would report "no answer", a responder a ceremony time-out).
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, std::chrono::nanoseconds bound) {
  auto r = co_await net::with_timeout(std::move(op), bound);
  if (!r) co_await net::unwind_if_cancelled();
  co_return r;
}

// Runs `body` as a task of its own that stopping the pairing host cancels; empty when it was
// cancelled (or threw). The body is cancelled too when the waiting task goes away.
template <class T>
asio::awaitable<std::optional<T>> run_tracked(std::shared_ptr<PairHost::State> st,
                                              asio::awaitable<T> body) {
  auto ex = co_await asio::this_coro::executor;
  auto slot = std::make_shared<TrackedSlot<T>>(ex);
  if (st->stopped.load()) co_return std::nullopt;
  Token token = token_of(st);
  auto handle = net::spawn_cancellable(ex, tracked_body<T>(token, slot, std::move(body)));
  token.reset();
  std::uint64_t id = 0;
  {
    std::lock_guard lk(st->mu);
    id = st->next_task++;
    st->tasks[id] = handle;
  }
  if (st->stopped.load()) handle->cancel();
  struct Forget {
    std::shared_ptr<PairHost::State> st;
    std::uint64_t id;
    std::shared_ptr<net::CancelHandle> handle;
    std::shared_ptr<TrackedSlot<T>> slot;
    ~Forget() {
      {
        std::lock_guard lk(st->mu);
        st->tasks.erase(id);
      }
      bool finished = false;
      {
        std::lock_guard lk(slot->mu);
        finished = slot->finished;
      }
      if (!finished) handle->cancel();
    }
  } forget{st, id, handle, slot};
  for (;;) {
    {
      std::lock_guard lk(slot->mu);
      if (slot->finished) break;
    }
    if (!co_await slot->done.wait()) break;
  }
  std::lock_guard lk(slot->mu);
  co_return std::move(slot->out);
}

// The home's one lock over its record files, held for one reload-change-save.
template <class T>
T with_home_lock(const net::HostPaths& paths, const std::function<T()>& fn) {
  std::error_code ec;
  std::filesystem::create_directories(paths.identity_dir, ec);
  auto lock = platform::FileLock::lock_exclusive(paths.identity_dir / "pairing.lock");
  (void)lock;  // without a lock file the change still goes ahead, as a lone writer
  return fn();
}

std::filesystem::path subnet_path(const net::HostPaths& p) {
  return p.identity_dir / "subnet.json";
}
std::filesystem::path roster_path(const net::HostPaths& p) {
  return p.identity_dir / "roster.json";
}
std::filesystem::path peers_path(const net::HostPaths& p) {
  return p.identity_dir / "peer-addrs.json";
}
std::filesystem::path attach_path(const net::HostPaths& p) {
  return p.identity_dir / "attachment.json";
}
std::uint64_t lease_epoch(const net::HostPaths& p) {
  return store::EpochFile::load_from(p.identity_dir / "epoch").value;
}

void remember_peer(const net::HostPaths& paths, const std::string& peer_hex,
                   const std::optional<json::Value>& addr) {
  if (!addr) return;
  if (auto r = store::remember_peer_addr(peers_path(paths), peer_hex, *addr); !r)
    line("PEER_ADDR_SEED_FAIL", fmt::format("{}: {}", peer_hex, r.error().message()), true);
}

struct Loaded {
  store::SubnetStore subnets;
  store::RosterStore roster;
};

asio::awaitable<void> meet_task([[maybe_unused]] Token token, std::shared_ptr<PairHost::State> st,
                                std::shared_ptr<pairing::MeetBindSettings> settings,
                                std::string subnet, std::uint64_t step, net::EndpointAddr own) {
  auto bound = co_await pairing::bind_meet_endpoint(*settings, subnet, step);
  if (!bound) {
    line("PAIR_MEET_BIND_FAIL", fmt::format("{}: {}", subnet, bound.error().message()), true);
    co_return;
  }
  net::EndpointHandle meet = *bound;
  {
    std::lock_guard lk(st->mu);
    if (st->stopped) {
      meet->close();
      co_return;
    }
    st->meets.push_back(meet);
  }
  struct Unregister {
    std::shared_ptr<PairHost::State> st;
    net::EndpointHandle meet;
    ~Unregister() {
      meet->close();
      std::lock_guard lk(st->mu);
      std::erase(st->meets, meet);
    }
  } unregister{st, meet};
  const auto addr = meet->local_addr();
  std::string addrs;
  for (const auto& a : addr.addrs) addrs += (addrs.empty() ? "" : ", ") + a.text;
  line("PAIR_MEET_UP",
       fmt::format("{} step={} id={} addr=EndpointAddr {{ id: {}, addrs: [{}] }}", subnet, step,
                   meet->id_hex(), meet->id_hex(), addrs),
       true);
  for (;;) {
    auto r = co_await pairing::serve_meet_probe(meet, own, st->cfg.probe_timeout);
    if (r) {
      line("PAIR_MEET_ANSWERED", fmt::format("{} step={}", subnet, step), true);
      continue;
    }
    if (r.error().detail() == pairing::MEET_CLOSED_TEXT) co_return;
    line("PAIR_MEET_SERVE_ERR", fmt::format("{}: {}", subnet, r.error().message()), true);
    co_await net::sleep_for(st->cfg.meet_serve_pause);
  }
}

asio::awaitable<void> meet_service([[maybe_unused]] Token token,
                                   std::shared_ptr<PairHost::State> st, net::EndpointHandle ep,
                                   std::shared_ptr<pairing::MeetBindSettings> settings,
                                   std::shared_ptr<net::HostPaths> paths) {
  auto ex = co_await asio::this_coro::executor;
  std::unique_ptr<net::TaskSet<int>> previous;
  while (!st->stopped) {
    const std::uint64_t now = co_await pairing::ceremony_now_async(clock_of(*st));
    const std::uint64_t step = pairing::totp_step(now);
    // A named function: GCC 12 destroys a temporary in a co_await expression twice.
    const std::function<std::vector<std::string>()> work1 = [paths] {
      return meet_subnet_names(paths->identity_dir);
    };
    auto names = co_await off_worker<std::vector<std::string>>(st, work1);
    auto current = std::make_unique<net::TaskSet<int>>(ex);
    for (const auto& name : names) {
      auto own = ep->local_addr();
      Token task_token = token_of(st);
      current->spawn([](Token token, std::shared_ptr<PairHost::State> st,
                        std::shared_ptr<pairing::MeetBindSettings> settings, std::string subnet,
                        std::uint64_t step, net::EndpointAddr own) -> asio::awaitable<int> {
        co_await meet_task(token, st, settings, subnet, step, own);
        co_return 0;
      }(task_token, st, settings, name, step, own));
    }
    const std::uint64_t now2 = co_await pairing::ceremony_now_async(clock_of(*st));
    co_await net::sleep_for(meet_cycle_wait(now2));
    previous = std::move(current);  // dropping the older cycle aborts its meet tasks
  }
}

bool is_busy_close(const net::CloseInfo& info) {
  return info.cause == net::CloseInfo::Cause::PeerApplication && info.code == BUSY_CLOSE_CODE;
}

}  // namespace

net::PairJoinError pair_join_error_from(const pairing::PairingError& e) {
  using K = pairing::PairingError::Kind;
  switch (e.kind) {
    case K::Io:
    case K::Protocol:
      return {PairJoinError::Other{e.detail}};
    case K::Refused:
      return {PairJoinError::Refused{e.refusal}};
    case K::StepOutsideWindow:
      return {PairJoinError::ClockSkew{}};
    case K::UnknownSubnet:
      return {PairJoinError::UnknownSubnet{e.detail}};
    case K::Spake:
      return {PairJoinError::WrongCode{}};
  }
  return {PairJoinError::Other{e.message()}};
}

bool is_code_text(std::string_view code) {
  return code.size() == 6 &&
         std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string no_member_record_text(const std::filesystem::path& record_dir) {
  return fmt::format("no member's endpoint record in {}; give responder_addr", record_dir.string());
}

void upsert_self_entries(store::RosterStore& roster, const store::SubnetStore& subnets,
                         std::string_view own_hex, const std::optional<std::string>& name,
                         const std::optional<std::string>& id, std::uint64_t now,
                         std::uint64_t lease) {
  const std::string seen = std::to_string(now);
  for (const auto& r : subnets.subnets)
    roster.put_member(r.name, std::string(own_hex), name.value_or(""), id.value_or(""),
                      std::nullopt, seen, lease);
}

void merge_responder_entry(store::RosterStore& roster, std::string_view subnet,
                           std::string_view responder_hex,
                           const std::optional<json::Value>& address, std::uint64_t now) {
  if (!address) return;
  for (auto& m : roster.members) {
    if (m.subnet == subnet && m.pubkey_hex == responder_hex) {
      m.address = address;
      return;
    }
  }
  roster.upsert(store::RosterEntry{std::string(responder_hex), std::string(subnet), "", "", address,
                                   std::to_string(now), 0});
}

void record_joiner(store::RosterStore& roster, std::string_view subnet, std::string_view joiner_hex,
                   const std::optional<pairing::Intro>& intro,
                   const std::optional<json::Value>& address, std::uint64_t now) {
  roster.upsert(store::RosterEntry{std::string(joiner_hex), std::string(subnet),
                                   intro ? intro->label : "", intro ? intro->machine_id : "",
                                   address, std::to_string(now), 0});
}

std::optional<json::Value> remote_addr_json(const net::Connection& conn) {
  auto addr = net::remote_endpoint_addr(conn);
  if (addr.addrs.empty()) return std::nullopt;
  try {
    return json::Value(net::endpoint_addr_to_json(addr));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::chrono::seconds meet_cycle_wait(std::uint64_t now) {
  const std::uint64_t next = (pairing::totp_step(now) + 1) * 30;
  const std::uint64_t wait = next > now ? next - now : 0;
  return std::chrono::seconds(std::max<std::uint64_t>(wait, 1));
}

std::vector<std::string> meet_subnet_names(const std::filesystem::path& identity_dir) {
  auto attach = store::AttachmentStore::load_from(identity_dir / "attachment.json");
  std::vector<std::string> out;
  for (const auto& r : store::SubnetStore::load_from(identity_dir / "subnet.json").subnets)
    if (!attach.is_detached(r.name)) out.push_back(r.name);
  return out;
}

pairing::MeetBindSettings meet_bind_settings(
    net::RelaySetting relay, bool disable_discovery, std::uint16_t port_mode, std::uint16_t port,
    std::shared_ptr<const net::TransportConfig> transport) {
  pairing::MeetBindSettings out;
  out.relay = std::move(relay);
  out.disable_discovery = disable_discovery;
  // Meet endpoints never compete for the host's fixed port (every mode from 2 up is one).
  const bool fixed = port_mode >= 2;
  out.port_mode = fixed ? 0 : port_mode;
  out.port = fixed ? 0 : port;
  out.transport = std::move(transport);
  return out;
}

namespace {
template <class Store>
Store read_or_throw(const std::filesystem::path& file) {
  auto read = Store::read_from(file);
  if (!read) {
    // The peer learns the cause, never where our home lies.
    const std::string cause = platform::IoError::from_errno(read.error().os_code).message();
    throw net::SeedLookupError(read.error().os_code != 0 ? cause : "seed file unreadable",
                               fmt::format("{}: {}", file.string(), read.error().message()));
  }
  return std::move(*read);
}
}  // namespace

std::vector<net::SubnetSeed> HomeSeedSource::subnet_seeds() {
  // A file that is there but cannot be read (no descriptor left, say) is no answer: taken for an
  // empty store it would refuse every member as a stranger.
  auto subnets = read_or_throw<store::SubnetStore>(dir_ / "subnet.json");
  read_or_throw<store::AttachmentStore>(dir_ / "attachment.json").retain_attached(subnets.subnets);
  std::vector<net::SubnetSeed> out;
  for (const auto& r : subnets.subnets)
    if (auto seed = r.seed_bytes())
      out.push_back({r.name, net::Bytes(seed->begin(), seed->end()), r.epoch, std::nullopt});
  return out;
}

std::shared_ptr<PairHost> PairHost::create(PairHostConfig config) {
  auto st = std::make_shared<State>();
  st->name = config.machine_name ? *config.machine_name : store::machine_name();
  st->id = config.machine_id ? *config.machine_id : machine_id();
  st->cfg = std::move(config);
  return std::shared_ptr<PairHost>(new PairHost(std::move(st)));
}

PairHost::~PairHost() {
  stop();
}

void PairHost::stop() {
  auto& st = *state_;
  std::vector<net::EndpointHandle> meets;
  std::vector<std::shared_ptr<net::CancelHandle>> tasks;
  bool on_worker = false;
  {
    std::lock_guard lk(st.mu);
    st.stopped = true;
    meets = st.meets;
    // Taken out: a second stop (the destructor after the host's drop) must not reach into a
    // runtime that is gone.
    for (auto& [id, h] : st.tasks) tasks.push_back(h);
    st.tasks.clear();
    on_worker = st.runtime != nullptr && st.runtime->on_worker();
  }
  for (auto& t : tasks) t->cancel();
  for (auto& m : meets) m->close();
  // The frames unwind on the runtime's workers: a worker cannot wait for them.
  if (!on_worker) {
    std::unique_lock lk(st.mu);
    st.idle.wait_for(lk, st.cfg.stop_wait, [&] { return st.live == 0; });
  }
  std::lock_guard lk(st.mu);
  st.runtime = nullptr;
}

void PairHost::shutdown() {
  stop();
}

std::size_t PairHost::running_tasks() const {
  std::lock_guard lk(state_->mu);
  return state_->tasks.size();
}

std::size_t PairHost::live_work() const {
  std::lock_guard lk(state_->mu);
  return state_->live;
}

std::size_t PairHost::meet_endpoint_count() const {
  std::lock_guard lk(state_->mu);
  return state_->meets.size();
}

void PairHost::spawn_meet(net::Runtime& rt, net::EndpointHandle ep, const net::PairingContext& ctx,
                          net::RelaySetting relay, bool disable_discovery, std::uint16_t port_mode,
                          std::uint16_t port) {
  auto settings = std::make_shared<pairing::MeetBindSettings>(meet_bind_settings(
      std::move(relay), disable_discovery, port_mode, port, state_->cfg.meet_transport));
  auto paths = std::make_shared<net::HostPaths>(ctx.paths);
  auto& st = *state_;
  if (st.stopped.load()) return;
  Token token = token_of(state_);
  auto service = meet_service(token, state_, std::move(ep), std::move(settings), std::move(paths));
  token.reset();
  auto handle = net::spawn_cancellable(rt.executor(), std::move(service));
  std::lock_guard lk(st.mu);
  st.runtime = &rt;
  st.tasks[st.next_task++] = std::move(handle);
  if (st.stopped.load()) st.tasks.rbegin()->second->cancel();
}

namespace {

asio::awaitable<int> respond_once(std::shared_ptr<PairHost::State> st, net::ConnectionPtr conn,
                                  net::PairingContext ctx) {
  if (!ctx.guard) {
    conn->close(0, "pairing unavailable");
    co_return 0;
  }
  auto held = ctx.guard->mutex.try_lock();
  if (!held) {
    conn->close(BUSY_CLOSE_CODE, BUSY_CLOSE_REASON);
    co_return 0;
  }
  auto own = identity::verifying_key_from_bytes(std::span<const std::uint8_t, 32>(ctx.own_key));
  if (!own) co_return 0;
  const std::string own_hex = identity::public_key_hex(*own);
  const net::HostPaths paths = ctx.paths;
  const std::uint64_t now = co_await pairing::ceremony_now_async(clock_of(*st));
  // A snapshot for the ceremony to export; the joiner is recorded in a roster reloaded later.
  // A named function: GCC 12 destroys a temporary in a co_await expression twice.
  const std::function<Loaded()> work2 = [paths, own_hex, st, now] {
    Loaded l{store::SubnetStore::load_from(subnet_path(paths)),
             store::RosterStore::load_from(roster_path(paths))};
    store::AttachmentStore::load_from(attach_path(paths)).retain_attached(l.subnets.subnets);
    upsert_self_entries(l.roster, l.subnets, own_hex, st->name, st->id, now, lease_epoch(paths));
    return l;
  };
  Loaded loaded = co_await off_worker<Loaded>(st, work2);
  auto result = co_await within(
      pairing::respond_pairing(*conn, *own, loaded.subnets, loaded.roster, ctx.guard->table, now),
      st->cfg.ceremony_timeout);
  if (!result) {
    line("PAIRING_TIMEOUT",
         fmt::format(
             "ceremony exceeded {}s",
             std::chrono::duration_cast<std::chrono::seconds>(st->cfg.ceremony_timeout).count()));
  } else if (!*result) {
    line("PAIRING_ATTEMPT_FAIL", result->error().message());
  } else {
    const pairing::PairedJoiner joiner = **result;
    // The joiner's first dial as a member finds a place kept for it.
    conn->hand_return_token();
    if (joiner.members_cut + joiner.tombstones_cut > 0)
      line("PAIRING_ROSTER_CUT",
           fmt::format("subnet '{}': {} members and {} tombstones left out to fit one frame",
                       joiner.subnet, joiner.members_cut, joiner.tombstones_cut));
    const auto addr = remote_addr_json(*conn);
    const std::uint64_t seen = co_await pairing::ceremony_now_async(clock_of(*st));
    // A named function: GCC 12 destroys a temporary in a co_await expression twice.
    const std::function<bool()> work3 = [paths, joiner, addr, seen, st, own_hex, now,
                                         subnets = std::move(loaded.subnets)] {
      return with_home_lock<bool>(paths, [&] {
        remember_peer(paths, joiner.joiner_hex, addr);
        auto roster = store::RosterStore::load_from(roster_path(paths));
        // This node's own entries, as the joiner was sent them: the roster on disk holds them
        // too, so the member knows itself in every subnet it answers for.
        upsert_self_entries(roster, subnets, own_hex, st->name, st->id, now, lease_epoch(paths));
        // A machine that came back under a new key: its old instances leave the registry and
        // their keys are tombstoned in this roster.
        if (joiner.intro)
          evict_rekeyed_machine(roster, joiner.subnet, joiner.joiner_hex,
                                MachineIntro{joiner.intro->label, joiner.intro->machine_id},
                                paths.registry_dir());
        roster.lift_tombstone(joiner.subnet, joiner.joiner_hex);
        record_joiner(roster, joiner.subnet, joiner.joiner_hex, joiner.intro, addr, seen);
        if (auto saved = roster.save_to(roster_path(paths)); !saved) {
          line("PAIRING_ROSTER_SAVE_FAIL", saved.error().message());
          return false;
        }
        line("PAIRED",
             fmt::format("joiner {} recorded in subnet '{}'", joiner.joiner_hex, joiner.subnet));
        return true;
      });
    };
    co_await off_worker<bool>(st, work3);
  }
  held.reset();
  (void)co_await within(conn->closed(), st->cfg.close_wait);
  co_return 0;
}

// How a join without a responder's address looks for a member: the probes' bounds, this node's
// id, and its own meet endpoints' addresses, which are never a member.
pairing::ProbeOptions join_probe(const std::shared_ptr<PairHost::State>& st,
                                 const net::EndpointHandle& ep) {
  pairing::ProbeOptions probe;
  probe.timeout = st->cfg.probe_timeout;
  probe.connect_timeout = st->cfg.connect_timeout;
  probe.own_id = ep->id();
  probe.is_own_addr = [st](const net::TransportAddr& a) {
    std::lock_guard lk(st->mu);
    for (const auto& m : st->meets)
      for (const auto& mine : m->local_addr().addrs)
        if (mine == a) return true;
    return false;
  };
  return probe;
}

// A pairing connection to the member at `responder`, within the connect bound.
asio::awaitable<std::expected<net::ConnectionPtr, PairJoinError>> dial_responder(
    std::shared_ptr<PairHost::State> st, net::EndpointHandle ep, net::EndpointAddr responder) {
  auto dialing = net::connect_alpn(ep, responder, net::ALPN_PAIR);
  auto c = co_await within(std::move(dialing), st->cfg.connect_timeout);
  if (!c)
    co_return std::unexpected(PairJoinError{PairJoinError::NoSeedHolder{fmt::format(
        "connect failed: no answer within {}", net::format_duration(st->cfg.connect_timeout))}});
  if (!*c) {
    // A member busy with another ceremony may turn us away while the handshake still runs.
    if (c->error().peer_close_code() == BUSY_CLOSE_CODE)
      co_return std::unexpected(
          PairJoinError{PairJoinError::Refused{pairing::PairingRefusal::busy()}});
    co_return std::unexpected(PairJoinError{PairJoinError::NoSeedHolder{c->error().message()}});
  }
  co_return **c;
}

// Whether a rendezvous found no record of any meet endpoint of the window: no daemon of this user
// whose records this runtime directory holds serves the subnet.
bool found_no_record(const pairing::MeetError& e) {
  const auto& ep = e.endpoint_error();
  return ep && ep->inner().kind == platform::IoKind::NotFound;
}

// A pairing connection to a member of `subnet` found by the rendezvous probes of the current
// code step, probing again every probe interval until the probe deadline. No probe and no
// connect runs past the deadline (a connect found just before it keeps a short bound of its
// own), so the join answers within its bound also when records name members that never answer.
asio::awaitable<std::expected<net::ConnectionPtr, PairJoinError>> probe_for_member(
    std::shared_ptr<PairHost::State> st, net::EndpointHandle ep, std::string subnet,
    pairing::ProbeOptions probe) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + st->cfg.probe_deadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
        deadline - std::chrono::steady_clock::now());
    probe.timeout = std::clamp<std::chrono::nanoseconds>(left, 1ms, st->cfg.probe_timeout);
    probe.connect_timeout = std::clamp<std::chrono::nanoseconds>(
        left, std::min<std::chrono::nanoseconds>(1s, st->cfg.connect_timeout),
        st->cfg.connect_timeout);
    const std::uint64_t now = co_await pairing::ceremony_now_async(clock_of(*st));
    auto c = co_await pairing::rendezvous_probe(ep, subnet, pairing::totp_step(now), probe);
    if (c) co_return *c;
    if (const auto& e = c.error().endpoint_error(); e && e->peer_close_code() == BUSY_CLOSE_CODE)
      co_return std::unexpected(
          PairJoinError{PairJoinError::Refused{pairing::PairingRefusal::busy()}});
    if (std::chrono::steady_clock::now() + st->cfg.probe_interval >= deadline) {
      if (found_no_record(c.error()))
        co_return std::unexpected(PairJoinError{PairJoinError::NoSeedHolder{
            no_member_record_text(platform::runtime_dir_path() / "quic-endpoints")}});
      co_return std::unexpected(PairJoinError{PairJoinError::NoSeedHolder{c.error().message()}});
    }
    co_await net::sleep_for(st->cfg.probe_interval);
  }
}

// One join's ceremony, from the dial to the seed it received.
struct JoinCeremony {
  std::shared_ptr<PairHost::State> st;
  net::EndpointHandle ep;
  identity::VerifyingKey own;
  std::string subnet;
  std::string code;
  std::optional<net::EndpointAddr> responder;
  std::optional<pairing::Intro> intro;
  pairing::ProbeOptions probe;
  // The stores as they were when the join began; each attempt works on a copy of its own.
  Loaded scratch;
  std::string timeout_text;

  asio::awaitable<std::expected<net::ConnectionPtr, PairJoinError>> dial() {
    if (responder) co_return co_await dial_responder(st, ep, *responder);
    co_return co_await probe_for_member(st, ep, subnet, probe);
  }

  // The ceremony on `conn` at `offset` code steps back; absent when it overran its bound.
  asio::awaitable<std::optional<pairing::PairingResult<pairing::ReceivedSeed>>> attempt(
      net::ConnectionPtr conn, std::uint64_t offset) {
    Loaded work = scratch;
    const std::uint64_t now = co_await pairing::ceremony_now_async(clock_of(*st));
    co_return co_await within(pairing::initiate_pairing(*conn, own, subnet, code, work.subnets,
                                                        work.roster, now, offset, intro),
                              st->cfg.ceremony_timeout);
  }

  // A member that turned us away as busy closes with its busy code, whatever the ceremony saw.
  static asio::awaitable<PairJoinError> busy_or(net::ConnectionPtr conn,
                                                const pairing::PairingError& e) {
    if (e.kind == pairing::PairingError::Kind::Io ||
        e.kind == pairing::PairingError::Kind::Protocol) {
      auto info = co_await within(conn->closed(), std::chrono::milliseconds(500));
      if (info && is_busy_close(*info))
        co_return PairJoinError{PairJoinError::Refused{pairing::PairingRefusal::busy()}};
    }
    co_return pair_join_error_from(e);
  }

  // A refusal by the member stands for itself; any other failure of the retry leaves the first
  // attempt's answer.
  static PairJoinError refusal_or(const PairJoinError& retry, const PairJoinError& kept) {
    if (std::holds_alternative<PairJoinError::Refused>(retry.value)) return retry;
    return kept;
  }

  // The seed and the connection it came on. A code that failed its check may have just rotated:
  // then one more ceremony, on a fresh connection, against the previous step.
  asio::awaitable<
      std::expected<std::pair<net::ConnectionPtr, pairing::ReceivedSeed>, PairJoinError>>
  receive_seed() {
    auto conn = co_await dial();
    if (!conn) co_return std::unexpected(conn.error());
    net::ConnectionPtr used = *conn;
    auto first = co_await attempt(used, 0);
    if (!first) co_return std::unexpected(PairJoinError{PairJoinError::Other{timeout_text}});
    if (*first) co_return std::pair{used, std::move(**first)};
    if (first->error().kind != pairing::PairingError::Kind::Spake)
      co_return std::unexpected(co_await busy_or(used, first->error()));
    const PairJoinError kept = pair_join_error_from(first->error());
    used->close(0, "retrying");
    used.reset();
    co_await net::sleep_for(st->cfg.rotation_retry_delay);
    auto conn2 = co_await dial();
    if (!conn2) co_return std::unexpected(refusal_or(conn2.error(), kept));
    used = *conn2;
    auto second = co_await attempt(used, 1);
    if (!second) co_return std::unexpected(kept);
    // The member may have turned the retry away (its lock after the first try, or another
    // ceremony): that is the answer then, with the member's own seconds; whether the code was
    // the previous step's is unknown.
    if (!*second)
      co_return std::unexpected(refusal_or(co_await busy_or(used, second->error()), kept));
    platform::diag_line("(code had just rotated \u2014 accepted against the previous step)", "");
    co_return std::pair{used, std::move(**second)};
  }
};

// What a join that received the seed keeps in this home: the seed in the subnet store, the
// responder as a peer and a roster entry, this node's own entries; under the home's lock.
struct JoinRecord {
  net::HostPaths paths;
  std::string subnet;
  std::string own_hex;
  std::string responder_hex;
  std::optional<json::Value> addr;
  std::uint64_t now;
  pairing::PairFrame::Seed seed;
};

PairJoinOutcome record_join(const PairHost::State& st, const JoinRecord& r) {
  const net::HostPaths& paths = r.paths;
  return with_home_lock<PairJoinOutcome>(paths, [&]() -> PairJoinOutcome {
    auto subnets = store::SubnetStore::load_from(subnet_path(paths));
    auto roster = store::RosterStore::load_from(roster_path(paths));
    auto applied = pairing::apply_received_seed(subnets, roster, r.subnet, r.seed);
    if (!applied)
      return std::unexpected(PairJoinError{PairJoinError::Other{applied.error().detail}});
    if (applied->change == pairing::SeedChange::Replaced)
      line("PAIR_SEED_REPLACED", fmt::format("subnet '{}' took the member's seed (epoch {} -> {})",
                                             r.subnet, applied->old_epoch, applied->seed.epoch));
    // The member lifted any tombstone of ours when it admitted us; the roster it sent was
    // taken before that.
    roster.lift_tombstone(r.subnet, r.own_hex);
    remember_peer(paths, r.responder_hex, r.addr);
    merge_responder_entry(roster, r.subnet, r.responder_hex, r.addr, r.now);
    if (auto s = subnets.save_to(subnet_path(paths)); !s)
      return std::unexpected(
          PairJoinError{PairJoinError::Other{"seed save: " + s.error().message()}});
    upsert_self_entries(roster, subnets, r.own_hex, st.name, st.id, r.now, lease_epoch(paths));
    if (auto s = roster.save_to(roster_path(paths)); !s)
      return std::unexpected(
          PairJoinError{PairJoinError::Other{"roster save: " + s.error().message()}});
    return fmt::format("joined subnet '{}'", r.subnet);
  });
}

asio::awaitable<PairJoinOutcome> join_once(std::shared_ptr<PairHost::State> st,
                                           net::EndpointHandle ep, net::PairingContext ctx,
                                           std::string subnet, std::string code,
                                           std::optional<net::EndpointAddr> responder) {
  const net::HostPaths paths = ctx.paths;
  if (subnet.empty())
    co_return std::unexpected(PairJoinError{PairJoinError::Other{"subnet name is empty"}});
  // Nothing a member could take for a code goes out: no ceremony, no try of the member's spent.
  if (!is_code_text(code))
    co_return std::unexpected(PairJoinError{
        PairJoinError::WrongCode{"a pairing code is six digits; no member was asked"}});
  if (responder && responder->id == ep->id())
    co_return std::unexpected(
        PairJoinError{PairJoinError::NoSeedHolder{"the responder address is this node's own"}});
  auto own = identity::verifying_key_from_bytes(std::span<const std::uint8_t, 32>(ep->id()));
  if (!own) co_return std::unexpected(PairJoinError{PairJoinError::Other{"invalid own key"}});
  const std::string own_hex = identity::public_key_hex(*own);
  std::optional<pairing::Intro> intro;
  if (st->name && st->id) intro = pairing::Intro{*st->name, *st->id};
  pairing::ProbeOptions probe = join_probe(st, ep);

  // A named function: GCC 12 destroys a temporary in a co_await expression twice.
  const std::function<Loaded()> work4 = [paths] {
    return Loaded{store::SubnetStore::load_from(subnet_path(paths)),
                  store::RosterStore::load_from(roster_path(paths))};
  };
  Loaded scratch = co_await off_worker<Loaded>(st, work4);
  JoinCeremony ceremony{
      st,
      ep,
      *own,
      subnet,
      std::move(code),
      std::move(responder),
      std::move(intro),
      std::move(probe),
      std::move(scratch),
      fmt::format(
          "ceremony exceeded {}s",
          std::chrono::duration_cast<std::chrono::seconds>(st->cfg.ceremony_timeout).count())};
  auto received = co_await ceremony.receive_seed();
  if (!received) co_return std::unexpected(received.error());
  const net::ConnectionPtr& used = received->first;

  std::string responder_hex = used->remote_id_hex();
  auto addr = remote_addr_json(*used);
  const std::uint64_t now = co_await pairing::ceremony_now_async(clock_of(*st));
  // Everything by value: a join stopped while this waits for the home's lock destroys this
  // frame, and the work still runs to its end on the pool thread.
  JoinRecord record{paths,
                    subnet,
                    own_hex,
                    std::move(responder_hex),
                    std::move(addr),
                    now,
                    std::move(received->second.seed)};
  // A named function: GCC 12 destroys a temporary in a co_await expression twice.
  const std::function<PairJoinOutcome()> work5 = [st, record = std::move(record)] {
    return record_join(*st, record);
  };
  auto saved = co_await off_worker<PairJoinOutcome>(st, work5);
  co_return saved;
}

}  // namespace

asio::awaitable<void> PairHost::respond(net::ConnectionPtr conn, const net::PairingContext& ctx) {
  auto st = state_;
  auto body = respond_once(st, conn, ctx);
  if (!co_await run_tracked<int>(st, std::move(body))) conn->close(0, "pairing stopped");
}

asio::awaitable<PairJoinOutcome> PairHost::join(net::EndpointHandle ep,
                                                const net::PairingContext& ctx, std::string subnet,
                                                std::string code,
                                                std::optional<net::EndpointAddr> responder) {
  auto st = state_;
  auto body =
      join_once(st, std::move(ep), ctx, std::move(subnet), std::move(code), std::move(responder));
  auto out = co_await run_tracked<PairJoinOutcome>(st, std::move(body));
  if (!out) co_return std::unexpected(PairJoinError{PairJoinError::Other{"pairing stopped"}});
  co_return std::move(*out);
}

asio::awaitable<std::optional<std::set<std::string>>> PairHost::seed_proof(
    net::ConnectionPtr conn, net::EndpointId own_key, net::mesh::ProofRole role,
    std::vector<net::SubnetSeed> seeds, net::MeshHooksRef hooks, nlohmann::ordered_json own_addr) {
  const auto accept_bound = state_->cfg.seed_proof_accept_bound;
  co_return co_await seed_proof_exchange(conn, own_key, role, seeds, hooks, own_addr, accept_bound);
}

}  // namespace qor::daemon
