// The page bridge's rules, free of any toolkit: which documents may call the core, what a
// call from a page looks like, how an event is handed to the pages, the shell's own folder
// dialog service, and the tray's pixel format. Every shell with web views follows them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"
#include "support/json.h"
#include "support/result.h"

namespace hk {

// The origin of the built-in pages.
inline constexpr std::string_view kAppOrigin = "app://localhost";
// The name under which the pages post to the bridge: window.webkit.messageHandlers.<name>.
inline constexpr std::string_view kBridgeHandlerName = "harborkeep";
// The shell's own folder-picker service, called through the bridge like a command. The
// name cannot collide with a command: command names are snake_case words.
inline constexpr std::string_view kFolderDialogCommand = "dialog:open_folder";
// Events reach the pages as DOM events of this type prefix plus the event's name, with
// `detail` = {event, payload}.
inline constexpr std::string_view kEventTypePrefix = "harborkeep:";

struct BridgeRequest {
  std::string cmd;
  Json args;  // always an object
};

// Reads {cmd, args} as a page posts it. `args` may be missing or null (no arguments); it is
// moved out of `message`, never copied.
Result<BridgeRequest> parse_bridge_request(Json message);

// "scheme://host[:port]" of an absolute address, scheme and host lower-cased; empty when the
// address has no authority.
std::string origin_of(std::string_view uri);

// Whether the document at `uri` may reach the bridge (and be navigated to): the built-in
// pages, and in a development run also the development server's origin.
bool is_trusted_page(std::string_view uri, const std::optional<std::string>& dev_origin);

// The development server address of "--dev-server=URL": only http on a loopback host with a
// port, so that a development run can never hand the bridge to a page off this machine.
// Answers the origin.
Result<std::string> loopback_dev_origin(std::string_view url);

// The body of the function that delivers one event inside a page; its arguments are `name`
// (text) and `payload` (the payload as JSON text).
std::string_view event_dispatch_script();

// The arguments of the folder dialog: {directory: true, multiple: false, title}. Answers the
// title (empty when none was given).
Result<std::string> folder_dialog_title(const Json& args);

// The tray icon as StatusNotifierItem pixmaps carry it: ARGB32 in network byte order, that
// is the bytes A, R, G, B for each pixel, row by row. Fails when the pixel count does not
// match the size.
Result<std::vector<std::uint8_t>> argb32_network_order(const TrayImage& icon);

}  // namespace hk
