// Commands that only a test build registers (HARBORKEEP_TEST_COMMANDS): they let end-to-end
// tests drive the shell's event and window paths, and the asynchronous bridge path, before
// the subsystems that use them for real exist. Never part of a release build.
#pragma once

namespace hk {

class Dispatcher;

// test_emit {event, payload: JSON text} emits the event to every window; test_window {label,
// action: "show" | "hide"}; test_async_echo {text, delayMs} answers `text` from the pool after
// emitting "test-async-progress" from there.
void register_test_commands(Dispatcher& d);

}  // namespace hk
