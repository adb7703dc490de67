// The tunnel pipe's records in both forms, and the hub's table on its own.

#include <gtest/gtest.h>

#include "qor/daemon/shell/tunnelhub.hpp"
#include "shell_test_support.hpp"

namespace qor::daemon {
namespace {

using shelltest::v;

// Parses `payload`, reads it as the record R and writes that record back as text. A refusal
// becomes "error: " plus the reader's message, so a single string comparison covers both outcomes.
// R appears only in the return path and cannot be deduced, so callers must name it.
template <class R>
std::string reads_as(std::string_view payload) {
  auto r = json::from_value<R>(v(payload));
  if (!r) return "error: " + r.error();
  return json::to_text(*r);
}

// Each record is read and then written again, so `want` shows what the reader kept rather than
// what came in. Both input forms come out as an object with the fields in one fixed order.
TEST(TunnelRecords, object_and_array_forms_read_alike) {
  struct Case {
    std::string got, want;
  };
  // Array elements go by position: `["o","s","t"]` is owner, shell_id, token, while object keys
  // may come in another order and the unknown `x` is dropped. A missing `finish` reads as false
  // and is still written, whereas absent `error`, `streams` and `stream_id` are left out.
  // 18446744073709551615 is 2^64-1, the largest u64, and must come through without rounding.
  const Case cases[] = {
      {reads_as<TunnelEnsureReq>(R"({"token":"t","owner":"o","shell_id":"s","x":1})"),
       R"({"owner":"o","shell_id":"s","token":"t"})"},
      {reads_as<TunnelEnsureReq>(R"(["o","s","t"])"),
       R"({"owner":"o","shell_id":"s","token":"t"})"},
      {reads_as<TunnelResolveReq>(R"({"owner":"o","shell_id":"s","end":"Shell","token":"t"})"),
       R"({"owner":"o","shell_id":"s","end":"Shell","token":"t"})"},
      {reads_as<TunnelResolveReq>(R"(["o","s","Owner","t"])"),
       R"({"owner":"o","shell_id":"s","end":"Owner","token":"t"})"},
      {reads_as<TunnelSendReq>(R"({"stream_id":3,"data_b64":"AA=="})"),
       R"({"stream_id":3,"data_b64":"AA==","finish":false})"},
      {reads_as<TunnelSendReq>(R"([3,""])"), R"({"stream_id":3,"data_b64":"","finish":false})"},
      {reads_as<TunnelSendReq>(R"([3,"",true])"), R"({"stream_id":3,"data_b64":"","finish":true})"},
      {reads_as<TunnelRecvReq>(R"([18446744073709551615])"),
       R"({"stream_id":18446744073709551615})"},
      {reads_as<TunnelClearReq>(R"(["a/b","c"])"), R"({"owner":"a/b","shell_id":"c"})"},
      {reads_as<DriveClearReq>(R"({"owner":"o","shell_id":"s"})"),
       R"({"owner":"o","shell_id":"s"})"},
      {reads_as<TunnelEnsured>(R"({"streams":[1,2]})"), R"({"streams":[1,2]})"},
      {reads_as<TunnelEnsured>(R"({"error":"net disabled"})"), R"({"error":"net disabled"})"},
      {reads_as<TunnelResult>(R"({})"), R"({})"},
      {reads_as<TunnelResult>(R"({"stream_id":9})"), R"({"stream_id":9})"},
      {reads_as<TunnelRecvResult>(R"({"data_b64":"","finished":false})"),
       R"({"data_b64":"","finished":false})"},
      {reads_as<TunnelRecvResult>(
           R"({"data_b64":"","finished":true,"error":"tunnel send failed: x"})"),
       R"({"data_b64":"","finished":true,"error":"tunnel send failed: x"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The comparison is on the full message, so a change of wording in a reader fails here as surely
// as a payload wrongly accepted.
TEST(TunnelRecords, payloads_that_do_not_decode_are_refused_with_the_readers_text) {
  struct Case {
    std::string got, want;
  };
  // `finish` may be left out of an array, so TunnelSendReq takes two or three elements and refuses
  // the fourth, while TunnelEnsureReq needs exactly three. Variant names are case-sensitive. -1 is
  // an integer out of range, an invalid value; 1.5 is an invalid type.
  const Case cases[] = {
      {reads_as<TunnelEnsureReq>(R"({"owner":"o","shell_id":"s"})"),
       "error: missing field `token`"},
      {reads_as<TunnelEnsureReq>(R"({"owner":1,"shell_id":"s","token":"t"})"),
       "error: invalid type: integer `1`, expected a string"},
      {reads_as<TunnelEnsureReq>(R"(["o","s"])"),
       "error: invalid length 2, expected struct TunnelEnsureReq with 3 elements"},
      {reads_as<TunnelResolveReq>(R"(["o","s","owner","t"])"),
       "error: unknown variant `owner`, expected `Owner` or `Shell`"},
      {reads_as<TunnelSendReq>(R"({"stream_id":-1,"data_b64":""})"),
       "error: invalid value: integer `-1`, expected u64"},
      {reads_as<TunnelSendReq>(R"({"stream_id":1.5,"data_b64":""})"),
       "error: invalid type: floating point `1.5`, expected u64"},
      {reads_as<TunnelSendReq>(R"([1,"",false,4])"),
       "error: invalid length 4, expected fewer elements in array"},
      {reads_as<TunnelRecvReq>(R"("1")"),
       "error: invalid type: string \"1\", expected struct TunnelRecvReq"},
      {reads_as<TunnelRecvReq>(R"(null)"),
       "error: invalid type: null, expected struct TunnelRecvReq"},
      {reads_as<TunnelEnsured>(R"({"streams":[1,2,3]})"),
       "error: invalid length 3, expected an array of length 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(TunnelTable, resolve_needs_the_exact_token_and_answers_the_asked_end) {
  auto hub = TunnelHub::create();
  // insert returns the entry it replaced; the key is new here, so there is none.
  EXPECT_FALSE(hub->insert("quill", "mock-shell-0", "tok", 1, 2));
  EXPECT_EQ(hub->resolve("quill", "mock-shell-0", TunnelEnd::Owner, "tok"), 1u);
  EXPECT_EQ(hub->resolve("quill", "mock-shell-0", TunnelEnd::Shell, "tok"), 2u);
  // Near misses: a changed letter, other case, trailing whitespace, nothing at all and a bare
  // prefix. The table neither trims nor folds the token it is given.
  for (std::string_view wrong : {"tol", "TOK", "tok\n", "tok ", "", "to"})
    EXPECT_FALSE(hub->resolve("quill", "mock-shell-0", TunnelEnd::Owner, wrong)) << wrong;
  EXPECT_FALSE(hub->resolve("quill", "mock-shell-1", TunnelEnd::Owner, "tok"));
  EXPECT_TRUE(hub->is_current(1));
  EXPECT_EQ(hub->peer_of(1), 2u);
  EXPECT_EQ(hub->peer_of(2), 1u);
  EXPECT_FALSE(hub->is_current(3));
}

TEST(TunnelTable, replace_and_clear_leave_the_old_ids_inert) {
  auto hub = TunnelHub::create();
  hub->insert("o", "s", "t1", 1, 2);
  ASSERT_TRUE(hub->begin_receive(2).granted);
  // Ending a turn with a lot means its reply did not get through, so the lot is kept for end 2.
  // The turn has to be granted first, hence the ASSERT above.
  hub->end_receive(2, TunnelHub::Lot{{1, 2, 3}, false, {}, {}});
  ASSERT_EQ(hub->kept_lots(2), 1u);
  hub->mark_send_failed(1, "tunnel send failed: x");
  // The same owner and shell again: the new pair 3, 4 takes the place of 1, 2, and the old entry
  // comes back with its token and ids.
  auto old = hub->insert("o", "s", "t2", 3, 4);
  ASSERT_TRUE(old);
  EXPECT_EQ(*old, (TunnelEntry{"t1", 1, 2}));
  EXPECT_FALSE(hub->is_current(1));
  EXPECT_FALSE(hub->is_current(2));
  EXPECT_EQ(hub->kept_lots(2), 0u);
  EXPECT_FALSE(hub->send_failure(1));
  EXPECT_FALSE(hub->resolve("o", "s", TunnelEnd::Owner, "t1"));
  EXPECT_EQ(hub->resolve("o", "s", TunnelEnd::Owner, "t2"), 3u);
  // Nothing is kept for ids that are not current.
  auto stale = hub->begin_receive(1);
  // A stale id is still granted a turn, just with nothing in it, so `granted` alone does not show
  // that a pair is current.
  EXPECT_TRUE(stale.granted);
  EXPECT_FALSE(stale.kept);
  hub->end_receive(1, TunnelHub::Lot{{9}, true, {}, {}});
  hub->mark_send_failed(2, "x");
  EXPECT_EQ(hub->kept_lots(1), 0u);
  EXPECT_FALSE(hub->send_failure(2));

  // A removal that names an older pair leaves the newer entry.
  EXPECT_FALSE(hub->remove_if_pair("o", "s", 1));
  EXPECT_TRUE(hub->find("o", "s"));
  // 3 is the owner id of the pair now in the table, so this removal applies where the one naming 1
  // did not.
  EXPECT_TRUE(hub->remove_if_pair("o", "s", 3));
  EXPECT_FALSE(hub->find("o", "s"));
  EXPECT_FALSE(hub->is_current(3));
  EXPECT_FALSE(hub->remove("o", "s"));
  EXPECT_EQ(hub->size(), 0u);
}

TEST(TunnelTable, one_reply_at_a_time_and_kept_lots_come_back_first_in_order) {
  auto hub = TunnelHub::create();
  hub->insert("o", "s", "t", 1, 2);
  auto first = hub->begin_receive(1);
  ASSERT_TRUE(first.granted);
  EXPECT_FALSE(first.kept);
  // While the first reply is out, no other receive of the end hands over anything; the other
  // end is independent.
  EXPECT_FALSE(hub->begin_receive(1).granted);
  EXPECT_TRUE(hub->begin_receive(2).granted);
  // Ending with nullopt means nothing has to be kept; it only frees the turn.
  hub->end_receive(2, std::nullopt);
  hub->end_receive(1, TunnelHub::Lot{{1, 2, 3}, false, {}, {}});
  // Taken by the next turn; if that reply fails too, the lot goes back ahead of the rest.
  auto again = hub->begin_receive(1);
  ASSERT_TRUE(again.granted && again.kept);
  EXPECT_EQ(again.kept->bytes, (std::vector<std::uint8_t>{1, 2, 3}));
  hub->end_receive(1, std::move(again.kept));
  // Still one lot: taking it removed it from the table, so handing it back does not duplicate it.
  ASSERT_EQ(hub->kept_lots(1), 1u);
  auto last = hub->begin_receive(1);
  ASSERT_TRUE(last.kept);
  EXPECT_EQ(last.kept->bytes, (std::vector<std::uint8_t>{1, 2, 3}));
  hub->end_receive(1, std::nullopt);
  EXPECT_EQ(hub->kept_lots(1), 0u);
  auto fresh = hub->begin_receive(1);
  EXPECT_TRUE(fresh.granted);
  EXPECT_FALSE(fresh.kept);
  // A clear while a reply is out: nothing is kept for the gone pair.
  hub->remove("o", "s");
  hub->end_receive(1, TunnelHub::Lot{{7}, true, "x", {}});
  EXPECT_EQ(hub->kept_lots(1), 0u);
}

TEST(TunnelTable, keys_join_owner_and_shell_without_escaping) {
  EXPECT_EQ(tunnel_key("quill", "mock-shell-0"), "quill/mock-shell-0");
  auto hub = TunnelHub::create();
  hub->insert("a/b", "c", "t", 1, 2);
  // "a/b" with "c" and "a" with "b/c" both join to "a/b/c", so an entry inserted under one pair of
  // names is found under the other.
  EXPECT_EQ(hub->resolve("a", "b/c", TunnelEnd::Shell, "t"), 2u);
}

}  // namespace
}  // namespace qor::daemon
