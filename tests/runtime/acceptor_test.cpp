// The acceptor through its exports: every result in check order, a frame sequence with gaps,
// duplicates, a session change and a reset, and the refusals of session registration and
// hardware epochs, each leaving the acceptor as it was.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kavor_runtime.h"
#include "runtime_fixture.h"

namespace {

using kavor_test::AcceptorPtr;
using kavor_test::ObservationBuilder;
using kavor_test::ObservationPtr;
using kavor_test::sv;

// A hardware-synchronised stream's source id is its epoch id.
const std::string kEpoch = "epoch-42";

// A frame of node cam-0 as its capture node sends it, in the confirmed hardware epoch.
ObservationBuilder hardware_frame(std::uint64_t frame_seq) {
  // Starts from the fixture's frame for cam-0 and sets the source id to the epoch id, so the
  // source passed at accept matches. frame_seq is set again so the builder carries the requested
  // sequence, whatever the fixture put there.
  ObservationBuilder b = kavor_test::frame("cam-0", frame_seq);
  b.source_id = kEpoch;
  b.frame_seq = frame_seq;
  return b;
}

// The session that hardware_frame matches.
struct SessionFields {
  std::string node_id = "cam-0";
  std::string node_run_id = "run-2f9c41";
  std::string camera_serial = "24117293";
  std::string camera_stream_id = "mono8-0";
  std::uint64_t config_revision = 7;
  bool synthetic = false;
  bool enabled = true;

  // The views come from sv over this object's own strings, so build the config right before the
  // call and keep the fields alive and unchanged until the call returns. The flags become 1u/0u
  // for the C record.
  KavorSessionConfig config() const {
    return {sv(node_id), sv(node_run_id), sv(camera_serial), sv(camera_stream_id), config_revision,
            synthetic ? 1u : 0u, enabled ? 1u : 0u};
  }
};

// EXPECT rather than ASSERT, so a refusal is reported with the library's message and the test goes
// on. The status is returned as well, for callers that check it themselves.
int register_session(KavorAcceptor* acceptor, const SessionFields& fields, bool reset = false) {
  const KavorSessionConfig config = fields.config();
  char error[128] = "";
  const int status = kavor_acceptor_session(acceptor, &config, reset ? 1 : 0, error, sizeof error);
  EXPECT_EQ(status, 0) << error;
  return status;
}

// Confirms epoch_id as the hardware epoch of node. An empty id clears the confirmation, as
// HardwareEpochRefusalsAndClearing shows.
int epoch(KavorAcceptor* acceptor, const std::string& node, const std::string& epoch_id) {
  char error[128] = "";
  const int status = kavor_acceptor_hardware_epoch(acceptor, sv(node), sv(epoch_id), error, sizeof error);
  EXPECT_EQ(status, 0) << error;
  return status;
}

// Fills every byte, padding included, with one nonzero pattern. A bytewise comparison can then
// show whether a refused call wrote any part of out.
KavorAcceptance patterned() {
  KavorAcceptance out;
  std::memset(&out, 0xAB, sizeof out);
  return out;
}

bool is_patterned(const KavorAcceptance& out) {
  const KavorAcceptance p = patterned();
  return std::memcmp(&out, &p, sizeof out) == 0;
}

struct Expected {
  std::uint64_t last_frame_seq;
  std::uint64_t accepted;
  std::uint64_t duplicates;
  std::uint64_t missed;
};

// Every success is expected to set has_last and leave reserved at zero, so only the frame and the
// three counters vary between checks.
void expect_acceptance(const KavorAcceptance& out, const Expected& e) {
  EXPECT_EQ(out.last_frame_seq, e.last_frame_seq);
  EXPECT_EQ(out.has_last, 1u);
  EXPECT_EQ(out.reserved, 0u);
  EXPECT_EQ(out.accepted, e.accepted);
  EXPECT_EQ(out.duplicates, e.duplicates);
  EXPECT_EQ(out.missed, e.missed);
}

// One accept call of a result-table row.
struct Call {
  SessionFields session;
  std::string hardware_epoch = kEpoch;
  bool previous = true;  // frame 100 accepted before the call (with the session enabled)
  ObservationBuilder observation = hardware_frame(101);
  std::string node_id = "cam-0";
  KavorStringView node_id_view{};  // used instead of node_id when data or size is set
  // 1 means the source is open. A row sets 0 to reach the source refusal, or to show that an
  // earlier check wins.
  int source_open = 1;
  std::string source_id = kEpoch;
  KavorStringView source_id_view{};
  bool null_acceptor = false;
  bool null_observation = false;
  bool null_out = false;
};

struct Row {
  const char* name;
  std::function<void(Call&)> edit;
  int result;
  const char* message;  // empty for every result but -1
};

// One byte over the 512-byte limit on string views, so any view built from it is refused as
// invalid.
const std::string kTooLong(513, 'x');

TEST(Acceptor, ResultTableInCheckOrder) {
  // Rows follow the order of the checks. Several rows add a fault that a later check would catch,
  // and the expected result shows which check runs first. For example, the disabled row also
  // closes the source and bumps the revision, yet gets DISABLED.
  const Row rows[] = {
      {"null acceptor", [](Call& c) { c.null_acceptor = true; }, KAVOR_ACCEPT_FAILURE, "null acceptance arguments"},
      {"null observation", [](Call& c) { c.null_observation = true; }, KAVOR_ACCEPT_FAILURE,
       "null acceptance arguments"},
      {"null out", [](Call& c) { c.null_out = true; }, KAVOR_ACCEPT_FAILURE, "null acceptance arguments"},
      {"node id over 512 bytes", [](Call& c) { c.node_id_view = sv(kTooLong); }, KAVOR_ACCEPT_FAILURE,
       "invalid string view"},
      {"node id null with a size", [](Call& c) { c.node_id_view = {nullptr, 1}; }, KAVOR_ACCEPT_FAILURE,
       "invalid string view"},
      {"no session, whatever else is wrong",
       [](Call& c) {
         // cam-9 was never registered. The closed source would give SOURCE, but the session lookup
         // comes first.
         c.node_id = "cam-9";
         c.source_open = 0;
       },
       KAVOR_ACCEPT_NO_SESSION, ""},
      {"observation of another node", [](Call& c) { c.observation.node_id = "cam-1"; }, KAVOR_ACCEPT_IDENTITY, ""},
      {"node run id", [](Call& c) { c.observation.node_run_id = "run-0"; }, KAVOR_ACCEPT_IDENTITY, ""},
      {"camera serial", [](Call& c) { c.observation.camera_serial = "24117294"; }, KAVOR_ACCEPT_IDENTITY, ""},
      {"camera stream id", [](Call& c) { c.observation.camera_stream_id = "mono8-1"; }, KAVOR_ACCEPT_IDENTITY, ""},
      {"disabled, whatever the source",
       [](Call& c) {
         // The session is registered enabled first, so frame 100 can still be accepted. The row's
         // disabled flag is applied afterwards, on re-registration.
         c.session.enabled = false;
         c.source_open = 0;
         c.observation.config_revision = 8;
       },
       KAVOR_ACCEPT_DISABLED, ""},
      {"synthetic flag", [](Call& c) { c.observation.synthetic = true; }, KAVOR_ACCEPT_SYNTHETIC, ""},
      {"config revision", [](Call& c) { c.observation.config_revision = 8; }, KAVOR_ACCEPT_CONFIG_REVISION, ""},
      {"hardware epoch not confirmed",
       [](Call& c) {
         // No epoch is confirmed, and frame 100 is not sent beforehand, since it too would be
         // refused at the epoch check.
         c.hardware_epoch = "";
         c.previous = false;
       },
       KAVOR_ACCEPT_HARDWARE_EPOCH, ""},
      {"another epoch",
       [](Call& c) {
         // Observation and call agree on epoch-43 as epoch and source. Only the mismatch with the
         // confirmed epoch-42 remains.
         c.observation.epoch_id = "epoch-43";
         c.observation.source_id = "epoch-43";
         c.source_id = "epoch-43";
       },
       KAVOR_ACCEPT_HARDWARE_EPOCH, ""},
      {"the epoch, but another source id",
       [](Call& c) {
         // The epoch id matches, but the source is not the epoch id, and the epoch check refuses
         // it. A hardware-synchronised stream's source must be its epoch.
         c.observation.source_id = "live";
         c.source_id = "live";
       },
       KAVOR_ACCEPT_HARDWARE_EPOCH, ""},
      {"synthetic observation with hardware sync at a synthetic session",
       [](Call& c) {
         // kEpoch is still confirmed, yet a synthetic observation that keeps hardware_frame's sync
         // state is refused at the epoch check. Frame 100, which is not synthetic, is not sent to
         // this synthetic session.
         c.session.synthetic = true;
         c.previous = false;
         c.observation.synthetic = true;
       },
       KAVOR_ACCEPT_HARDWARE_EPOCH, ""},
      {"source closed, its id not even read",
       [](Call& c) {
         // With the source closed, the call answers SOURCE before the over-long source view is
         // checked. The next row shows that the same view with an open source gives FAILURE.
         c.source_open = 0;
         c.source_id_view = sv(kTooLong);
       },
       KAVOR_ACCEPT_SOURCE, ""},
      {"source id over 512 bytes", [](Call& c) { c.source_id_view = sv(kTooLong); }, KAVOR_ACCEPT_FAILURE,
       "invalid string view"},
      {"another source", [](Call& c) { c.source_id = "epoch-42b"; }, KAVOR_ACCEPT_SOURCE, ""},
      {"older frame", [](Call& c) { c.observation.frame_seq = 99; }, KAVOR_ACCEPT_STALE_FRAME, ""},
      {"same frame, other bytes",
       [](Call& c) {
         // Frame 100 repeats the last sequence, but one point differs, so its encoded bytes differ
         // from the kept payload. That makes it stale rather than a duplicate.
         c.observation = hardware_frame(100);
         c.observation.points = {{1.0, 1.0, 1, 1, 1.0, 0}};
       },
       KAVOR_ACCEPT_STALE_FRAME, ""},
      {"same frame, same bytes", [](Call& c) { c.observation = hardware_frame(100); }, KAVOR_ACCEPT_DUPLICATE, ""},
      {"next frame", [](Call&) {}, KAVOR_ACCEPT_ACCEPTED, ""},
      {"unsynchronised frame without a confirmed epoch",
       [](Call& c) {
         // An unsynchronised frame without epoch or trigger ids, from source "live", needs no
         // confirmed epoch. The chained assignment keeps the observation's source and the call's
         // source equal.
         c.hardware_epoch = "";
         c.observation.sync_state = 0;
         c.observation.epoch_id.reset();
         c.observation.trigger_id.reset();
         c.observation.source_id = c.source_id = "live";
         c.previous = false;
       },
       KAVOR_ACCEPT_ACCEPTED, ""},
      {"synthetic sync at a synthetic session without an epoch",
       [](Call& c) {
         // Synthetic sync (state 2) at a synthetic session passes without any epoch, unlike the
         // hardware-synced synthetic row above.
         c.session.synthetic = true;
         c.hardware_epoch = "";
         c.previous = false;
         c.observation.synthetic = true;
         c.observation.sync_state = 2;
         c.observation.source_id = c.source_id = "sim";
       },
       KAVOR_ACCEPT_ACCEPTED, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Call c;
    row.edit(c);
    // A fresh acceptor for each row, so no row sees another's sessions, epochs or counters.
    const AcceptorPtr acceptor(kavor_acceptor_create());
    ASSERT_NE(acceptor, nullptr);
    SessionFields enabled = c.session;
    enabled.enabled = true;
    register_session(acceptor.get(), enabled);
    if (!c.hardware_epoch.empty()) epoch(acceptor.get(), "cam-0", c.hardware_epoch);
    if (c.previous) {
      const ObservationPtr previous = kavor_test::decode(hardware_frame(100).encode());
      KavorAcceptance out{};
      ASSERT_EQ(kavor_acceptor_accept(acceptor.get(), previous.get(), sv("cam-0"), 1, sv(kEpoch), &out, nullptr, 0),
                KAVOR_ACCEPT_ACCEPTED);
    }
    register_session(acceptor.get(), c.session);  // the row's enabled flag; identity unchanged

    const ObservationPtr observation = kavor_test::decode(c.observation.encode());
    ASSERT_NE(observation, nullptr);
    // A zero-initialised view means "use the string". A view with data or size set is passed as it
    // stands, including the invalid ones.
    const KavorStringView node = c.node_id_view.data != nullptr || c.node_id_view.size != 0 ? c.node_id_view
                                                                                            : sv(c.node_id);
    const KavorStringView source = c.source_id_view.data != nullptr || c.source_id_view.size != 0
                                       ? c.source_id_view
                                       : sv(c.source_id);
    // out is pre-patterned and error holds "stale". The test checks that error is written only for
    // FAILURE (-1) and that out is written only on ACCEPTED or DUPLICATE.
    KavorAcceptance out = patterned();
    char error[64] = "stale";
    const int result = kavor_acceptor_accept(c.null_acceptor ? nullptr : acceptor.get(),
                                             c.null_observation ? nullptr : observation.get(), node, c.source_open,
                                             source, c.null_out ? nullptr : &out, error, sizeof error);
    EXPECT_EQ(result, row.result);
    EXPECT_STREQ(error, row.result == KAVOR_ACCEPT_FAILURE ? row.message : "stale");
    if (row.result == KAVOR_ACCEPT_ACCEPTED || row.result == KAVOR_ACCEPT_DUPLICATE) {
      EXPECT_EQ(out.has_last, 1u);
      EXPECT_EQ(out.reserved, 0u);
      EXPECT_EQ(out.last_frame_seq, c.observation.frame_seq);
    } else {
      EXPECT_TRUE(is_patterned(out)) << "a refusal wrote out";
    }
    // The session is as before the call unless it was accepted: frame 101 still follows.
    if (c.previous && row.result != KAVOR_ACCEPT_ACCEPTED) {
      const ObservationPtr next = kavor_test::decode(hardware_frame(101).encode());
      register_session(acceptor.get(), SessionFields{});
      KavorAcceptance after{};
      ASSERT_EQ(kavor_acceptor_accept(acceptor.get(), next.get(), sv("cam-0"), 1, sv(kEpoch), &after, nullptr, 0),
                KAVOR_ACCEPT_ACCEPTED);
      expect_acceptance(after, {101, 2, row.result == KAVOR_ACCEPT_DUPLICATE ? 1u : 0u, 100});
    }
  }
}

// Accepts `b` as received from cam-0 in the hardware epoch.
int accept(KavorAcceptor* acceptor, const ObservationBuilder& b, KavorAcceptance& out) {
  // The error buffer starts empty. None of this file's sequence calls is expected to fail with -1,
  // so it must stay empty.
  const ObservationPtr observation = kavor_test::decode(b.encode());
  char error[64] = "";
  const int result = kavor_acceptor_accept(acceptor, observation.get(), sv("cam-0"), 1, sv(kEpoch), &out, error,
                                           sizeof error);
  EXPECT_STREQ(error, "");
  return result;
}

TEST(Acceptor, SequenceWithGapsDuplicatesASessionChangeAndAReset) {
  const AcceptorPtr acceptor(kavor_acceptor_create());
  SessionFields session;
  register_session(acceptor.get(), session);
  epoch(acceptor.get(), "cam-0", kEpoch);
  KavorAcceptance out{};

  // Each first frame counts every lower sequence as missed; frame 0 counts none. Frame 4 after
  // frame 1 adds 2 and 3, so missed becomes 2.
  EXPECT_EQ(accept(acceptor.get(), hardware_frame(0), out), KAVOR_ACCEPT_ACCEPTED);
  expect_acceptance(out, {0, 1, 0, 0});
  EXPECT_EQ(accept(acceptor.get(), hardware_frame(1), out), KAVOR_ACCEPT_ACCEPTED);
  expect_acceptance(out, {1, 2, 0, 0});
  EXPECT_EQ(accept(acceptor.get(), hardware_frame(4), out), KAVOR_ACCEPT_ACCEPTED);
  expect_acceptance(out, {4, 3, 0, 2});

  // Frame 4 again: the same bytes are a duplicate, any changed byte a stale frame.
  EXPECT_EQ(accept(acceptor.get(), hardware_frame(4), out), KAVOR_ACCEPT_DUPLICATE);
  // A duplicate counts but is not accepted: accepted stays 3 and last stays 4.
  expect_acceptance(out, {4, 3, 1, 2});
  ObservationBuilder changed = hardware_frame(4);
  changed.transport_loss = 1;
  // Re-patterned so that both refusals below can be shown to leave out untouched.
  out = patterned();
  EXPECT_EQ(accept(acceptor.get(), changed, out), KAVOR_ACCEPT_STALE_FRAME);
  EXPECT_EQ(accept(acceptor.get(), hardware_frame(3), out), KAVOR_ACCEPT_STALE_FRAME);
  EXPECT_TRUE(is_patterned(out));

  // A new revision without reset keeps the bookkeeping; frames of the old revision are refused.
  session.config_revision = 8;
  // Frame 5 still carries revision 7 and is refused. Accepting frame 6 then counts 5 as missed, so
  // missed rises from 2 to 3.
  register_session(acceptor.get(), session);
  EXPECT_EQ(accept(acceptor.get(), hardware_frame(5), out), KAVOR_ACCEPT_CONFIG_REVISION);
  ObservationBuilder revised = hardware_frame(6);
  revised.config_revision = 8;
  EXPECT_EQ(accept(acceptor.get(), revised, out), KAVOR_ACCEPT_ACCEPTED);
  expect_acceptance(out, {6, 4, 1, 3});

  // Another camera serial needs a reset; the refusal changes nothing.
  SessionFields replaced = session;
  replaced.camera_serial = "99999999";
  KavorSessionConfig config = replaced.config();
  char error[64] = "";
  // A changed serial without reset is refused with -1. Frame 7 is then accepted on the unchanged
  // session: accepted 5, duplicates 1, missed still 3.
  EXPECT_EQ(kavor_acceptor_session(acceptor.get(), &config, 0, error, sizeof error), -1);
  EXPECT_STREQ(error, "identity/source change requires session reset");
  revised.frame_seq = 7;
  EXPECT_EQ(accept(acceptor.get(), revised, out), KAVOR_ACCEPT_ACCEPTED);
  expect_acceptance(out, {7, 5, 1, 3});

  // With reset the session starts over: no epoch, no frames, zero counters.
  register_session(acceptor.get(), replaced, true);
  ObservationBuilder after_reset = revised;
  after_reset.camera_serial = replaced.camera_serial;
  after_reset.frame_seq = 3;  // below the old session's last frame
  EXPECT_EQ(accept(acceptor.get(), after_reset, out), KAVOR_ACCEPT_HARDWARE_EPOCH);
  epoch(acceptor.get(), "cam-0", kEpoch);
  EXPECT_EQ(accept(acceptor.get(), after_reset, out), KAVOR_ACCEPT_ACCEPTED);
  expect_acceptance(out, {3, 1, 0, 3});
  // The old identity is refused now.
  EXPECT_EQ(accept(acceptor.get(), revised, out), KAVOR_ACCEPT_IDENTITY);

  // A first frame of 7 counts seven missed frames.
  SessionFields other;
  other.node_id = "cam-1";
  // cam-1 gets its own session and epoch beside cam-0's. Its first frame 7 counts frames 0 to 6 as
  // missed.
  register_session(acceptor.get(), other);
  epoch(acceptor.get(), "cam-1", kEpoch);
  ObservationBuilder first = hardware_frame(7);
  first.node_id = "cam-1";
  const ObservationPtr observation = kavor_test::decode(first.encode());
  EXPECT_EQ(kavor_acceptor_accept(acceptor.get(), observation.get(), sv("cam-1"), 1, sv(kEpoch), &out, nullptr, 0),
            KAVOR_ACCEPT_ACCEPTED);
  expect_acceptance(out, {7, 1, 0, 7});
}

TEST(Acceptor, SessionRefusalsLeaveTheAcceptorAsItWas) {
  // Node-id validity is checked before the session limit. A new node past the limit is refused as
  // "session limit" before its run id is validated. Identity changes without reset on a known node
  // give the reset message.
  const struct {
    const char* name;
    std::function<void(SessionFields&)> edit;
    bool null_acceptor;
    bool null_config;
    const char* message;
  } rows[] = {
      {"null acceptor", [](SessionFields&) {}, true, false, "null session config"},
      {"null config", [](SessionFields&) {}, false, true, "null session config"},
      {"node id over 512 bytes", [](SessionFields& s) { s.node_id = kTooLong; }, false, false, "invalid string view"},
      {"run id over 512 bytes", [](SessionFields& s) { s.node_run_id = kTooLong; }, false, false,
       "invalid string view"},
      {"serial over 512 bytes", [](SessionFields& s) { s.camera_serial = kTooLong; }, false, false,
       "invalid string view"},
      {"stream over 512 bytes", [](SessionFields& s) { s.camera_stream_id = kTooLong; }, false, false,
       "invalid string view"},
      {"a 17th node", [](SessionFields& s) { s.node_id = "cam-16"; }, false, false, "session limit"},
      {"a 17th node with a bad run id", [](SessionFields& s) { s.node_id = "cam-16", s.node_run_id = kTooLong; },
       false, false, "session limit"},
      {"run id without reset", [](SessionFields& s) { s.node_run_id = "run-0"; }, false, false,
       "identity/source change requires session reset"},
      {"serial without reset", [](SessionFields& s) { s.camera_serial = "1"; }, false, false,
       "identity/source change requires session reset"},
      {"stream without reset", [](SessionFields& s) { s.camera_stream_id = "mono8-1"; }, false, false,
       "identity/source change requires session reset"},
      {"synthetic without reset", [](SessionFields& s) { s.synthetic = true; }, false, false,
       "identity/source change requires session reset"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const AcceptorPtr acceptor(kavor_acceptor_create());
    // Sixteen nodes fill the acceptor, so any new node id is a 17th.
    for (int n = 0; n < 16; ++n) {
      SessionFields s;
      s.node_id = "cam-" + std::to_string(n);
      register_session(acceptor.get(), s);
    }
    epoch(acceptor.get(), "cam-0", kEpoch);
    KavorAcceptance out{};
    // Frame 10 as first frame: accepted 1, missed 10.
    ASSERT_EQ(accept(acceptor.get(), hardware_frame(10), out), KAVOR_ACCEPT_ACCEPTED);

    SessionFields edited;
    edited.config_revision = 8;  // would be taken if the call succeeded
    row.edit(edited);
    const KavorSessionConfig config = edited.config();
    char error[64] = "stale";
    EXPECT_EQ(kavor_acceptor_session(row.null_acceptor ? nullptr : acceptor.get(), row.null_config ? nullptr : &config,
                                     0, error, sizeof error),
              -1);
    EXPECT_STREQ(error, row.message);

    // Revision, epoch and bookkeeping unchanged.
    EXPECT_EQ(accept(acceptor.get(), hardware_frame(12), out), KAVOR_ACCEPT_ACCEPTED);
    // Frame 12 still carries revision 7 and is accepted, so revision 8 was not taken. Frame 11
    // adds one missed frame: 10 + 1 = 11.
    expect_acceptance(out, {12, 2, 0, 11});
  }
}

TEST(Acceptor, ReregisteringOneOfSixteenNodesSucceeds) {
  const AcceptorPtr acceptor(kavor_acceptor_create());
  for (int n = 0; n < 16; ++n) {
    SessionFields s;
    s.node_id = "cam-" + std::to_string(n);
    register_session(acceptor.get(), s);
  }
  SessionFields again;
  again.node_id = "cam-15";
  again.enabled = false;
  // At the limit, an already-registered node can still be updated (here disabled), and reset with
  // a new serial.
  EXPECT_EQ(register_session(acceptor.get(), again), 0);
  again.camera_serial = "other";
  EXPECT_EQ(register_session(acceptor.get(), again, true), 0);
  // Node ids are compared bytewise: "CAM-0" is a 17th node.
  SessionFields upper;
  upper.node_id = "CAM-0";
  const KavorSessionConfig config = upper.config();
  char error[64] = "";
  EXPECT_EQ(kavor_acceptor_session(acceptor.get(), &config, 0, error, sizeof error), -1);
  EXPECT_STREQ(error, "session limit");
}

TEST(Acceptor, HardwareEpochRefusalsAndClearing) {
  const AcceptorPtr acceptor(kavor_acceptor_create());
  SessionFields synthetic;
  synthetic.synthetic = true;  // the session's kind is not examined
  register_session(acceptor.get(), synthetic);
  // Rows show the check order: null acceptor, node view, registration, then the epoch view. An
  // unregistered node is reported even when its epoch view is also invalid.
  const struct {
    const char* name;
    bool null_acceptor;
    KavorStringView node;
    KavorStringView epoch_id;
    const char* message;
  } rows[] = {
      {"null acceptor", true, sv("cam-0"), sv(kEpoch), "null acceptor"},
      {"node id null with a size", false, {nullptr, 3}, sv(kEpoch), "invalid string view"},
      {"unregistered node before a bad epoch", false, sv("cam-1"), sv(kTooLong), "unregistered hardware node"},
      {"epoch over 512 bytes", false, sv("cam-0"), sv(kTooLong), "invalid string view"},
  };
  for (const auto& row : rows) {
    char error[64] = "stale";
    EXPECT_EQ(kavor_acceptor_hardware_epoch(row.null_acceptor ? nullptr : acceptor.get(), row.node, row.epoch_id,
                                            error, sizeof error),
              -1)
        << row.name;
    EXPECT_STREQ(error, row.message) << row.name;
  }
  char error[64] = "stale";
  // A success leaves the error buffer as the caller left it.
  EXPECT_EQ(kavor_acceptor_hardware_epoch(acceptor.get(), sv("cam-0"), sv(kEpoch), error, sizeof error), 0);
  EXPECT_STREQ(error, "stale") << "a success wrote the error buffer";

  // A non-synthetic session in the epoch accepts; an empty epoch clears the confirmation.
  const AcceptorPtr hardware(kavor_acceptor_create());
  register_session(hardware.get(), SessionFields{});
  epoch(hardware.get(), "cam-0", kEpoch);
  KavorAcceptance out{};
  EXPECT_EQ(accept(hardware.get(), hardware_frame(1), out), KAVOR_ACCEPT_ACCEPTED);
  // A null epoch view of size zero clears the confirmation. It succeeds with no error buffer.
  EXPECT_EQ(kavor_acceptor_hardware_epoch(hardware.get(), sv("cam-0"), {nullptr, 0}, nullptr, 0), 0);
  EXPECT_EQ(accept(hardware.get(), hardware_frame(2), out), KAVOR_ACCEPT_HARDWARE_EPOCH);
}

// The error buffer is null with size 16; a failure is expected to write nothing there.
TEST(Acceptor, DestroyAcceptsNullAndFailuresNeedNoBuffer) {
  kavor_acceptor_destroy(nullptr);
  EXPECT_EQ(kavor_acceptor_session(nullptr, nullptr, 0, nullptr, 0), -1);
  KavorAcceptance out{};
  EXPECT_EQ(kavor_acceptor_accept(nullptr, nullptr, sv("cam-0"), 1, sv(kEpoch), &out, nullptr, 16), -1);
}

}  // namespace
