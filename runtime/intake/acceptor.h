#pragma once

// The acceptor: a per-node gate the host consults for every decoded observation before it uses
// it. It is independent of the coordinator (neither calls the other) and keeps the stream of one
// source uniform, since the coordinator does not compare the observations' source ids.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kavor_runtime.h"
#include "runtime/intake/observation.h"

namespace kavor {

// One node's session. A new session is empty: empty texts, revision 0, not synthetic, enabled,
// no frame accepted, zero counters, no payload.
struct Session {
  std::string node_run_id;
  std::string camera_serial;
  std::string camera_stream_id;
  std::string hardware_epoch_id;  // empty until confirmed, and again after a reset
  std::uint64_t config_revision = 0;
  bool synthetic = false;
  bool enabled = true;
  std::uint64_t last_frame_seq = 0;  // meaningful only with has_last
  bool has_last = false;
  std::uint64_t accepted = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t missed = 0;  // skipped frame_seq values; the first accepted frame counts its own
  std::vector<std::uint8_t> last_payload;  // exact bytes of the last accepted observation
};

// An acceptor holds at most this many sessions.
inline constexpr std::size_t kMaxSessions = 16;

}  // namespace kavor

// The handle the host holds: the acceptor's session table, by node_id compared bytewise. Sessions
// are added, never removed. One thread at a time; no locks.
struct KavorAcceptor {
  std::map<std::string, kavor::Session, std::less<>> sessions;
};

namespace kavor {

// Registers or updates the session of config.node_id. Strings are copied with string_copy first
// (node_id, then the limit check, then the other three), and the session is changed only once
// nothing can fail any more, so every refusal and every failed allocation leaves the acceptor as
// it was. Refusals are std::invalid_argument: "invalid string view", "session limit" and
// "identity/source change requires session reset" (identity or synthetic flag changed while
// `reset` is false).
void acceptor_session(KavorAcceptor& acceptor, const KavorSessionConfig& config, bool reset);

// Sets the hardware epoch of a registered node (an empty epoch clears it). Refusals are
// std::invalid_argument: "invalid string view", "unregistered hardware node".
void acceptor_hardware_epoch(KavorAcceptor& acceptor, KavorStringView node_id, KavorStringView epoch_id);

// Checks `observation`, received under `node_id`, and answers a KavorAcceptResult; the first
// failing check decides. Only results 0 and 1 change the session, and only they write `out`.
// Throws std::invalid_argument("invalid string view") for a bad node_id or, with the source
// open, source_id; a failed allocation throws and changes nothing.
int acceptor_accept(KavorAcceptor& acceptor, const Owned& observation, KavorStringView node_id, bool source_open,
                    KavorStringView source_id, KavorAcceptance& out);

}  // namespace kavor
