/*
 * Sets the shared flags that state.operation_control points to and then logs one line per command,
 * without looking at whether a backup is running or already paused.
 */
#include "commands/operation_control.h"

#include "state/app_state.h"

namespace hk {

void pause_operation(AppState& state) {
  state.operation_control->paused = true;
  push_log(state, LogLevel::info, "使用者已暫停目前備份作業");
}

void resume_operation(AppState& state) {
  state.operation_control->paused = false;
  push_log(state, LogLevel::info, "使用者已恢復執行備份作業");
}

void cancel_operation(AppState& state) {
  state.operation_control->cancel_requested = true;
  state.operation_control->paused = false;
  push_log(state, LogLevel::warn, "使用者已要求取消目前備份作業");
}

}  // namespace hk
