// Running a helper program (rclone): posix_spawn with every argument a separate string,
// never a shell. Standard input comes from a byte buffer, standard output is collected into
// a buffer or sent straight to a file, standard error is kept for the error message. All
// three are served by one poll loop on the calling thread, so a blob of many megabytes is
// neither copied into a string nor handed to extra threads.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bytes.h"
#include "result.h"

namespace hk::standin {

struct ProgramRun {
  std::string program;  // a path (with a '/') or a name looked up on PATH
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // set over the inherited ones
  std::optional<ByteView> input;                         // else standard input is /dev/null
  int output_fd = -1;  // when >= 0 the child writes its standard output there
};

struct ProgramResult {
  int exit_code = -1;  // -1 when a signal ended the child
  int signal = 0;
  Bytes out;        // standard output, unless output_fd was given
  std::string err;  // the last 64 KiB of standard error
};

// Runs the program to its end. Fails only when it cannot be started or its streams cannot
// be served; the exit status is the caller's to judge. Thread-safe.
Result<ProgramResult> run_program(const ProgramRun& run);

}  // namespace hk::standin
