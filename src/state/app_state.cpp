/*
 * Builds the shared state; running takes the tray_animating pointer, so AppState must keep
 * declaring tray_animating before running.
 */
#include "state/app_state.h"

namespace hk {

AppState::AppState(std::filesystem::path dir, std::vector<BackupProfile> loaded)
    : data_dir(std::move(dir)),
      operation_control(std::make_shared<OperationControl>()),
      tray_animating(std::make_shared<std::atomic<bool>>(false)),
      running(tray_animating),
      profiles(std::move(loaded)),
      notch_mode(std::string("smart")) {}

}  // namespace hk
