/*
 * Turns what pages and the command line hand to the shell into checked values before anything acts
 * on them. Posted messages and fetched addresses become a BridgeRequest, addresses are reduced by
 * origin_of to one comparable form, and dialog arguments and tray pixels are validated before
 * conversion. The functions keep no state; bad input comes back as a failed Result, an empty
 * string, false or a skipped entry. is_trusted_page, loopback_dev_origin and origin_host build on
 * origin_of, so a change to its normal form reaches them all.
 */
#include "shell/page_bridge.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <utility>

#include <fmt/format.h>

namespace hk {

namespace {

// The unsigned char parameter matters: std::tolower is undefined for negative values, which bytes
// above 127 become where char is signed.
std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

Result<BridgeRequest> parse_bridge_request(Json message) {
  if (!message.is_object()) return fail("橋接呼叫必須是一個含有 cmd 的 JSON 物件");
  auto cmd = message.find("cmd");
  // The order of these tests matters: get_ref throws on a value that is not a string, so is_string
  // has to come first.
  if (cmd == message.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
    return fail("橋接呼叫缺少 cmd 欄位，或 cmd 不是文字");
  BridgeRequest request{cmd->get<std::string>(), Json::object()};
  if (auto args = message.find("args"); args != message.end() && !args->is_null()) {
    if (!args->is_object()) return fail(fmt::format("指令 {} 的參數必須是 JSON 物件", request.cmd));
    request.args = std::move(*args);
  }
  // A value that is not a string simply compares unequal to "text", so true or null leaves the
  // flag off without an error.
  if (auto answer = message.find("answer"); answer != message.end() && *answer == "text")
    request.answer_as_text = true;
  return request;
}

Result<BridgeRequest> parse_fetch_request(std::string_view command, std::string_view args) {
  // Reading commands only: a fetch is a plain address, which must never change anything.
  static constexpr std::string_view kFetchable[] = {"list_snapshots", "list_snapshot_summaries",
                                                    "list_snapshot_files"};
  // The name is checked before the arguments are parsed, so a refused command gets this error
  // whatever its args hold.
  if (std::find(std::begin(kFetchable), std::end(kFetchable), command) == std::end(kFetchable))
    return fail(fmt::format("指令 {} 不能以網址讀取", command));
  // The last initializer sets answer_as_text, since a fetch has no "answer" field to ask for it.
  BridgeRequest request{std::string(command), Json::object(), true};
  if (args.empty()) return request;
  auto parsed = parse_json_strict(args);
  if (!parsed || !parsed->is_object())
    return fail(fmt::format("指令 {} 的參數必須是 JSON 物件", command));
  request.args = std::move(*parsed);
  return request;
}

std::string origin_of(std::string_view uri) {
  std::size_t colon = uri.find("://");
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string_view scheme = uri.substr(0, colon);
  std::string_view rest = uri.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User information would let "app://localhost@elsewhere" pass for the built-in pages.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return {};
  return lower(scheme) + "://" + lower(authority);
}

bool is_trusted_page(std::string_view uri, const std::optional<std::string>& dev_origin) {
  std::string origin = origin_of(uri);
  if (origin.empty()) return false;
  return origin == kAppOrigin || (dev_origin && origin == *dev_origin);
}

Result<std::string> loopback_dev_origin(std::string_view url) {
  std::string origin = origin_of(url);
  // origin_of changes letter case but not length, so this skips exactly the origin and leaves the
  // path; with an empty origin, rest is the whole url.
  std::string_view rest = url.substr(std::min(url.size(), origin.size()));
  auto refuse = [&] {
    return fail(fmt::format(
        "{}: the development server must be http://127.0.0.1:PORT, http://localhost:PORT or "
        "http://[::1]:PORT",
        url));
  };
  if (!origin.starts_with("http://") || (!rest.empty() && rest != "/")) return refuse();
  std::string_view authority = std::string_view(origin).substr(7);
  std::size_t port_colon = authority.rfind(':');
  if (port_colon == std::string_view::npos) return refuse();
  std::string_view host = authority.substr(0, port_colon);
  std::string_view port = authority.substr(port_colon + 1);
  if (host != "127.0.0.1" && host != "localhost" && host != "[::1]") return refuse();
  if (port.empty() || port.size() > 5 ||
      !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; }))
    return refuse();
  return origin;
}

std::string origin_host(std::string_view origin) {
  std::string normal = origin_of(origin);
  if (normal.empty()) return {};
  std::string_view authority = std::string_view(normal).substr(normal.find("://") + 3);
  std::size_t port_colon = authority.rfind(':');
  // A colon inside "[…]" belongs to an IPv6 address, not to a port.
  if (port_colon != std::string_view::npos &&
      authority.find(']', port_colon) == std::string_view::npos)
    authority = authority.substr(0, port_colon);
  return std::string(authority);
}

std::vector<std::string> cors_allowlist(const std::vector<std::string>& origins) {
  std::vector<std::string> patterns;
  for (const std::string& origin : origins) {
    std::string host = origin_host(origin);
    if (host.empty()) continue;
    std::string pattern = origin.substr(0, origin.find("://")) + "://" + host + "/*";
    // Ports are gone by now, so ports 8443 and 9443 of one host give the same pattern, which is
    // kept once.
    if (std::ranges::find(patterns, pattern) == patterns.end()) patterns.push_back(pattern);
  }
  return patterns;
}

std::string_view event_dispatch_script() {
  // The prefix written here has to stay equal to kEventTypePrefix.
  return "window.dispatchEvent(new CustomEvent('harborkeep:' + name, "
         "{detail: {event: name, payload: JSON.parse(payload)}}));";
}

Result<std::string> folder_dialog_title(const Json& args) {
  // A missing key passes, but an explicit null is refused, unlike a null title.
  if (auto directory = args.find("directory");
      directory != args.end() && !(directory->is_boolean() && directory->get<bool>()))
    return fail("資料夾對話框只能選擇資料夾（directory 必須為 true）");
  if (auto multiple = args.find("multiple");
      multiple != args.end() && !(multiple->is_boolean() && !multiple->get<bool>()))
    return fail("資料夾對話框只能選擇一個資料夾（multiple 必須為 false）");
  auto title = args.find("title");
  if (title == args.end() || title->is_null()) return std::string();
  if (!title->is_string()) return fail("資料夾對話框的 title 必須是文字");
  return title->get<std::string>();
}

Result<FolderDialogTexts> folder_dialog_texts(const Json& args) {
  FolderDialogTexts texts;
  HK_ASSIGN_OR_RETURN(texts.title, folder_dialog_title(args));
  if (texts.title.empty()) texts.title = "選擇資料夾";
  texts.accept = "選擇";
  texts.cancel = "取消";
  // The pairs point into texts, so a given label overwrites its default in place, while a missing,
  // null or empty one leaves it.
  for (auto [key, text] :
       {std::pair{"acceptLabel", &texts.accept}, std::pair{"cancelLabel", &texts.cancel}}) {
    auto given = args.find(key);
    if (given == args.end() || given->is_null()) continue;
    if (!given->is_string()) return fail(fmt::format("資料夾對話框的 {} 必須是文字", key));
    if (!given->get<std::string>().empty()) *text = given->get<std::string>();
  }
  return texts;
}

Result<std::vector<std::uint8_t>> argb32_network_order(const TrayImage& icon) {
  // The width is widened first so that the product is not computed in int. The exact match also
  // keeps the loop's read of rgba[i + 3] in range.
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4)
    return fail(fmt::format("圖示大小 {}×{} 與 {} 位元組的像素資料不符", icon.width, icon.height,
                            icon.rgba.size()));
  std::vector<std::uint8_t> argb(icon.rgba.size());
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    argb[i] = icon.rgba[i + 3];
    argb[i + 1] = icon.rgba[i];
    argb[i + 2] = icon.rgba[i + 1];
    argb[i + 3] = icon.rgba[i + 2];
  }
  return argb;
}

}  // namespace hk
