#include "runtime/intake/acceptor.h"

#include <stdexcept>
#include <utility>

#include "runtime/intake/host_text.h"

namespace kavor {
namespace {

bool same_identity(const Session& session, const std::string& node_run_id, const std::string& camera_serial,
                   const std::string& camera_stream_id) {
  return session.node_run_id == node_run_id && session.camera_serial == camera_serial &&
         session.camera_stream_id == camera_stream_id;
}

// A hardware-synchronised observation belongs to the session's confirmed epoch, whose id is
// also the source id of a hardware-synchronised stream. Other sync states skip the check.
bool outside_hardware_epoch(const Session& session, const kavor_wire::Observation& o) {
  if (o.sync_state != kavor_wire::kHardwareSync) return false;
  return session.hardware_epoch_id.empty() || o.synthetic || o.epoch_id != session.hardware_epoch_id ||
         o.source_id != session.hardware_epoch_id;
}

// Makes `payload` a copy of `bytes`. New storage is allocated before the old is let go, so a
// failed allocation leaves the payload as it was; within its capacity nothing is allocated.
void replace_payload(std::vector<std::uint8_t>& payload, const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() > payload.capacity()) {
    std::vector<std::uint8_t> fresh(bytes);
    payload.swap(fresh);
  } else {
    payload.assign(bytes.begin(), bytes.end());
  }
}

void write_acceptance(const Session& session, KavorAcceptance& out) {
  out.last_frame_seq = session.last_frame_seq;
  out.has_last = session.has_last ? 1u : 0u;
  out.reserved = 0;
  out.accepted = session.accepted;
  out.duplicates = session.duplicates;
  out.missed = session.missed;
}

}  // namespace

void acceptor_session(KavorAcceptor& acceptor, const KavorSessionConfig& config, bool reset) {
  std::string node_id = string_copy(config.node_id);
  auto found = acceptor.sessions.find(node_id);
  if (found == acceptor.sessions.end() && acceptor.sessions.size() >= kMaxSessions) {
    throw std::invalid_argument("session limit");
  }
  std::string node_run_id = string_copy(config.node_run_id);
  std::string camera_serial = string_copy(config.camera_serial);
  std::string camera_stream_id = string_copy(config.camera_stream_id);
  const bool synthetic = config.synthetic != 0;
  if (!reset && found != acceptor.sessions.end() &&
      (!same_identity(found->second, node_run_id, camera_serial, camera_stream_id) ||
       found->second.synthetic != synthetic)) {
    throw std::invalid_argument("identity/source change requires session reset");
  }
  if (found == acceptor.sessions.end()) {
    // The only allocation that touches the acceptor; a failure inserts nothing.
    found = acceptor.sessions.emplace(std::move(node_id), Session{}).first;
  } else if (reset) {
    found->second = Session{};
  }
  // From here on only moves and scalar stores: nothing can fail half-way.
  Session& session = found->second;
  session.node_run_id = std::move(node_run_id);
  session.camera_serial = std::move(camera_serial);
  session.camera_stream_id = std::move(camera_stream_id);
  session.config_revision = config.config_revision;
  session.synthetic = synthetic;
  session.enabled = config.enabled != 0;
}

void acceptor_hardware_epoch(KavorAcceptor& acceptor, KavorStringView node_id, KavorStringView epoch_id) {
  const std::string node = string_copy(node_id);
  const auto found = acceptor.sessions.find(node);
  if (found == acceptor.sessions.end()) throw std::invalid_argument("unregistered hardware node");
  std::string epoch = string_copy(epoch_id);
  found->second.hardware_epoch_id = std::move(epoch);
}

int acceptor_accept(KavorAcceptor& acceptor, const Owned& observation, KavorStringView node_id, bool source_open,
                    KavorStringView source_id, KavorAcceptance& out) {
  const std::string node = string_copy(node_id);
  const auto found = acceptor.sessions.find(node);
  if (found == acceptor.sessions.end()) return KAVOR_ACCEPT_NO_SESSION;
  Session& session = found->second;
  const kavor_wire::Observation& o = observation.observation;
  if (o.node_id != node || !same_identity(session, o.node_run_id, o.camera_serial, o.camera_stream_id)) {
    return KAVOR_ACCEPT_IDENTITY;
  }
  if (!session.enabled) return KAVOR_ACCEPT_DISABLED;
  if (o.synthetic != session.synthetic) return KAVOR_ACCEPT_SYNTHETIC;
  if (o.config_revision != session.config_revision) return KAVOR_ACCEPT_CONFIG_REVISION;
  if (outside_hardware_epoch(session, o)) return KAVOR_ACCEPT_HARDWARE_EPOCH;
  if (!source_open) return KAVOR_ACCEPT_SOURCE;
  if (o.source_id != string_copy(source_id)) return KAVOR_ACCEPT_SOURCE;

  if (session.has_last && o.frame_seq <= session.last_frame_seq) {
    if (o.frame_seq != session.last_frame_seq || observation.bytes != session.last_payload) {
      return KAVOR_ACCEPT_STALE_FRAME;
    }
    ++session.duplicates;
    write_acceptance(session, out);
    return KAVOR_ACCEPT_DUPLICATE;
  }
  // The copy is the only step that can fail; the bookkeeping follows it.
  replace_payload(session.last_payload, observation.bytes);
  // Frames skipped since the last accepted one; before any, every frame below this one. The sum
  // never exceeds last_frame_seq + 1, so it cannot wrap.
  session.missed += session.has_last ? o.frame_seq - session.last_frame_seq - 1 : o.frame_seq;
  session.has_last = true;
  session.last_frame_seq = o.frame_seq;
  ++session.accepted;
  write_acceptance(session, out);
  return KAVOR_ACCEPT_ACCEPTED;
}

}  // namespace kavor
