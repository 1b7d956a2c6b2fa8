#pragma once

// What every suite that calls the exports needs: owners of the libraries' handles (the example
// host's one owner template) and the texts and bytes that cross the exports.

#include <cstring>
#include <string>

#include "examples/handle_owner.h"
#include "kavor_runtime.h"
#include "support/observation_builder.h"

namespace kavor_test {

using kavor_road::AcceptorPtr;
using kavor_road::BlobPtr;
using kavor_road::CoordinatorPtr;
using kavor_road::DetectorPtr;
using kavor_road::ExecutorPtr;
using kavor_road::ExposurePtr;
using kavor_road::ObservationPtr;
using kavor_road::OwnerPtr;
using kavor_road::PlanPtr;
using kavor_road::ReaderPtr;
using kavor_road::RuntimePtr;
using kavor_road::TrackerPtr;
using kavor_road::WriterPtr;

// A view of `text`, valid while `text` lives: a view of a temporary string dies with the full
// expression that made it.
inline KavorStringView sv(const std::string& text) { return {text.data(), text.size()}; }
// Literals live for the whole program, so a view of one may be kept past the call that made it;
// without this overload a literal would become a temporary string whose view dies at once.
inline KavorStringView sv(const char* text) { return {text, std::strlen(text)}; }
inline std::string str(KavorStringView view) { return std::string(view.data, view.size); }

inline std::string blob_text(const KavorJsonBlob* blob) { return str(kavor_json_blob_view(blob)); }
inline Bytes blob_bytes(const KavorJsonBlob* blob) {
  const KavorStringView view = kavor_json_blob_view(blob);
  return Bytes(view.data, view.data + view.size);
}
inline KavorStringView bytes_view(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace kavor_test
