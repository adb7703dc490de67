// The mesh seed proof of a new network connection: the proofs each end builds for the subnets
// both know, their check, and the roster swap and seed rotation that follow a proof.

#include "qor/daemon/pairing/seedproofx.hpp"

#include <algorithm>

#include <asio.hpp>

#include "qor/net/endpoint.hpp"
#include "qor/net/pairing/wire.hpp"
#include "qor/net/runtime.hpp"
#include "qor/proto/identity.hpp"
#include "qor/proto/json.hpp"

#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 inlines Asio's coroutine frame allocation and release into long coroutines and then
// wrongly sees aligned_alloc paired with the frame's sized delete (which calls free).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qor::daemon {

using net::Bytes;
using net::pairing::ByteView;
using net::pairing::PublicKeyBytes;
namespace mesh = net::mesh;
using mesh::ProofRole;
using mesh::SeedProofMessage;

namespace {

// The frames after a proof are read with the pairing wire's cursor. A field here is bounded by
// its frame only, and any failed take turns the whole frame away.
using net::pairing::FrameCursor;

// Reads a four-byte length, then that many bytes. The result points into the frame's bytes instead
// of owning them, so the frame must outlive it. A length of zero gives an empty field, which is
// not a failure.
std::optional<ByteView> take_field(FrameCursor& c) {
  auto n = c.take_u32();
  if (!n) return std::nullopt;
  auto f = c.take(*n);
  if (!f) return std::nullopt;
  return *f;
}

// Copies the text out, so unlike a raw field it may outlive the frame. Bytes that are not valid
// UTF-8 count as a failed take, and the decoders then drop the whole frame.
std::optional<std::string> take_text(FrameCursor& c) {
  auto f = take_field(c);
  if (!f || !net::pairing::is_valid_utf8(*f)) return std::nullopt;
  return std::string(f->begin(), f->end());
}

void put_text(Bytes& out, std::string_view s) {
  net::pairing::put_field(out, net::pairing::as_bytes(s));
}

// Folds a frame that never came and a frame that does not decode into one empty result, so the
// callers need a single test.
std::optional<SeedProofMessage> read_message(const std::optional<Bytes>& frame) {
  if (!frame) return std::nullopt;
  return mesh::decode_message(*frame);
}

asio::awaitable<bool> send_message(ProofStream& s, const SeedProofMessage& m) {
  // The body stays a named local because write_proof_frame takes a view and may suspend before the
  // bytes are out.
  const Bytes body = mesh::encode_message(m);
  co_return co_await write_proof_frame(s, body);
}

// The lookup by name that both ends use for agreement, contexts and rotation. It is a snapshot
// taken at the start of a run, so seeds adopted during that run do not show up in it.
SeedIndex index_of(const std::vector<net::SubnetSeed>& seeds) {
  SeedIndex index;
  for (const auto& s : seeds) index.insert_or_assign(s.name, s);  // the later one wins
  return index;
}

// True for a subnet the peer proved with either seed. Rejected subnets sit in neither list, so
// this filter leaves them out.
bool kept_subnet(const std::string& subnet, const ExchangeOutcome& o) {
  return o.verified.contains(subnet) ||
         std::find(o.stale.begin(), o.stale.end(), subnet) != o.stale.end();
}

// The peer chooses what its roster frame names, so rows for subnets it did not prove in this
// exchange are dropped before the hook sees them. The hook is also called when both lists end up
// empty.
void merge_kept(const net::MeshHooks& hooks, const RosterLists& lists, const ExchangeOutcome& o) {
  RosterLists kept;
  for (const auto& m : lists.first)
    if (kept_subnet(m.subnet, o)) kept.first.push_back(m);
  for (const auto& t : lists.second)
    if (kept_subnet(t.subnet, o)) kept.second.push_back(t);
  if (hooks.merge_roster) hooks.merge_roster(kept.first, kept.second);
}

Bytes own_roster_frame(const net::MeshHooks& hooks, const ExchangeOutcome& o,
                       const nlohmann::ordered_json& own_addr) {
  // Without an export hook an empty roster still goes out: two zero counts, eight bytes. The other
  // end reads one roster frame at this point, and leaving it out would make it take the next frame
  // for a roster.
  if (!hooks.export_roster) return encode_roster_frame({}, {});
  auto [members, tombstones] = hooks.export_roster(o.verified, own_addr);
  return encode_roster_frame(members, tombstones);
}

// Takes new seeds just for verified subnets. Say we hold epoch 4 and the peer holds epoch 5 with 4
// as its previous: its tag for 4 matches our current seed, so we see it as verified, while it sees
// us as stale and sends seed 5, which we adopt here.
void adopt_verified(const net::MeshHooks& hooks, const std::vector<RotationEntry>& entries,
                    const ExchangeOutcome& o) {
  for (const auto& e : entries)
    if (o.verified.contains(e.subnet) && hooks.adopt_seed)
      hooks.adopt_seed(e.subnet, e.seed, e.epoch);
}

// Mirror of steps_acceptor: this end writes first and reads second, in both rounds. The two must
// keep opposite orders and the same frame sequence. Failures are not reported, since the outcome
// of the proof is already settled.
asio::awaitable<void> steps_dialer(ProofStream& s, const net::MeshHooks& hooks,
                                   const ExchangeOutcome& o, const SeedIndex& index,
                                   const nlohmann::ordered_json& own_addr) {
  const Bytes roster_out = own_roster_frame(hooks, o, own_addr);
  // When the write fails the answer is not awaited. A failed roster round does not skip the
  // rotation round, but after a failed read the stream's flag makes the later read return at once.
  if (co_await write_proof_frame(s, roster_out)) {
    auto frame = co_await read_proof_frame(s);
    if (frame)
      if (auto lists = decode_roster_frame(*frame)) merge_kept(hooks, *lists, o);
  }
  // Carries our current seeds for subnets where the peer proved just the previous one. With
  // nothing stale the frame still goes out as a zero count, which keeps both ends in step.
  const Bytes rotation_out = encode_rotation_frame(rotation_entries(o.stale, index));
  if (co_await write_proof_frame(s, rotation_out)) {
    auto frame = co_await read_proof_frame(s);
    if (frame)
      if (auto entries = decode_rotation_frame(*frame)) adopt_verified(hooks, *entries, o);
  }
}

asio::awaitable<void> steps_acceptor(ProofStream& s, const net::MeshHooks& hooks,
                                     const ExchangeOutcome& o, const SeedIndex& index,
                                     const nlohmann::ordered_json& own_addr) {
  if (auto frame = co_await read_proof_frame(s))
    if (auto lists = decode_roster_frame(*frame)) merge_kept(hooks, *lists, o);
  // Built after the peer's rows were merged, so the export hook runs on a roster that has already
  // been offered them. The frame is sent even if the peer's roster was missing or did not decode.
  const Bytes roster_out = own_roster_frame(hooks, o, own_addr);
  (void)co_await write_proof_frame(s, roster_out);
  if (auto frame = co_await read_proof_frame(s))
    if (auto entries = decode_rotation_frame(*frame)) adopt_verified(hooks, *entries, o);
  const Bytes rotation_out = encode_rotation_frame(rotation_entries(o.stale, index));
  (void)co_await write_proof_frame(s, rotation_out);
}

// Reads one Proofs message per agreed subnet. The result is matched to the contexts by position
// alone, so both ends must go through the agreed names in the same order. One missing or wrong
// message fails the whole read.
asio::awaitable<std::optional<std::vector<std::vector<mesh::ProofEntry>>>> read_proofs(
    ProofStream& s, std::size_t n) {
  std::vector<std::vector<mesh::ProofEntry>> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto frame = co_await read_proof_frame(s);
    auto m = read_message(frame);
    const auto* p = m ? std::get_if<SeedProofMessage::Proofs>(&m->value) : nullptr;
    if (!p) co_return std::nullopt;
    // The entries are copied because p points into m, which goes away at the end of this pass.
    out.push_back(p->entries);
  }
  co_return out;
}

// Sends one message per subnet in the order of the contexts, which is the order read_proofs
// expects at the other end, and stops at the first failed write.
asio::awaitable<bool> send_proofs(ProofStream& s, const std::vector<SubnetContexts>& contexts,
                                  ProofRole role) {
  for (const auto& c : contexts) {
    const SeedProofMessage m{SeedProofMessage::Proofs{build_proofs(c, role)}};
    if (!co_await send_message(s, m)) co_return false;
  }
  co_return true;
}

asio::awaitable<void> finish(ProofStream& s) {
  (void)co_await s.send.finish();
}

// Holds both the wait for the stream and the exchange itself, so that the caller can put one time
// limit around the two. The stream stays a local here because s is built from the halves it owns.
asio::awaitable<std::optional<std::set<std::string>>> accept_side(const net::ConnectionPtr& conn,
                                                                  const ProofInputs& in) {
  auto stream = co_await conn->accept_bi();
  if (!stream) co_return std::nullopt;
  ProofStream s{*stream->send, *stream->recv};
  co_return co_await run_acceptor(s, in);
}

}  // namespace

asio::awaitable<bool> write_proof_frame(ProofStream& s, ByteView body) {
  if (body.size() > SEED_PROOF_MAX_FRAME) co_return false;  // the peer would refuse it anyway
  // Length and body are joined into one buffer and go out in a single write. A body of 5 bytes
  // becomes 9 bytes on the stream.
  Bytes framed;
  framed.reserve(4 + body.size());
  net::pairing::put_field(framed, body);
  co_return static_cast<bool>(co_await s.send.write_all(framed));
}

// Reads one length-prefixed body. Every failure sets read_failed, and it is not cleared here:
// after a short read or a refused length the next frame boundary is unknown, and later bytes would
// be misread as a length.
asio::awaitable<std::optional<Bytes>> read_proof_frame(ProofStream& s, std::size_t max) {
  if (s.read_failed) co_return std::nullopt;
  std::uint8_t len[4];
  if (!co_await s.recv.read_exact(len)) {
    s.read_failed = true;
    co_return std::nullopt;
  }
  const std::uint32_t n = net::pairing::get_u32(len);
  // The length is checked before the buffer is allocated, so a peer cannot make this end reserve
  // more than max bytes. An empty frame is refused too; even an empty roster or rotation body
  // holds its counts.
  if (n == 0 || n > max) {
    s.read_failed = true;
    co_return std::nullopt;
  }
  Bytes body(n);
  if (!co_await s.recv.read_exact(body)) {
    s.read_failed = true;
    co_return std::nullopt;
  }
  co_return body;
}

// Uses the secret bytes of a freshly generated key as random data; the key itself signs nothing. A
// new nonce per run ties the tags to that run.
mesh::ProofNonce make_nonce() {
  auto key = identity::generate_signing_key();
  return identity::secret_key_bytes(key);
}

// Keys and nonces go in by role, dialer before acceptor, and not as own and peer. Both ends must
// fill the same context, or their tags would never match.
SeedContext seed_context(ByteView seed, const std::string& subnet, std::uint64_t epoch,
                         const PublicKeyBytes& dialer_key, const PublicKeyBytes& acceptor_key,
                         const mesh::ProofNonce& dialer_nonce,
                         const mesh::ProofNonce& acceptor_nonce) {
  return SeedContext{
      mesh::ProofContext{subnet, epoch, dialer_key, acceptor_key, dialer_nonce, acceptor_nonce},
      mesh::mesh_key(seed, subnet, epoch)};
}

// Keeps the order of the names, which later lines up contexts with the peer's proofs. A name that
// is not in the index fails the whole build.
std::optional<std::vector<SubnetContexts>> build_contexts(
    const std::vector<std::string>& names, const SeedIndex& index, const PublicKeyBytes& dk,
    const PublicKeyBytes& ak, const mesh::ProofNonce& dn, const mesh::ProofNonce& an) {
  std::vector<SubnetContexts> out;
  for (const auto& name : names) {
    auto it = index.find(name);
    if (it == index.end()) return std::nullopt;
    const net::SubnetSeed& s = it->second;
    SubnetContexts c{name, seed_context(s.seed, name, s.epoch, dk, ak, dn, an), std::nullopt};
    // The previous seed gets its own epoch and mesh key but shares the keys and nonces of this
    // run, so a peer that has not yet rotated can still prove itself.
    if (s.previous)
      c.previous = seed_context(s.previous->seed, name, s.previous->epoch, dk, ak, dn, an);
    out.push_back(std::move(c));
  }
  return out;
}

// Gives one tag for the current seed and, if there is one, a second for the previous seed. Each
// carries its epoch so the other end can tell which of its seeds to check it with.
std::vector<mesh::ProofEntry> build_proofs(const SubnetContexts& c, ProofRole role) {
  std::vector<mesh::ProofEntry> out = {
      {c.current.context.epoch, mesh::proof_tag(c.current.context, c.current.mesh_key, role)}};
  if (c.previous)
    out.push_back({c.previous->context.epoch,
                   mesh::proof_tag(c.previous->context, c.previous->mesh_key, role)});
  return out;
}

// Returns whether the peer proved our current seed and whether it proved our previous one. If we
// hold epochs 7 and 6 and the peer sends a good tag for 6 alone, the result is {false, true}.
std::pair<bool, bool> verify_subnet(const SubnetContexts& c,
                                    const std::vector<mesh::ProofEntry>& peer,
                                    ProofRole peer_role) {
  auto any_verifies = [&](const SeedContext& sc) {
    return std::any_of(peer.begin(), peer.end(), [&](const mesh::ProofEntry& e) {
      // The epoch is compared first, so a tag is checked just against the seed of the same epoch.
      // The role is the peer's, not ours, because it is an input to the tag.
      return e.epoch == sc.context.epoch &&
             mesh::verify_proof_tag(sc.context, sc.mesh_key, peer_role, e.tag);
    });
  };
  return {any_verifies(c.current), c.previous && any_verifies(*c.previous)};
}

// Turns the two checks and the peer's standing into one verdict. The current seed takes
// precedence: a member that proves both is verified, and one that proves just the previous is
// stale.
SubnetVerdict subnet_verdict(bool current_ok, bool previous_ok, net::PeerStanding standing) {
  switch (standing) {
    case net::PeerStanding::Member:
      if (current_ok) return SubnetVerdict::Verified;
      return previous_ok ? SubnetVerdict::Stale : SubnetVerdict::Rejected;
    case net::PeerStanding::Excluded:
      return SubnetVerdict::Rejected;
    // Proving the previous seed is not enough here. The verdict is then rejected and not stale,
    // which also keeps the subnet out of the rotation entries, so the peer is not sent the current
    // seed.
    case net::PeerStanding::CurrentSeedOnly:
      return current_ok ? SubnetVerdict::Verified : SubnetVerdict::Rejected;
  }
  // Reached just when the value is none of the listed enumerators; such a standing is refused.
  return SubnetVerdict::Rejected;
}

net::PeerStanding standing_of(const net::MeshHooksRef& hooks, std::string_view subnet,
                              std::string_view peer_hex) {
  // With no roster to ask, the peer counts as a member and the verdict rests on the seeds alone.
  if (!hooks || !hooks->peer_standing) return net::PeerStanding::Member;
  return hooks->peer_standing(subnet, peer_hex);
}

// Pairs contexts[i] with peer[i], so both lists must follow the agreed order. Rejected subnets
// leave no entry in the outcome; later steps treat absence as rejection.
ExchangeOutcome classify_subnets(const std::vector<SubnetContexts>& contexts,
                                 const std::vector<std::vector<mesh::ProofEntry>>& peer,
                                 ProofRole peer_role, std::string_view peer_hex,
                                 const net::MeshHooksRef& hooks) {
  ExchangeOutcome out;
  for (std::size_t i = 0; i < contexts.size() && i < peer.size(); ++i) {
    auto [cur, prev] = verify_subnet(contexts[i], peer[i], peer_role);
    switch (subnet_verdict(cur, prev, standing_of(hooks, contexts[i].subnet, peer_hex))) {
      case SubnetVerdict::Verified:
        out.verified.insert(contexts[i].subnet);
        break;
      case SubnetVerdict::Stale:
        out.stale.push_back(contexts[i].subnet);
        break;
      case SubnetVerdict::Rejected:
        break;
    }
  }
  return out;
}

// Tells two cases apart: no value means the peer proved nothing, while an empty set means it
// proved just previous seeds. With one verified and one stale subnet, the set holds the verified
// one alone.
std::optional<std::set<std::string>> exchange_result(const ExchangeOutcome& o) {
  if (o.verified.empty() && o.stale.empty()) return std::nullopt;
  return o.verified;
}

// Writes a count and the members, then a count and the tombstones. The field order is the wire
// format and must change together with decode_roster_frame.
Bytes encode_roster_frame(const std::vector<store::RosterEntry>& members,
                          const std::vector<store::Tombstone>& tombstones) {
  Bytes out;
  net::pairing::put_u32(out, static_cast<std::uint32_t>(members.size()));
  for (const auto& m : members) {
    put_text(out, m.pubkey_hex);
    put_text(out, m.subnet);
    put_text(out, m.label);
    put_text(out, m.machine_id);
    std::string addr;
    if (m.address) {
      try {
        addr = json::dump(*m.address);
      } catch (const std::exception&) {
        addr.clear();  // an address that cannot be written travels as none
      }
    }
    // Always written, even when empty: an empty field stands for no address and keeps the
    // following fields in place.
    put_text(out, addr);
    put_text(out, m.last_seen);
    net::pairing::put_u64(out, m.lease_epoch);
  }
  net::pairing::put_u32(out, static_cast<std::uint32_t>(tombstones.size()));
  for (const auto& t : tombstones) {
    put_text(out, t.pubkey_hex);
    put_text(out, t.subnet);
    put_text(out, t.stamp);
  }
  return out;
}

// All or nothing: one bad field discards the rows already read. The counts come from the peer and
// are not used to reserve memory; a count larger than the frame can hold fails at the first take
// that runs out of bytes.
std::optional<RosterLists> decode_roster_frame(ByteView body) {
  FrameCursor r(body);
  RosterLists out;
  auto n = r.take_u32();
  if (!n) return std::nullopt;
  for (std::uint32_t i = 0; i < *n; ++i) {
    store::RosterEntry e;
    // Declarators in one declaration are initialised from left to right, so these takes follow the
    // wire order. Moving them into the arguments of one function call would lose that guarantee.
    auto pk = take_text(r), subnet = take_text(r), label = take_text(r), mid = take_text(r);
    if (!pk || !subnet || !label || !mid) return std::nullopt;
    auto addr = take_field(r);
    if (!addr) return std::nullopt;
    if (!addr->empty()) {
      auto parsed =
          json::parse(std::string_view(reinterpret_cast<const char*>(addr->data()), addr->size()));
      if (!parsed) return std::nullopt;
      e.address = std::move(parsed->value);
    }
    auto seen = take_text(r);
    auto lease = r.take_u64();
    if (!seen || !lease) return std::nullopt;
    e.pubkey_hex = std::move(*pk);
    e.subnet = std::move(*subnet);
    e.label = std::move(*label);
    e.machine_id = std::move(*mid);
    e.last_seen = std::move(*seen);
    e.lease_epoch = *lease;
    out.first.push_back(std::move(e));
  }
  auto m = r.take_u32();
  if (!m) return std::nullopt;
  for (std::uint32_t i = 0; i < *m; ++i) {
    auto pk = take_text(r), subnet = take_text(r), stamp = take_text(r);
    if (!pk || !subnet || !stamp) return std::nullopt;
    out.second.push_back({std::move(*pk), std::move(*subnet), std::move(*stamp)});
  }
  // Leftover bytes mean the two ends disagree on the layout, so the frame is refused.
  if (r.remaining() != 0) return std::nullopt;
  return out;
}

Bytes encode_rotation_frame(const std::vector<RotationEntry>& entries) {
  Bytes out;
  net::pairing::put_u32(out, static_cast<std::uint32_t>(entries.size()));
  for (const auto& e : entries) {
    put_text(out, e.subnet);
    // The seed is raw bytes and not text, so it is written as a plain field and read back without
    // the UTF-8 check.
    net::pairing::put_field(out, e.seed);
    net::pairing::put_u64(out, e.epoch);
  }
  return out;
}

std::optional<std::vector<RotationEntry>> decode_rotation_frame(ByteView body) {
  FrameCursor r(body);
  std::vector<RotationEntry> out;
  auto n = r.take_u32();
  if (!n) return std::nullopt;
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto subnet = take_text(r);
    auto seed = take_field(r);
    auto epoch = r.take_u64();
    if (!subnet || !seed || !epoch) return std::nullopt;
    // The seed is copied into its own buffer because the field just points into the frame.
    out.push_back({std::move(*subnet), Bytes(seed->begin(), seed->end()), *epoch});
  }
  if (r.remaining() != 0) return std::nullopt;
  return out;
}

// Picks the current seed and epoch for each stale subnet, never the previous one, since the peer
// has already proved that it holds the previous. A name missing from the index is skipped.
std::vector<RotationEntry> rotation_entries(const std::vector<std::string>& stale,
                                            const SeedIndex& index) {
  std::vector<RotationEntry> out;
  for (const auto& name : stale)
    if (auto it = index.find(name); it != index.end())
      out.push_back({name, it->second.seed, it->second.epoch});
  return out;
}

// Sends the offer, reads the agreed names, sends proofs, then reads the peer's. The order is the
// reverse of run_acceptor at each step; if both ends read first, both would wait.
asio::awaitable<std::optional<std::set<std::string>>> run_dialer(ProofStream& s,
                                                                 const ProofInputs& in) {
  const SeedIndex index = index_of(in.seeds);
  const std::string peer_hex = identity::hex_encode(in.peer_key);
  const mesh::ProofNonce nonce_d = make_nonce();
  SeedProofMessage::Offer offer{nonce_d, {}};
  for (const auto& seed : in.seeds) offer.subnets.push_back(seed.name);
  const SeedProofMessage offer_msg{offer};
  if (!co_await send_message(s, offer_msg)) co_return std::nullopt;

  auto reply_frame = co_await read_proof_frame(s);
  auto reply = read_message(reply_frame);
  const auto* theirs = reply ? std::get_if<SeedProofMessage::Offer>(&reply->value) : nullptr;
  if (!theirs) co_return std::nullopt;
  const std::vector<std::string> agreed = theirs->subnets;
  // The answer must be a subset of the seeds held here, as a context cannot be built for an
  // unknown name. A single such name ends the run, as does an empty list.
  const bool all_held = std::all_of(agreed.begin(), agreed.end(),
                                    [&](const std::string& n) { return index.contains(n); });
  if (agreed.empty() || !all_held) {
    co_await finish(s);
    co_return std::nullopt;
  }
  // This end is the dialer, so its own key and nonce fill the dialer's places. run_acceptor passes
  // the peer's there, and both arrive at the same contexts.
  auto contexts = build_contexts(agreed, index, in.own_key, in.peer_key, nonce_d, theirs->nonce);
  if (!contexts) co_return std::nullopt;
  if (!co_await send_proofs(s, *contexts, ProofRole::Dialer)) co_return std::nullopt;
  auto peer = co_await read_proofs(s, agreed.size());
  if (!peer) co_return std::nullopt;
  const ExchangeOutcome outcome =
      classify_subnets(*contexts, *peer, ProofRole::Acceptor, peer_hex, in.hooks);
  // Without hooks there is neither a roster nor a rotation round, and the stream is finished right
  // after the proofs.
  if (in.hooks) co_await steps_dialer(s, *in.hooks, outcome, index, in.own_addr);
  co_await finish(s);
  co_return exchange_result(outcome);
}

// Chooses the agreed subnets and their order for both ends, then reads the dialer's proofs before
// it sends its own.
asio::awaitable<std::optional<std::set<std::string>>> run_acceptor(ProofStream& s,
                                                                   const ProofInputs& in) {
  const SeedIndex index = index_of(in.seeds);
  const std::string peer_hex = identity::hex_encode(in.peer_key);
  auto first_frame = co_await read_proof_frame(s);
  auto first = read_message(first_frame);
  const auto* offer = first ? std::get_if<SeedProofMessage::Offer>(&first->value) : nullptr;
  if (!offer) co_return std::nullopt;
  std::vector<std::string> agreed;
  for (const auto& n : offer->subnets)
    if (index.contains(n)) agreed.push_back(n);
  std::sort(agreed.begin(), agreed.end());  // byte order: std::string compares as unsigned char
  // unique removes just neighbouring repeats, so it relies on the sort. An offer of b, a, b with
  // both held becomes a, b, and each subnet is proved once.
  agreed.erase(std::unique(agreed.begin(), agreed.end()), agreed.end());
  const mesh::ProofNonce nonce_a = make_nonce();
  const SeedProofMessage offer_msg{SeedProofMessage::Offer{nonce_a, agreed}};
  // Sent even when nothing is agreed, so the dialer sees an empty list and stops instead of
  // waiting for an answer.
  if (!co_await send_message(s, offer_msg)) co_return std::nullopt;
  if (agreed.empty()) {
    co_await finish(s);
    co_return std::nullopt;
  }
  auto contexts = build_contexts(agreed, index, in.peer_key, in.own_key, offer->nonce, nonce_a);
  if (!contexts) co_return std::nullopt;
  auto peer = co_await read_proofs(s, agreed.size());
  if (!peer) co_return std::nullopt;
  if (!co_await send_proofs(s, *contexts, ProofRole::Acceptor)) co_return std::nullopt;
  const ExchangeOutcome outcome =
      classify_subnets(*contexts, *peer, ProofRole::Dialer, peer_hex, in.hooks);
  if (in.hooks) co_await steps_acceptor(s, *in.hooks, outcome, index, in.own_addr);
  co_await finish(s);
  co_return exchange_result(outcome);
}

asio::awaitable<std::optional<std::set<std::string>>> seed_proof_exchange(
    const net::ConnectionPtr& conn, const net::EndpointId& own_key, ProofRole role,
    const std::vector<net::SubnetSeed>& seeds, const net::MeshHooksRef& hooks,
    const nlohmann::ordered_json& own_addr, std::chrono::nanoseconds accept_bound) {
  const net::EndpointId peer_id = conn->remote_id();
  // The remote id must decode as a public key before any stream is opened or accepted, because it
  // goes into every proof context as the peer's key.
  if (!identity::verifying_key_from_bytes(std::span<const std::uint8_t, 32>(peer_id)))
    co_return std::nullopt;
  ProofInputs in{own_key, peer_id, seeds, hooks, own_addr};
  if (role == ProofRole::Dialer) {
    auto stream = co_await conn->open_bi();
    if (!stream) co_return std::nullopt;
    ProofStream s{*stream->send, *stream->recv};
    co_return co_await run_dialer(s, in);
  }
  // The bound covers the wait for the stream and the entire exchange, roster and rotation rounds
  // included. The outer result tells whether it ended in time, the inner one what was proved.
  auto r = co_await net::with_timeout(accept_side(conn, in), accept_bound);
  if (!r) co_return std::nullopt;  // a silent dialer is dropped after the bound
  co_return std::move(*r);
}

}  // namespace qor::daemon
