// Failed allocations: every allocation a call makes is failed in turn, and the call must answer
// its failure with the allocation's message while leaving the acceptor exactly as it was, or
// leave no document behind. This program replaces the global operator new, so it holds nothing
// else.

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <string>

#include "kavor_runtime.h"
#include "runtime/intake/acceptor.h"
#include "runtime_fixture.h"
#include "support/allocation.h"

namespace {

using kavor_test::ObservationBuilder;
using kavor_test::ObservationPtr;
using kavor_test::sv;

// Compares every session field that accept and registration change, the kept payload included. The
// copy taken before a call is therefore fully checked against the result.
bool same_session(const kavor::Session& a, const kavor::Session& b) {
  return a.node_run_id == b.node_run_id && a.camera_serial == b.camera_serial &&
         a.camera_stream_id == b.camera_stream_id && a.hardware_epoch_id == b.hardware_epoch_id &&
         a.config_revision == b.config_revision && a.synthetic == b.synthetic && a.enabled == b.enabled &&
         a.last_frame_seq == b.last_frame_seq && a.has_last == b.has_last && a.accepted == b.accepted &&
         a.duplicates == b.duplicates && a.missed == b.missed && a.last_payload == b.last_payload;
}

bool same_sessions(const KavorAcceptor& a, const KavorAcceptor& b) {
  // Sizes are compared first, so y never runs past b's end while x walks a.
  if (a.sessions.size() != b.sessions.size()) return false;
  for (auto x = a.sessions.begin(), y = b.sessions.begin(); x != a.sessions.end(); ++x, ++y) {
    if (x->first != y->first || !same_session(x->second, y->second)) return false;
  }
  return true;
}

// Runs `call` with the 1st, 2nd, ... allocation failing until it succeeds. Each failure must
// answer -1 with the allocation's message and leave the acceptor unchanged. Returns how many
// allocations were failed.
int fail_each_allocation(KavorAcceptor& acceptor, int success, const std::function<int(char*, size_t)>& call) {
  for (long n = 0;; ++n) {
    // A snapshot by value, taken before any allocation is failed, to compare against after a
    // failed call.
    const KavorAcceptor before = acceptor;
    char error[64] = "";
    kavor_test::fail_allocation_after(n);
    const int result = call(error, sizeof error);
    // A failure is counted only if an allocation was actually failed and the call did not succeed.
    // Once the call makes fewer than n + 1 allocations, nothing fails and n is the number of
    // allocations it needed.
    const bool failed_one = kavor_test::allocation_failed() && result != success;
    // Allocations are allowed again before any EXPECT, so the test framework's own allocations are
    // not failed.
    kavor_test::allow_allocations();
    if (!failed_one) {
      EXPECT_EQ(result, success) << error;
      return static_cast<int>(n);
    }
    EXPECT_EQ(result, -1) << "allocation " << n;
    // The call is expected to answer with std::bad_alloc's own message copied into error.
    EXPECT_STREQ(error, std::bad_alloc().what()) << "allocation " << n;
    EXPECT_TRUE(same_sessions(acceptor, before)) << "allocation " << n << " changed the acceptor";
  }
}

// Longer than any short-string buffer, so every copy allocates.
const std::string kNode = "node-with-a-long-name-0";
const std::string kRun = "run-with-a-long-identifier";
const std::string kSerial = "serial-with-a-long-number";
const std::string kStream = "stream-with-a-long-name";
const std::string kSource = "source-with-a-long-name";

// A synthetic frame with synthetic sync (state 2), built to match the synthetic config below. Its
// long strings make every copy allocate.
ObservationBuilder frame(std::uint64_t frame_seq, std::size_t points) {
  ObservationBuilder b = kavor_test::capture_frame(kNode, points);
  b.source_id = kSource;
  b.node_run_id = kRun;
  b.camera_serial = kSerial;
  b.camera_stream_id = kStream;
  b.sync_state = 2;
  b.synthetic = true;
  b.frame_seq = frame_seq;
  return b;
}

TEST(AllocationFailure, AcceptorCallsChangeNothingWhenMemoryRunsOut) {
  // Creation itself is expected to fail cleanly when its first allocation fails.
  kavor_test::fail_allocation_after(0);
  EXPECT_EQ(kavor_acceptor_create(), nullptr);
  kavor_test::allow_allocations();

  KavorAcceptor* made = kavor_acceptor_create();
  ASSERT_NE(made, nullptr);
  KavorAcceptor& acceptor = *made;
  KavorSessionConfig config{sv(kNode), sv(kRun), sv(kSerial), sv(kStream), 7, 1, 1};
  const auto session = [&](int reset) {
    return [&, reset](char* error, size_t size) { return kavor_acceptor_session(&acceptor, &config, reset, error, size); };
  };
  EXPECT_GT(fail_each_allocation(acceptor, 0, session(0)), 4) << "a new session";
  EXPECT_GT(fail_each_allocation(acceptor, 0, [&](char* error, size_t size) {
              return kavor_acceptor_hardware_epoch(&acceptor, sv(kNode), sv(kSource), error, size);
            }),
            1)
      << "hardware epoch";

  const auto accept = [&](const ObservationPtr& observation, int expected) {
    KavorAcceptance out{};
    return fail_each_allocation(acceptor, expected, [&](char* error, size_t size) {
      return kavor_acceptor_accept(&acceptor, observation.get(), sv(kNode), 1, sv(kSource), &out, error, size);
    });
  };
  const ObservationPtr small = kavor_test::decode(frame(1, 0).encode());
  const ObservationPtr large = kavor_test::decode(frame(2, 64).encode());
  // small has no points and large has 64. The second accept makes the kept payload grow, and the
  // third repeats large as a duplicate.
  EXPECT_GT(accept(small, KAVOR_ACCEPT_ACCEPTED), 2) << "node, source and payload copies";
  EXPECT_GT(accept(large, KAVOR_ACCEPT_ACCEPTED), 2) << "a payload larger than the last";
  EXPECT_GT(accept(large, KAVOR_ACCEPT_DUPLICATE), 1) << "a duplicate";

  config.config_revision = 8;
  EXPECT_GT(fail_each_allocation(acceptor, 0, session(0)), 3) << "an update";
  // The update kept the counters: small and large were accepted, and the duplicate was not counted
  // there.
  ASSERT_EQ(acceptor.sessions.begin()->second.accepted, 2u);
  EXPECT_GT(fail_each_allocation(acceptor, 0, session(1)), 3) << "a reset";
  EXPECT_EQ(acceptor.sessions.begin()->second.accepted, 0u);
  kavor_acceptor_destroy(made);
}

TEST(AllocationFailure, DocumentExportsLeaveNothingBehind) {
  const ObservationPtr observation = kavor_test::decode(kavor_test::capture_frame("node-03", 64).encode());
  using Export = KavorJsonBlob* (*)(const KavorOwnedObservation*, char*, size_t);
  // Each export is run with its 1st, 2nd, ... allocation failing until it returns a blob. Each
  // failure must return null with bad_alloc's message, and n > 0 shows at least one allocation was
  // failed.
  for (const Export make : {Export{kavor_output_observation}, Export{kavor_output_observation_cbor}}) {
    long n = 0;
    for (;; ++n) {
      char error[64] = "";
      kavor_test::fail_allocation_after(n);
      KavorJsonBlob* blob = make(observation.get(), error, sizeof error);
      const bool failed_one = kavor_test::allocation_failed() && blob == nullptr;
      kavor_test::allow_allocations();
      if (!failed_one) {
        EXPECT_NE(blob, nullptr) << error;
        kavor_json_blob_destroy(blob);
        break;
      }
      EXPECT_STREQ(error, std::bad_alloc().what());
    }
    EXPECT_GT(n, 0);
  }
}

}  // namespace
