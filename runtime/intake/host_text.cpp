/*
 * Implements the boundary text helpers: bounded copies of host string views and snprintf writes
 * into caller error buffers.
 */
#include "runtime/intake/host_text.h"

#include <cstdio>
#include <stdexcept>

namespace kavor {

std::string string_copy(KavorStringView view) {
  if (view.size > kMaxHostTextBytes || (view.data == nullptr && view.size != 0)) {
    throw std::invalid_argument("invalid string view");
  }
  // Returning here means null data with size 0 never reaches the string constructor.
  if (view.size == 0) return {};
  return std::string(view.data, view.size);
}

void error_out(char* error, std::size_t error_size, const char* message) noexcept {
  if (error != nullptr && error_size != 0) std::snprintf(error, error_size, "%s", message);
}

}  // namespace kavor
