/*
 * Registers handlers that drive the shell directly: two run on the caller's thread, and the echo
 * runs on the pool. They take Shell& without AppState&, one of the forms the dispatcher accepts.
 */
#include "app/test_commands.h"

#include <chrono>
#include <string>
#include <thread>

#include "app/dispatcher.h"
#include "shell/shell.h"

namespace hk {

void register_test_commands(Dispatcher& d) {
  using Text = std::string;
  d.plain(
      "test_emit",
      [](Shell& shell, const Text& event, const Text& payload) -> Result<void> {
        Json parsed;
        // The payload is JSON carried as text, so a parse error is answered here and nothing is
        // emitted.
        HK_ASSIGN_OR_RETURN(parsed, parse_json_strict(payload));
        shell.emit(event, parsed);
        return {};
      },
      Arg<Text>{"event"}, Arg<Text>{"payload"});
  d.plain(
      "test_window",
      [](Shell& shell, const Text& label, const Text& action) -> Result<void> {
        if (action == "show") return shell.show_window(label);
        if (action == "hide") return shell.hide_window(label);
        return fail("action 必須是 show 或 hide");
      },
      Arg<Text>{"label"}, Arg<Text>{"action"});
  d.async(
      "test_async_echo",
      [](Shell& shell, const Text& text, std::uint64_t delay_ms) {
        // Emitted from the pool's thread before the sleep, so the event precedes the answer by at
        // least delay_ms.
        shell.emit("test-async-progress", Json{{"text", text}});
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        return text;
      },
      Arg<Text>{"text"}, Arg<std::uint64_t>{"delayMs"});
}

}  // namespace hk
