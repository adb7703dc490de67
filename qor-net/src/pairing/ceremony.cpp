// Both sides of the pairing ceremony, frame by frame, and the storing of a received seed and
// roster. The Seed body is built to fit one frame before the joiner is told it was accepted.

#include "qor/net/pairing/ceremony.hpp"

#include <algorithm>
#include <charconv>
#include <numeric>

#include <asio.hpp>

// GCC 12 inlines Asio's coroutine frame allocation and release into long coroutines and then
// wrongly sees aligned_alloc paired with the frame's sized delete (which calls free).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "qor/net/pairing/totp.hpp"
#include "qor/net/pairing/wire_io.hpp"

namespace qor::net::pairing {
namespace {

using std::unexpected;

// Runs a code-authenticated key exchange between a joiner and a member over one bidirectional
// stream, then hands over the subnet's seed and roster. The frames go Hello, Announce, Spake1,
// Spake2, Confirm, Done, Seed, and a side that reads another frame than the one due ends with an
// error. initiate_pairing and respond_pairing set up the stream, take the peer's key from the
// connection and pass both to the _on variants, which do the exchange. The member checks the
// subnet and the rate limit first and reports the result of an admitted ceremony back to the
// limiter. The joiner touches its stores only once Seed has arrived.
std::uint64_t step_distance(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : b - a;
}

// An abort that could not be written replaces the planned error with the write's.
asio::awaitable<PairingError> abort_then(ByteSink& send, AbortReason reason, std::uint64_t value,
                                         const PairingError& planned) {
  // The reason travels as one byte. The value carries a number that belongs to it, such as the
  // retry delay of a refusal, and is 0 where there is none.
  auto w = co_await send_abort(send, static_cast<std::uint8_t>(reason), value);
  if (!w) co_return w.error();
  co_return planned;
}

// The whole text must be a decimal number: from_chars has to succeed and stop at the very end.
// Empty text, "12x" and a number too large for 64 bits all give 0, which ranks the entry as seen
// longest ago when encode_seed_to_fit decides whom to cut.
std::uint64_t last_seen_secs(const RosterEntry& e) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(e.last_seen.data(), e.last_seen.data() + e.last_seen.size(), v);
  return ec == std::errc{} && p == e.last_seen.data() + e.last_seen.size() ? v : 0;
}

// The member's side once the subnet and the rate limit have admitted the ceremony.
asio::awaitable<PairingResult<FittedSeed>> respond_for_subnet(
    ByteSink& send, ByteSource& recv, const PairFrame::Hello& hello, const PublicKeyBytes& own_key,
    const PublicKeyBytes& joiner_key, const store::SubnetRecord& record,
    const store::RosterStore& snapshot, std::uint64_t now) {
  // The joiner names the step it uses, and the member's own clock may differ from it by one step
  // either way: with an own step of 100, 99 to 101 pass. step_distance subtracts the smaller from
  // the larger because the steps are unsigned and would wrap.
  if (step_distance(totp_step(now), hello.step) > 1)
    co_return unexpected(co_await abort_then(send, AbortReason::StepOutsideWindow, 0,
                                             PairingError::step_outside_window()));
  const auto seed = record.seed_bytes();
  // The stored seed is decoded before Announce, so a record that cannot be decoded ends the
  // ceremony before any key exchange starts.
  if (!seed)
    co_return unexpected(co_await abort_then(send, AbortReason::ResponderFailed, 0,
                                             PairingError::protocol("stored seed is malformed")));
  // The code is derived for the joiner's step and not for the member's own, so two clocks one step
  // apart still arrive at the same code.
  const std::string code = code_text(*seed, hello.step);
  if (auto w = co_await write_pair_frame(send, encode_announce(record.epoch)); !w)
    co_return unexpected(w.error());

  auto first = co_await read_pair_frame(recv);
  if (!first) co_return unexpected(first.error());
  // An abort from the joiner is reported as a failed confirmation whatever its reason byte says,
  // and the caller counts it against the limit like any other error.
  if (first->get<PairFrame::Abort>())
    co_return unexpected(PairingError::from_spake(SpakeError::confirmation_failed()));
  const auto* spake1 = first->get<PairFrame::Spake1>();
  if (!spake1) co_return unexpected(unexpected_frame("Spake1", *first));

  // Both sides must build this context from the same values in the same places: the joiner's key
  // comes before the member's, so own_key is last here and first in initiate_pairing_on. The step
  // is again the one from Hello.
  PairingContext ctx{hello.subnet, record.epoch, hello.step, joiner_key, own_key};
  // The reply holds the message and tag to send now, and the pending state that is needed later to
  // check the joiner's tag.
  auto reply = spake_respond(ctx, code, spake1->message);
  if (!reply)
    co_return unexpected(co_await abort_then(send, AbortReason::ResponderFailed, 0,
                                             PairingError::from_spake(reply.error())));
  if (auto w = co_await write_pair_frame(send, encode_spake2(reply->message_b, reply->tag_b)); !w)
    co_return unexpected(w.error());

  auto second = co_await read_pair_frame(recv);
  if (!second) co_return unexpected(second.error());
  if (second->get<PairFrame::Abort>())
    co_return unexpected(PairingError::from_spake(SpakeError::confirmation_failed()));
  const auto* confirm = second->get<PairFrame::Confirm>();
  if (!confirm) co_return unexpected(unexpected_frame("Confirm", *second));

  // The pending state is moved into the check, so a ceremony gets one attempt at Confirm. On a
  // mismatch the joiner gets Done with false and no Seed. A failed write or finish on this path is
  // returned in place of the confirmation error.
  if (!spake_verify_initiator_tag(std::move(reply->pending), confirm->tag)) {
    if (auto w = co_await write_pair_frame(send, encode_done(false)); !w)
      co_return unexpected(w.error());
    if (auto f = co_await send.finish(); !f)
      co_return unexpected(PairingError::io("finish: " + f.error().message()));
    co_return unexpected(PairingError::from_spake(SpakeError::confirmation_failed()));
  }
  // The Seed body is built before Done goes out, so a roster too large for one frame is cut
  // here instead of failing after the joiner was told it was accepted.
  FittedSeed fitted = encode_seed_to_fit(*seed, record.epoch, snapshot.members, snapshot.tombstones,
                                         identity::hex_encode(own_key));
  if (auto w = co_await write_pair_frame(send, encode_done(true)); !w)
    co_return unexpected(w.error());
  if (auto w = co_await write_pair_frame(send, fitted.body); !w) co_return unexpected(w.error());
  // Everything the joiner needs is written. A joiner that read it and closed at once may beat
  // this finish, which then fails: the joiner has joined all the same, so the ceremony counts
  // as a success and the joiner is recorded.
  (void)co_await send.finish();
  // The caller needs just the two cut counts, so the encoded seed is not carried any further.
  fitted.body.clear();
  co_return fitted;
}

}  // namespace

// The code has to belong to the step that is step_offset before the current one, because the
// member derives its own code from the step sent in Hello.
asio::awaitable<PairingResult<ReceivedSeed>> initiate_pairing_on(
    ByteSink& send, ByteSource& recv, const PublicKeyBytes& own_key,
    const PublicKeyBytes& responder_key, std::string_view subnet, std::string_view code,
    store::SubnetStore& subnets, store::RosterStore& roster, std::uint64_t now,
    std::uint64_t step_offset, const std::optional<Intro>& intro) {
  const std::uint64_t own_step = totp_step(now);
  // The subtraction stops at 0 instead of wrapping: step 100 with offset 1 gives 99, step 5 with
  // offset 7 gives 0.
  const std::uint64_t step = own_step > step_offset ? own_step - step_offset : 0;
  if (auto w =
          co_await write_pair_frame(send, encode_hello(subnet, step, intro ? &*intro : nullptr));
      !w)
    co_return unexpected(w.error());

  auto announced = co_await read_pair_frame(recv);
  if (!announced) co_return unexpected(announced.error());
  // Before the exchange starts, the member's abort carries a real cause, such as an unknown subnet
  // or a retry delay, so its reason and value are turned into the error the caller sees.
  if (const auto* a = announced->get<PairFrame::Abort>())
    co_return unexpected(abort_error(a->reason, a->value, subnet));
  const auto* announce = announced->get<PairFrame::Announce>();
  if (!announce) co_return unexpected(unexpected_frame("Announce", *announced));

  // The epoch comes from Announce, which is why the key exchange cannot start any earlier than
  // this.
  PairingContext ctx{std::string(subnet), announce->epoch, step, own_key, responder_key};
  auto start = spake_start_initiator(ctx, code);
  if (auto w = co_await write_pair_frame(send, encode_spake1(start.message_a)); !w)
    co_return unexpected(w.error());

  auto answered = co_await read_pair_frame(recv);
  if (!answered) co_return unexpected(answered.error());
  if (const auto* a = answered->get<PairFrame::Abort>())
    co_return unexpected(abort_error(a->reason, a->value, subnet));
  const auto* spake2 = answered->get<PairFrame::Spake2>();
  if (!spake2) co_return unexpected(unexpected_frame("Spake2", *answered));
  // Consumes the pending state together with the member's message and tag, and yields the tag for
  // Confirm. If it fails, the member gets InitiatorFailed where it expects Confirm, and so records
  // a failed confirmation.
  auto tag_a = spake_finish_initiator(std::move(start.pending), spake2->message, spake2->tag);
  if (!tag_a) {
    auto w = co_await send_abort(send, static_cast<std::uint8_t>(AbortReason::InitiatorFailed), 0);
    if (!w) co_return unexpected(w.error());
    co_return unexpected(PairingError::from_spake(tag_a.error()));
  }
  if (auto w = co_await write_pair_frame(send, encode_confirm(*tag_a)); !w)
    co_return unexpected(w.error());
  // A member that has read Confirm may answer and close before this finish goes through; what
  // it sent is still read below, and the join stands or falls by Done and Seed alone.
  (void)co_await send.finish();

  auto verdict = co_await read_pair_frame(recv);
  if (!verdict) co_return unexpected(verdict.error());
  if (const auto* a = verdict->get<PairFrame::Abort>())
    co_return unexpected(abort_error(a->reason, a->value, subnet));
  const auto* done = verdict->get<PairFrame::Done>();
  if (!done) co_return unexpected(unexpected_frame("Done", *verdict));
  // A refusal is not followed by a Seed frame, so the function must return here and not go on to
  // read one.
  if (!done->accepted)
    co_return unexpected(PairingError::from_spake(SpakeError::confirmation_failed()));

  auto delivered = co_await read_pair_frame(recv);
  if (!delivered) co_return unexpected(delivered.error());
  // A mutable pointer is needed so that the seed, members and tombstones can be moved out of the
  // frame instead of copied.
  auto* seed = std::get_if<PairFrame::Seed>(&delivered->value);
  if (!seed) co_return unexpected(unexpected_frame("Seed", *delivered));
  co_return apply_received_seed(subnets, roster, subnet, std::move(*seed));
}

asio::awaitable<PairingResult<PairedJoiner>> respond_pairing_on(
    ByteSink& send, ByteSource& recv, const PublicKeyBytes& own_key,
    const PublicKeyBytes& joiner_key, const store::SubnetStore& subnets,
    const store::RosterStore& roster, PairingRateLimit& limit, std::uint64_t now) {
  auto first = co_await read_pair_frame(recv);
  if (!first) co_return unexpected(first.error());
  const auto* hello = first->get<PairFrame::Hello>();
  if (!hello) co_return unexpected(unexpected_frame("Hello", *first));

  // The subnet is looked up before the limiter is asked, so a name this node does not hold never
  // reaches the limiter.
  const store::SubnetRecord* record = subnets.find(hello->subnet);
  if (!record)
    co_return unexpected(co_await abort_then(send, AbortReason::UnknownSubnet, 0,
                                             PairingError::unknown_subnet(hello->subnet)));
  // Once begin has admitted a ceremony, its end must be reported with fail or succeed under the
  // same subnet name. A refusal returns without either. Busy and rate-limited refusals both send
  // the retry delay as the abort's value.
  if (auto admitted = limit.begin(hello->subnet, now); !admitted) {
    const PairingRefusal r = admitted.error();
    const AbortReason reason =
        r.kind == PairingRefusal::Kind::Busy ? AbortReason::Busy : AbortReason::RateLimited;
    co_return unexpected(
        co_await abort_then(send, reason, r.retry_after_secs, PairingError::refused(r)));
  }
  // The roster part is taken before the exchange suspends, so the Seed body is built from one
  // consistent state even if the roster changes meanwhile.
  const store::RosterStore snapshot = roster.for_subnet(hello->subnet);
  auto exchanged =
      co_await respond_for_subnet(send, recv, *hello, own_key, joiner_key, *record, snapshot, now);
  if (!exchanged) {
    // Every error counts, a broken stream as much as a wrong code. The Spake2 tag already lets a
    // joiner test its code, so one that hangs up right after it is counted too.
    limit.fail(hello->subnet, now);
    co_return unexpected(exchanged.error());
  }
  limit.succeed(hello->subnet);
  // The roster is const here, so recording the joiner is left to the caller, which gets the key,
  // the intro and how much of the roster was cut.
  co_return PairedJoiner{identity::hex_encode(joiner_key), hello->subnet, hello->intro,
                         exchanged->members_cut, exchanged->tombstones_cut};
}

// An endpoint id is itself a 32-byte public key, but not every 32 bytes form a valid one, so the
// conversion can fail and is reported as a protocol error.
PairingResult<identity::VerifyingKey> verifying_key_of_id(const EndpointId& id) {
  auto key = identity::verifying_key_from_bytes(std::span<const std::uint8_t, 32>(id));
  if (!key)
    return unexpected(PairingError::protocol("invalid remote id: " + key.error().message()));
  return *key;
}

// The peer's key is read from the connection and not from a frame, so a peer cannot name another
// key for the pairing context.
PairingResult<identity::VerifyingKey> remote_verifying_key(const Connection& conn) {
  return verifying_key_of_id(conn.remote_id());
}

asio::awaitable<PairingResult<ReceivedSeed>> initiate_pairing(
    Connection& conn, const identity::VerifyingKey& own_key, std::string_view subnet,
    std::string_view code, store::SubnetStore& subnets, store::RosterStore& roster,
    std::uint64_t now, std::uint64_t step_offset, const std::optional<Intro>& intro) {
  auto stream = co_await conn.open_bi();
  if (!stream) co_return unexpected(PairingError::io("open_bi: " + stream.error().message()));
  auto responder = remote_verifying_key(conn);
  if (!responder) co_return unexpected(responder.error());
  // The exchange is awaited here because it uses both halves of the stream by reference, and the
  // stream is a local of this coroutine.
  co_return co_await initiate_pairing_on(*stream->send, *stream->recv, own_key.bytes(),
                                         responder->bytes(), subnet, code, subnets, roster, now,
                                         step_offset, intro);
}

// The joiner opens the stream and the member accepts it. A failure before respond_pairing_on does
// not touch the limiter, as begin has not been called by then.
asio::awaitable<PairingResult<PairedJoiner>> respond_pairing(
    Connection& conn, const identity::VerifyingKey& own_key, const store::SubnetStore& subnets,
    const store::RosterStore& roster, PairingRateLimit& limit, std::uint64_t now) {
  auto stream = co_await conn.accept_bi();
  if (!stream) co_return unexpected(PairingError::io("accept_bi: " + stream.error().message()));
  auto joiner = remote_verifying_key(conn);
  if (!joiner) co_return unexpected(joiner.error());
  co_return co_await respond_pairing_on(*stream->send, *stream->recv, own_key.bytes(),
                                        joiner->bytes(), subnets, roster, limit, now);
}

void apply_seed_roster(store::RosterStore& roster, std::string_view subnet,
                       const std::vector<RosterEntry>& members,
                       const std::vector<Tombstone>& tombstones) {
  for (RosterEntry m : members) {
    // The subnet is overwritten with the one being joined, so a received entry cannot land in the
    // roster of another subnet.
    m.subnet = std::string(subnet);
    roster.upsert(std::move(m));
  }
  for (const Tombstone& t : tombstones)
    roster.add_tombstone(std::string(subnet), t.pubkey_hex, t.stamp);
}

PairingResult<ReceivedSeed> apply_received_seed(store::SubnetStore& subnets,
                                                store::RosterStore& roster, std::string_view subnet,
                                                PairFrame::Seed seed) {
  ReceivedSeed out;
  if (store::SubnetRecord* held = subnets.find(subnet)) {
    const auto old = held->seed_bytes();
    // Seed and epoch must both match to count as unchanged. Any other pair replaces the held one,
    // even if its epoch is lower, because the member's state is the one that counts.
    if (old && *old == seed.seed && held->epoch == seed.epoch) {
      out.change = SeedChange::Unchanged;
    } else {
      // The member's seed is the subnet's current one; ours would no longer prove membership.
      // A different old seed stays as the previous one, which peers still accept for a while.
      if (!old || *old != seed.seed) held->prev_seed_hex = held->seed_hex;
      // Read before the epoch is overwritten below. With the same seed and epoch 3 becoming 4, the
      // result is Replaced with old epoch 3, and the previous seed stays as it was.
      out.old_epoch = held->epoch;
      held->seed_hex = store::encode_seed_hex(seed.seed);
      held->epoch = seed.epoch;
      out.change = SeedChange::Replaced;
    }
  } else {
    // If the store refuses the new subnet, the function returns before the roster is touched.
    auto added = subnets.add_subnet(subnet, seed.seed, seed.epoch);
    if (!added) return unexpected(PairingError::protocol("seed store: " + added.error().message()));
    out.change = SeedChange::Added;
  }
  // Runs for an unchanged seed too, so pairing again still brings in roster news. It must come
  // before the seed is moved into the result.
  apply_seed_roster(roster, subnet, seed.members, seed.tombstones);
  out.seed = std::move(seed);
  return out;
}

FittedSeed encode_seed_to_fit(const SubnetSeedBytes& seed, std::uint64_t epoch,
                              const std::vector<RosterEntry>& members,
                              const std::vector<Tombstone>& tombstones, std::string_view own_hex,
                              std::size_t limit) {
  FittedSeed out;
  out.body = encode_seed(seed, epoch, members, tombstones);
  if (out.body.size() <= limit) return out;

  // The size of an entry is found by encoding it alone and subtracting this empty body. The sums
  // below hold only while an entry takes as many bytes alone as it does in a list.
  const std::size_t base = encode_seed(seed, epoch, {}, {}).size();
  auto member_size = [&](const RosterEntry& m) {
    return encode_seed(seed, epoch, std::span(&m, 1), {}).size() - base;
  };
  auto tomb_size = [&](const Tombstone& t) {
    return encode_seed(seed, epoch, {}, std::span(&t, 1)).size() - base;
  };
  // Indices are sorted instead of entries, so the kept members can later be written in their
  // original order.
  std::vector<std::size_t> order(members.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    // The member's own entry ranks first and is the last to be cut; the others follow by most
    // recent last_seen, with ties in roster order. Keys are compared as text, so own_hex must be
    // spelled as in the roster.
    const bool own_a = members[a].pubkey_hex == own_hex, own_b = members[b].pubkey_hex == own_hex;
    if (own_a != own_b) return own_a;
    return last_seen_secs(members[a]) > last_seen_secs(members[b]);
  });
  // With a base of 50, a limit of 100 and members of 30 bytes each, the first brings the total to
  // 80 and the second would make 110, so one is kept. A tombstone of 15 then still fits at 95.
  std::size_t total = base;
  std::vector<bool> keep(members.size(), false);
  for (std::size_t i : order) {
    const std::size_t n = member_size(members[i]);
    // Stops at the first member that does not fit instead of trying smaller ones, so no member is
    // kept ahead of a higher-ranked one that was cut.
    if (total + n > limit) break;
    total += n;
    keep[i] = true;
  }
  std::vector<RosterEntry> kept_members;
  for (std::size_t i = 0; i < members.size(); ++i)
    if (keep[i]) kept_members.push_back(members[i]);
  std::vector<Tombstone> kept_tombs;
  // Tombstones get what the members left over, in the order given, and also stop at the first that
  // does not fit.
  for (const Tombstone& t : tombstones) {
    const std::size_t n = tomb_size(t);
    if (total + n > limit) break;
    total += n;
    kept_tombs.push_back(t);
  }
  out.members_cut = members.size() - kept_members.size();
  out.tombstones_cut = tombstones.size() - kept_tombs.size();
  out.body = encode_seed(seed, epoch, kept_members, kept_tombs);
  return out;
}

}  // namespace qor::net::pairing
