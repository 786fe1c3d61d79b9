// Loading the pages into the views: the notch view waits for the main page, so that the two do
// not compete while the main window paints for the first time; and the start-up measurement of
// bench/desktop_startup.sh, which needs the moment the main page's first content is on screen.
#pragma once

#include <webkit2/webkit2.h>

#include "shell/gtk/page_window.h"

namespace hk {

// Loads the window's document now.
void load_page(PageWindow& window);

// Loads the window's document once `main` has finished loading its own.
void load_page_after(PageWindow& window, WebKitWebView* main);

// With HARBORKEEP_REPORT_FIRST_PAINT=1 in the environment: the page in `view` says when its
// first content frame is out, and the next draw of the view prints "harborkeep: first paint at
// <CLOCK_MONOTONIC seconds>" on standard error, so that a caller holding the time of its exec
// can take the difference. Otherwise nothing. Call before the page loads.
void report_first_paint(WebKitUserContentManager* content, WebKitWebView* view);

}  // namespace hk
