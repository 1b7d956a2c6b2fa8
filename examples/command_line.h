#pragma once

// The example host's command line. Every option is checked against what the road serves before
// anything is printed or rendered, so that a take that cannot succeed never starts: a refusal is
// one line that names the option and its range.

#include <string>

#include "road.h"

namespace kavor_road {

// The exit status of a refused command line, as scripts/kavor answers a wrong command.
inline constexpr int kUsageError = 2;

struct CommandLine {
  bool run = false;     // the options are accepted: run the take
  int exit_status = 0;  // when not run: 0 after --help, kUsageError after a refusal
  std::string message;  // a refusal's one line, without its newline
  Options options;      // the defaults with every given option applied
};

// Reads argv[1] to argv[argc - 1] over `defaults`. Every option is read first and then checked in a
// fixed order (cameras, markers, exposures, workers, out), so that the markers' range is the one of
// the cameras given anywhere on the line; a repeated option takes its last value. --out is refused
// when it, or a directory above it, is something else than a directory, or when it already holds
// one of the road's files.
CommandLine read_command_line(int argc, const char* const* argv, const Options& defaults);

// The text of --help: every option with its range and its value in `defaults`.
std::string usage(const Options& defaults);

}  // namespace kavor_road
