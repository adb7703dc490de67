#pragma once
// Helpers shared by the message tests: JSON from text, and tables of decoding cases.

#include <string>

#include <gtest/gtest.h>

#include "qor/daemon/ipc/msg.hpp"
#include "qor/daemon/ipc/msg_sequence.hpp"

namespace qor::daemon::testing {

inline json::Value v(const std::string& text) {
  auto p = json::parse(text);
  EXPECT_TRUE(p) << text;
  return p ? std::move(p->value) : json::Value();
}

// A payload and the exact message its decoding fails with.
struct Refusal {
  std::string payload;
  std::string message;
};

template <class R>
void expect_refusals(std::initializer_list<Refusal> cases) {
  for (const auto& c : cases) {
    auto r = decode_payload<R>(v(c.payload));
    ASSERT_FALSE(r) << c.payload;
    EXPECT_EQ(r.error(), c.message) << c.payload;
  }
}

// A payload (object or array form) and the compact text its record is written back as.
struct Reading {
  std::string payload;
  std::string written;
};

template <class R>
void expect_readings(std::initializer_list<Reading> cases) {
  for (const auto& c : cases) {
    auto r = decode_payload<R>(v(c.payload));
    ASSERT_TRUE(r) << c.payload << ": " << r.error();
    EXPECT_EQ(json::to_text(*r), c.written) << c.payload;
    // What is written reads back as the same record.
    auto again = decode_payload<R>(v(c.written));
    ASSERT_TRUE(again) << c.written << ": " << again.error();
    EXPECT_EQ(json::to_text(*again), c.written);
  }
}

// An envelope and the kind and compact payload it must carry.
struct Built {
  Envelope envelope;
  std::string_view kind;
  std::string_view payload;
};

inline void expect_envelopes(std::initializer_list<Built> cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(c.envelope.protocol_version, 1u);
    EXPECT_EQ(c.envelope.kind, c.kind);
    EXPECT_EQ(json::dump(c.envelope.payload), c.payload);
  }
}

// Reads one envelope as a client does and says what came of it: "output N", "chunk S/N",
// "presence N", "repeat", "other", or the failure's text (always invalid data).
inline std::string read_numbered(SequenceChecker& seqs, Envelope env) {
  auto r = read_broker_event(std::move(env), seqs);
  if (!r) {
    EXPECT_EQ(r.error().kind, platform::IoKind::InvalidData);
    return r.error().text;
  }
  if (!*r) return "repeat";
  if (const auto* c = std::get_if<OutputChunk>(&**r)) return fmt::format("output {}", c->seq);
  if (const auto* c = std::get_if<StreamChunk>(&**r))
    return fmt::format("chunk {}/{}", c->stream_id, c->seq);
  if (const auto* p = std::get_if<NetPresenceEvent>(&**r))
    return fmt::format("presence {}", p->seq);
  return "other";
}

}  // namespace qor::daemon::testing
