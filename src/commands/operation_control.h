// The pause, resume and cancel commands. They only set the shared flags and log; the running
// manual backups act on the flags at their next checkpoint.
#pragma once

namespace hk {

struct AppState;

void pause_operation(AppState& state);
void resume_operation(AppState& state);
// Sets cancel_requested before clearing paused, so a held backup wakes to the cancel.
void cancel_operation(AppState& state);

}  // namespace hk
