// Test fixture: a small shell script standing in for a program (kopia, rclone, …). Each run
// records its arguments (NUL-separated) and its environment into the fixture's folder, prints
// what the test asked for and exits with the status the test chose, both per sub-command
// ("<first argument>-<second argument>", e.g. "repository-create" or "--version-").
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace hk::testing {

struct RecordedCall {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};

class RecordingProgram {
 public:
  explicit RecordingProgram(const std::filesystem::path& program) : program_(program) {
    std::filesystem::create_directories(calls_dir());
    std::filesystem::create_directories(control_dir());
    std::string calls = calls_dir().string(), control = control_dir().string();
    write_text(program_,
               "#!/bin/sh\n"
               "calls='" +
                   calls +
                   "'\n"
                   "control='" +
                   control +
                   "'\n"
                   "n=$(ls \"$calls\" | wc -l)\n"
                   "f=\"$calls/$(printf %04d \"$n\")\"\n"
                   "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$f.args\"\n"
                   "env -0 > \"$f.env\"\n"
                   "mv \"$f.args\" \"$f\"\n"
                   "key=\"$1-$2\"\n"
                   "[ -f \"$control/out-$key\" ] && cat \"$control/out-$key\"\n"
                   "[ -f \"$control/err-$key\" ] && cat \"$control/err-$key\" >&2\n"
                   "[ -f \"$control/exit-$key\" ] && exit \"$(cat \"$control/exit-$key\")\"\n"
                   "[ -f \"$control/exit\" ] && exit \"$(cat \"$control/exit\")\"\n"
                   "exit 0\n");
    ::chmod(program_.c_str(), 0755);
  }

  const std::filesystem::path& path() const { return program_; }

  // What a sub-command prints and how it exits from now on.
  void answer(const std::string& key, int exit_code, const std::string& out = "",
              const std::string& err = "") const {
    write_text(control_dir() / ("exit-" + key), std::to_string(exit_code));
    write_text(control_dir() / ("out-" + key), out);
    write_text(control_dir() / ("err-" + key), err);
  }

  // How every sub-command without its own answer exits from now on.
  void exit_with(int exit_code) const {
    write_text(control_dir() / "exit", std::to_string(exit_code));
  }

  // Every run so far, oldest first.
  std::vector<RecordedCall> calls() const {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(calls_dir())) {
      if (entry.path().extension().empty()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<RecordedCall> out;
    for (const auto& file : files) {
      RecordedCall call;
      call.args = split_nul(read_text(file));
      std::string env_file = file.string() + ".env";
      for (const std::string& entry : split_nul(read_text(env_file))) {
        auto eq = entry.find('=');
        call.env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
      }
      out.push_back(std::move(call));
    }
    return out;
  }

  void forget_calls() const {
    std::filesystem::remove_all(calls_dir());
    std::filesystem::create_directories(calls_dir());
  }

 private:
  std::filesystem::path calls_dir() const { return program_.parent_path() / (name() + ".calls"); }
  std::filesystem::path control_dir() const {
    return program_.parent_path() / (name() + ".control");
  }
  std::string name() const { return program_.filename().string(); }

  static std::vector<std::string> split_nul(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\0', start);
      if (end == std::string::npos) end = text.size();
      parts.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return parts;
  }

  std::filesystem::path program_;
};

// The runs of a RecordingProgram as one line each, "arg1 arg2 … | NAME=value …" for the
// variables named ("<unset>" when absent): compact expectations for tests that care about
// a few variables only.
struct CallLog {
  RecordingProgram program;
  std::vector<std::string> env_names;

  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    for (const RecordedCall& call : program.calls()) {
      std::string line;
      for (size_t i = 0; i < call.args.size(); ++i) line += (i ? " " : "") + call.args[i];
      line += " |";
      for (const std::string& name : env_names) {
        auto it = call.env.find(name);
        line += " " + name + "=" + (it == call.env.end() ? "<unset>" : it->second);
      }
      lines.push_back(line);
    }
    return lines;
  }
};

inline CallLog write_recording_program(const std::filesystem::path& folder, const std::string& name,
                                       const std::vector<std::string>& env_names,
                                       int exit_status = 0) {
  CallLog log{RecordingProgram(folder / name), env_names};
  if (exit_status != 0) log.program.exit_with(exit_status);
  return log;
}

}  // namespace hk::testing
