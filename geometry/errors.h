#pragma once

#include <stdexcept>
#include <string>

namespace kavor {

// A configured search limit was exceeded; the exports report it as status 2.
class Limit : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A detection could not be undistorted; the exports report it as status 4.
class UndistortionError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

}  // namespace kavor
