/*
 * Exercises the dispatcher from argument decoding to the reply, using small handlers registered
 * inside each test and, at the end, the real command table. The fixture's call() turns the reply
 * callback into a plain return value, so plain and asynchronous commands are tested the same way.
 * Error texts are compared whole, which pins their exact wording.
 */
#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <sstream>

#include "app/blocking_pool.h"
#include "app/command_table.h"
#include "shell/headless.h"
#include "state/app_state.h"

namespace hk {
namespace {

class DispatcherTest : public ::testing::Test {
 protected:
  AppState state{"/nonexistent", {}};
  std::istringstream no_input;
  // The shell receives the raw stream pointer, so the sink is declared before it and is closed
  // only after the shell is gone.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> sink{std::fopen("/dev/null", "w"), std::fclose};
  std::unique_ptr<Shell> shell = make_headless_shell(no_input, sink.get(), {});
  BlockingPool pool;
  // Declared last because it holds references to state, shell and pool; members are destroyed in
  // reverse order, so it goes first.
  Dispatcher d{state, *shell, pool};

  // A plain command has replied before get() is reached, while an asynchronous one makes get()
  // block. That wait is also what keeps the promise, captured by reference, alive until the reply
  // arrives.
  Result<Json> call(std::string_view name, const Json& args) {
    std::promise<Result<Json>> answer;
    auto future = answer.get_future();
    d.dispatch(name, args, [&](Result<Json> r) { answer.set_value(std::move(r)); });
    return future.get();
  }
};

TEST_F(DispatcherTest, DecodesTypedArgumentsAndAnswersValues) {
  d.plain(
      "echo",
      [](std::string text, std::optional<bool> flag, std::uint64_t n) {
        return Json{{"text", text}, {"flag", flag ? Json(*flag) : Json(nullptr)}, {"n", n}};
      },
      Arg<std::string>{"text"}, OptionalArg<bool>{"flag"}, Arg<std::uint64_t>{"n"});

  EXPECT_EQ(*call("echo", {{"text", "a"}, {"n", 3}}),
            (Json{{"text", "a"}, {"flag", nullptr}, {"n", 3}}));
  EXPECT_EQ(*call("echo", {{"text", "a"}, {"flag", nullptr}, {"n", 3}}),
            (Json{{"text", "a"}, {"flag", nullptr}, {"n", 3}}));
  EXPECT_EQ((*call("echo", {{"text", "a"}, {"flag", true}, {"n", 3}}))["flag"], true);
}

TEST_F(DispatcherTest, BridgeErrorsNameTheCommandAndTheArgument) {
  d.plain(
      "need", [](std::string, std::optional<bool>) {}, Arg<std::string>{"profileId"},
      OptionalArg<bool>{"purgeBackups"});
  // Null arguments act like an empty object, so the first two cases give the same text. The array
  // is turned away before any key is looked up.
  static const struct {
    Json args;
    const char* error;
  } cases[] = {
      {Json::object(), "命令 need 缺少參數 profileId"},
      {nullptr, "命令 need 缺少參數 profileId"},
      {{{"profileId", 7}}, "命令 need 的參數 profileId 無效：需要文字，收到 integer"},
      {{{"profileId", "p"}, {"purgeBackups", "yes"}},
       "命令 need 的參數 purgeBackups 無效：需要布林值，收到 string"},
      {Json::array(), "命令 need 的參數必須是 JSON 物件"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("need", c.args).error(), c.error) << c.args;
  EXPECT_EQ(call("nope", Json::object()).error(), "未知的命令：nope");
}

TEST_F(DispatcherTest, HandlerErrorsAndExceptionsBecomeAnswers) {
  // A returned error reaches the caller unchanged, while an exception's text gets the
  // internal-error prefix.
  d.plain("fails", []() -> Result<int> { return fail("找不到指定的設定檔"); });
  d.plain("throws", []() -> int { throw std::runtime_error("boom"); });
  EXPECT_EQ(call("fails", {}).error(), "找不到指定的設定檔");
  EXPECT_EQ(call("throws", {}).error(), "內部錯誤：boom");
}

TEST_F(DispatcherTest, AsyncCommandsAnswerFromThePoolWhileOthersRun) {
  std::promise<void> release;
  // A shared future can be copied, which the handler needs because the dispatcher stores it in a
  // std::function.
  auto released = release.get_future().share();
  d.async("slow", [released] {
    released.wait();
    return std::string("done");
  });
  d.plain("quick", [] { return 1; });

  std::promise<Result<Json>> slow_answer;
  d.dispatch("slow", {}, [&](Result<Json> r) { slow_answer.set_value(std::move(r)); });
  // If plain commands waited for the pool, this call would hang, since the slow handler is
  // released only afterwards.
  EXPECT_EQ(*call("quick", {}), 1);  // not held up by the running slow command
  release.set_value();
  EXPECT_EQ(*slow_answer.get_future().get(), "done");
  // The answer is set from inside the pool's task, which may still be finishing when get()
  // returns.
  pool.wait_idle();
}

TEST_F(DispatcherTest, TheTableRecordsArgumentsOfRecords) {
  register_commands(d);
  // The detail comes from the record's own decoder; the dispatcher adds the command and argument
  // names around it.
  auto error = call("add_profile", {{"input", {{"name", "x"}}}}).error();
  EXPECT_EQ(error, "命令 add_profile 的參數 input 無效：缺少欄位 source_path");
  // A null purgeBackups passes as absent, so the handler runs and reports the unknown profile
  // itself.
  EXPECT_EQ(call("delete_profile", {{"profileId", "none"}, {"purgeBackups", nullptr}}).error(),
            "找不到指定的設定檔");
}

}  // namespace
}  // namespace hk
