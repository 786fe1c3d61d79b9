// The headless shell: the scripting interface and the backbone of the integration tests.
// It reads one JSON command per line on standard input and writes one JSON object per line:
// answers, events, and every call the core makes on the desktop (windows, tray, notch).
//
// In:  {"id": <any>, "cmd": "<name>", "args": {…}}        a command ("args" may be left out)
//      {"id": <any>, "user": "menu_item", "item": "<id>"}  the user picks a tray menu item
//      {"id": <any>, "user": "tray_click"}                the user clicks the tray icon
//      {"id": <any>, "user": "close_window", "label": "main"}
// Out: {"id": …, "ok": true, "result": …} | {"id": …, "ok": false, "error": "…"}
//      {"event": "<name>", "payload": …}
//      {"shell": "<call>", …}
// A desktop notification is {"shell": "notify", "id": …, "title": …, "body": …}.
// An icon line ("create_tray", "set_tray_icon") names its image by "icon"."frame", numbered
// in order of first use; only the first use also carries "rgba": base64 of the RGBA bytes.
//
// Plain commands run one at a time in input order on the main loop; asynchronous commands
// answer when their work ends while later lines are read and dispatched. At end of input the
// driver waits for outstanding answers and running background work, then exits with 0.
#pragma once

#include <cstdio>
#include <istream>
#include <memory>

#include "shell/shell.h"

namespace hk {

std::unique_ptr<Shell> make_headless_shell(std::istream& input, std::FILE* output,
                                           MonitorInfo primary_monitor);

}  // namespace hk
