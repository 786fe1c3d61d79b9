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
  // The page asked for the answer as its JSON text ("answer": "text"), to parse a large answer
  // where it likes (off its own thread).
  bool answer_as_text = false;
};

// Reads {cmd, args, answer} as a page posts it. `args` may be missing or null (no arguments);
// it is moved out of `message`, never copied. `answer` other than "text" asks for the value
// itself.
Result<BridgeRequest> parse_bridge_request(Json message);

// The built-in pages may also fetch the answer of a command that only reads and whose answer
// can be large, as app://localhost/bridge/<command>?args=<JSON object>: the body comes straight
// into the fetching thread (a worker), never through the page's own thread. Answer: status 200
// with the JSON text, or 422 with the error text.
inline constexpr std::string_view kFetchPathPrefix = "/bridge/";

// The command and arguments of a fetched address: `command` is the path after the prefix,
// `args` the decoded text of the query's `args` (empty: no arguments). Refuses every command that
// is not one of the reading ones.
Result<BridgeRequest> parse_fetch_request(std::string_view command, std::string_view args);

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

// The host of an origin "scheme://host[:port]", without the port ("" when there is none).
std::string origin_host(std::string_view origin);

// The address patterns for which the web views lift cross-origin checks: every path on the
// hosts of `origins`, so that the pages' requests to the configured services work whatever
// cross-origin headers those servers send. WebKit matches such patterns on the host alone.
std::vector<std::string> cors_allowlist(const std::vector<std::string>& origins);

// The body of the function that delivers one event inside a page; its arguments are `name`
// (text) and `payload` (the payload as JSON text).
std::string_view event_dispatch_script();

// The arguments of the folder dialog: {directory: true, multiple: false, title}. Answers the
// title (empty when none was given).
Result<std::string> folder_dialog_title(const Json& args);

// What the folder dialog shows, in the page's language: its title and the texts of its two
// buttons, each the Chinese default when the page gave none (or an empty one).
struct FolderDialogTexts {
  std::string title;
  std::string accept;
  std::string cancel;
};

// The arguments of the folder dialog: {directory: true, multiple: false, title, acceptLabel,
// cancelLabel}, the texts optional.
Result<FolderDialogTexts> folder_dialog_texts(const Json& args);

// The tray icon as StatusNotifierItem pixmaps carry it: ARGB32 in network byte order, that
// is the bytes A, R, G, B for each pixel, row by row. Fails when the pixel count does not
// match the size.
Result<std::vector<std::uint8_t>> argb32_network_order(const TrayImage& icon);

}  // namespace hk
