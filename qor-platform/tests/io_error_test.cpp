/*
 * Checks how errors get their kind and message, which of them count as passing accept failures,
 * and two small process-wide registries: the diagnostic sink and the set of owned children. The
 * registry tests undo their own change, so later tests start from the same state.
 */
#include "qor/platform/io_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "qor/platform/children.hpp"
#include "qor/platform/diag.hpp"

namespace qor::platform {
namespace {

TEST(IoError, os_errors_carry_their_number_in_the_message) {
  IoError e = IoError::from_errno(ENOENT);
  EXPECT_EQ(e.kind, IoKind::NotFound);
  EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
  EXPECT_EQ(IoError::from_errno(EACCES, "open x").message(),
            "open x: Permission denied (os error 13)");
}

TEST(IoError, errors_of_our_own_show_their_text_only) {
  EXPECT_EQ(IoError::invalid_data("frame too large: 5 bytes").message(),
            "frame too large: 5 bytes");
  EXPECT_EQ(IoError::write_zero().message(), "failed to write whole buffer");
  // An empty text falls back to wording taken from the kind.
  EXPECT_EQ(IoError::make(IoKind::TimedOut, "").message(), "timed out");
}

TEST(Diag, lines_reach_the_installed_sink_whole) {
  std::vector<std::string> lines;
  auto prev = set_diag_sink([&](const std::string& l) { lines.push_back(l); });
  diag("PAIR_MEET_UP", "subnet abc");
  set_diag_sink(prev);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "PAIR_MEET_UP: subnet abc");
}

TEST(OwnedChildren, registry_tracks_registration) {
  // No such process has to exist: the registry only remembers the number it is given.
  EXPECT_FALSE(is_owned_child(424242));
  register_owned_child(424242);
  EXPECT_TRUE(is_owned_child(424242));
  unregister_owned_child(424242);
  EXPECT_FALSE(is_owned_child(424242));
}

TEST(IoError, only_exhaustion_is_a_transient_accept_error) {
  struct Case {
    int err;
    bool transient;
  } cases[] = {{EMFILE, true},        {ENFILE, true}, {ENOBUFS, true}, {ENOMEM, true},
               {ECONNABORTED, false}, {EBADF, false}, {EINVAL, false}, {ENOTSOCK, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(IoError::from_errno(c.err).is_transient_accept_error(), c.transient) << c.err;
  }
  // The answer rests on the OS error number, not on the kind: ENOMEM above is transient, but an
  // out-of-memory error made without a number is not.
  EXPECT_FALSE(IoError::make(IoKind::OutOfMemory, "no os code").is_transient_accept_error());
}

}  // namespace
}  // namespace qor::platform
