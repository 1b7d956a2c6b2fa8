#pragma once

// The observation that docs/observation-encoding.md shows and docs/admission.md admits.

#include "support/observation_builder.h"

namespace kavor_test {

// Camera "cam-0" of a hardware-synchronised installation: frame 90512, exposed by trigger 4211 of
// epoch "epoch-7", two detections. The exposure stamp is the trigger controller's time in the
// epoch's domain, and the source id is the epoch id, as the acceptor wants for hardware sync.
inline ObservationBuilder example_observation() {
  ObservationBuilder b;
  b.source_id = "epoch-7";
  b.node_id = "cam-0";
  b.node_run_id = "run-1";
  b.camera_serial = "SN-1001";
  b.camera_stream_id = "mono8";
  b.frame_seq = 90512;
  b.synthetic = false;
  b.camera_frame_id = 90533;
  b.received = StampItem{5012345678901, "host", 0, std::nullopt};      // host_receive
  b.exposure_timestamp = StampItem{42105000000, "epoch-7", 2, 1000};  // trigger_controller
  b.sync_state = 1;                                                   // hardware
  b.epoch_id = "epoch-7";
  b.trigger_id = 4211;
  b.config_revision = 3;
  b.detector_revision = "det-1";
  b.complete = true;
  b.overflow = false;
  b.capture_loss = 0;
  b.processing_loss = 0;
  b.transport_loss = std::nullopt;
  // Encoding order: x, y, area, peak, intensity_sum, flags.
  b.points = {{812.25, 401.5, 23, 255, 4890.0, 2}, {103.75, 977.125, 9, 201, 1520.5, 0}};
  return b;
}

}  // namespace kavor_test
