/*
 * Runs small system programs through run_command and Child to check exit status, stream handling,
 * arguments, environment and stopping. Most cases need only run_command; those about a child that
 * is still running use Child::spawn and drive it step by step.
 */
#include "support/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "testing/temp_dir.h"

namespace hk {
namespace {

TEST(Process, ReportsExitCodesAndCapturesBothStreams) {
  auto ok = run_command(Command("/bin/true"));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->success());
  auto failed = run_command(Command("/bin/false"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status.code, 1);

  Command both("/bin/sh");
  // Different text on each stream shows that the two are not mixed, and code 3 that the exit code
  // is passed on unchanged.
  both.arg("-c").arg("printf out; printf err >&2; exit 3");
  auto output = run_command(both);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->out, "out");
  EXPECT_EQ(output->err, "err");
  EXPECT_EQ(output->status.code, 3);
}

TEST(Process, ArgumentsAreNeverInterpretedByAShell) {
  Command echo("/bin/echo");
  echo.arg("$HOME; rm -rf / `id` \"quoted\" 'x'");
  auto output = run_command(echo);
  ASSERT_TRUE(output);
  // The text comes back unchanged apart from the newline that echo adds, so nothing was expanded
  // or split.
  EXPECT_EQ(output->out, "$HOME; rm -rf / `id` \"quoted\" 'x'\n");
}

TEST(Process, AddsVariablesOverTheInheritedEnvironment) {
  ::setenv("HK_INHERITED", "kept", 1);
  ::setenv("HK_REPLACED", "old", 1);
  // Prints the environment it receives, one NAME=value per line.
  Command env("/usr/bin/env");
  env.set_env("HK_REPLACED", "new").set_env("KOPIA_PASSWORD", "secret");
  auto output = run_command(env);
  ASSERT_TRUE(output);
  EXPECT_NE(output->out.find("HK_INHERITED=kept\n"), std::string::npos);
  EXPECT_NE(output->out.find("HK_REPLACED=new\n"), std::string::npos);
  // The old entry must be gone, not merely followed by the new one: a program may use whichever
  // comes first.
  EXPECT_EQ(output->out.find("HK_REPLACED=old"), std::string::npos);
  EXPECT_NE(output->out.find("KOPIA_PASSWORD=secret\n"), std::string::npos);
}

TEST(Process, MissingProgramIsASpawnError) {
  auto output = run_command(Command("/nonexistent/kopia"));
  ASSERT_FALSE(output);
  // The failure arrives as a spawn error rather than as an exit code from a started child.
  EXPECT_EQ(output.error(), std::errc::no_such_file_or_directory);
}

TEST(Process, DrainsLargeOutputOnBothStreamsWithoutBlocking) {
  Command chatty("/bin/sh");
  // 3,000,000 bytes are far more than a pipe holds by default, so the shell could not finish if
  // the parent waited before reading.
  chatty.arg("-c").arg("head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2");
  auto output = run_command(chatty);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->out.size(), 3000000u);
  EXPECT_EQ(output->err.size(), 3000000u);
}

TEST(Process, FeedsStandardInputAndDiscardsWhenAsked) {
  Command cat("/bin/cat");
  // cat ends only at end of input, so this also checks that the pipe is closed after the text.
  cat.input = std::string("via stdin");
  auto echoed = run_command(cat);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->out, "via stdin");

  Command quiet("/bin/sh");
  quiet.arg("-c").arg("echo hidden; echo hidden >&2").streams(Stdio::discard, Stdio::discard);
  auto discarded = run_command(quiet);
  ASSERT_TRUE(discarded);
  EXPECT_EQ(discarded->out, "");
  EXPECT_EQ(discarded->err, "");
}

TEST(Process, PollsAndKillsARunningChild) {
  Command sleeper("/bin/sleep");
  sleeper.arg("30");
  auto child = Child::spawn(sleeper);
  ASSERT_TRUE(child);
  // An empty result means the child is still running.
  EXPECT_FALSE(child->try_wait());
  child->kill();
  // kill only sends the signal; wait reaps the child and stores the status.
  Output output = child->wait();
  EXPECT_EQ(output.status.signal, SIGKILL);
  EXPECT_FALSE(output.success());
}

// A stopped child first gets the chance to end on its own (the engine removes its partial
// data then); one that ignores the request is killed after the grace time.
TEST(Process, StopAsksFirstThenKills) {
  testing::TempDir temp;
  // In both scripts $0 is the marker path, and the .ready file is created after the trap is set.
  // The first script sleeps in short steps because a shell runs its trap only once the current
  // command has ended. In the second, the ignored signal stays ignored across exec, so sleep never
  // reacts to SIGTERM.
  struct Case {
    const char* name;
    std::string script;
    int code;
    int signal;
  } cases[] = {
      {"ends when asked", "trap 'echo cleaned; exit 3' TERM; : > \"$0.ready\"; while :; do sleep 0.05; done",
       3, 0},
      {"ignores the request", "trap '' TERM; : > \"$0.ready\"; exec sleep 30", -1, SIGKILL},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::path marker = temp / ("child" + std::to_string(n++));
    Command command("/bin/sh");
    command.arg("-c").arg(c.script).arg(marker.string());
    auto child = Child::spawn(command);
    ASSERT_TRUE(child);
    // Without this wait SIGTERM could arrive before the trap is in place and end the shell by its
    // default action.
    while (!std::filesystem::exists(marker.string() + ".ready"))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    child->stop(std::chrono::milliseconds(300));
    // stop has already reaped the child, so this returns the stored status.
    ASSERT_TRUE(child->try_wait());
    // stop doesn't join the reader threads; wait does, which makes the output complete.
    Output output = child->wait();
    EXPECT_EQ(output.status.code, c.code);
    EXPECT_EQ(output.status.signal, c.signal);
    if (c.code == 3) {
      EXPECT_EQ(output.out, "cleaned\n");
    }
  }
}

}  // namespace
}  // namespace hk
