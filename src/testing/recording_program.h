// A small shell script standing in for a child program: it appends one line per call to a log
// beside it, with its arguments and the environment variables named, and exits with a given
// status.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace hk::testing {

struct RecordingProgram {
  std::filesystem::path program;
  std::filesystem::path log;

  // Each call as "arg1 arg2 … | NAME=value NAME=value".
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::string text = read_text(log), line;
    for (char c : text) {
      if (c == '\n') {
        lines.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return lines;
  }
};

inline RecordingProgram write_recording_program(const std::filesystem::path& folder,
                                                const std::string& name,
                                                const std::vector<std::string>& env_names,
                                                int exit_status = 0) {
  RecordingProgram recording{folder / name, folder / (name + ".log")};
  std::string script = "#!/bin/sh\n{\n  printf '%s' \"$*\"\n  printf ' |'\n";
  for (const std::string& env : env_names)
    script += "  printf ' " + env + "=%s' \"${" + env + "-<unset>}\"\n";
  script += "  printf '\\n'\n} >> '" + recording.log.string() + "'\n";
  script += "exit " + std::to_string(exit_status) + "\n";
  write_text(recording.program, script);
  ::chmod(recording.program.c_str(), 0755);
  return recording;
}

}  // namespace hk::testing
