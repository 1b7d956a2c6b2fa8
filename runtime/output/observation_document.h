#pragma once

// The observation JSON document ("schema_version" "0.1") of one decoded observation, and the
// JSON forms of an observation's parts that the output documents share with it: optional
// values, timestamps and frame keys. Each helper appends one JSON value to the writer and
// returns it; identifiers, counters and times are decimal texts, so no reader loses precision.

#include <string>

#include "runtime/encoding/json_writer.h"
#include "runtime/encoding/observation_format.h"
#include "runtime/intake/observation.h"

namespace kavor {

// Decimal text of the value when present, else null.
kavor_json::Writer& json_optional(kavor_json::Writer& out, const kavor_wire::OptionalU64& value);

// The timestamp object {"value","unit","domain","source","uncertainty_ns"}, or null for an
// absent stamp. A present stamp whose source code has no name (above 4) is refused with
// std::invalid_argument("invalid output timestamp source") before anything is appended.
kavor_json::Writer& json_stamp(kavor_json::Writer& out, const kavor_wire::Stamp& stamp);

// The frame key object {"node_id","node_run_id","camera_serial","camera_stream_id","frame_seq"}.
kavor_json::Writer& json_key(kavor_json::Writer& out, const kavor_wire::Observation& observation);

// The whole observation document, members in their fixed order, points in stored order.
kavor_json::Writer& json_observation(kavor_json::Writer& out, const Owned& owned);

// The document of one observation, built in a text that starts with room for a typical frame.
std::string observation_document(const Owned& owned);

}  // namespace kavor
