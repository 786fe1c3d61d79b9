// Test fixtures: a file tree described as data and created on disk, and running a piece of a
// test as an unprivileged user (CI runs as root, and root reads every file).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace hk::testing {

struct TreeNode {
  enum Kind { file, folder, link };
  Kind kind = file;
  std::string path;   // relative to the tree's root, "/"-separated
  std::string text;   // file content, or link target
  unsigned mode = 0;  // 0: leave the default
};

inline TreeNode file(std::string path, std::string text = "", unsigned mode = 0) {
  return {TreeNode::file, std::move(path), std::move(text), mode};
}
inline TreeNode folder(std::string path, unsigned mode = 0) {
  return {TreeNode::folder, std::move(path), "", mode};
}
inline TreeNode link(std::string path, std::string target) {
  return {TreeNode::link, std::move(path), std::move(target), 0};
}

// Creates the nodes in order below `root` (parents as needed). Modes are applied last, so a
// folder can be made unreadable after its contents were written.
inline void make_tree(const std::filesystem::path& root, const std::vector<TreeNode>& nodes) {
  for (const TreeNode& node : nodes) {
    std::filesystem::path path = root / node.path;
    std::filesystem::create_directories(path.parent_path());
    if (node.kind == TreeNode::file) write_text(path, node.text);
    if (node.kind == TreeNode::folder) std::filesystem::create_directories(path);
    if (node.kind == TreeNode::link) std::filesystem::create_symlink(node.text, path);
  }
  for (const TreeNode& node : nodes)
    if (node.mode != 0) ::chmod((root / node.path).c_str(), node.mode);
}

// Runs `body` in a child process that has given up root (as "nobody"), and returns what it
// wrote to `out` plus its exit status. The caller makes the files involved reachable for that
// user. Without root the child simply keeps the caller's user.
struct ChildResult {
  int status = -1;
  std::string out;
};
inline ChildResult run_unprivileged(const std::function<int(std::string& out)>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(99);
    std::string out;
    int status = body(out);
    size_t written = 0;
    while (written < out.size()) {
      ssize_t n = ::write(pipe_fds[1], out.data() + written, out.size() - written);
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    ::_exit(status);
  }
  ::close(pipe_fds[1]);
  ChildResult result;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) result.out.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace hk::testing
