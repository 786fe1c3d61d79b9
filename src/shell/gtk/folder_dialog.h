// The native folder dialog the pages open through the bridge: one folder, with the title and
// button texts the page passed in its language.
#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "shell/page_bridge.h"
#include "support/json.h"

namespace hk {

// Opens the dialog, modal over `parent`, and returns at once. `done` runs once, on the main
// loop, with the chosen folder as text, or null when the user cancelled. Main thread.
void open_folder_dialog(GtkWindow* parent, const FolderDialogTexts& texts,
                        std::function<void(Json chosen)> done);

}  // namespace hk
