/*
 * Runs the shell without a desktop: input lines become tasks on a main loop, and calls made on the
 * shell become JSON lines on the output. In run, a reader thread posts each line to the queue and
 * the loop takes tasks off one by one; handle_line then calls a hook or a command, whose result
 * goes out through answer. Shell calls may come from other threads, so the window map, queue, icon
 * numbers and output each have their own mutex, and no two are held at once. run must announce the
 * windows before the setup hook can use them.
 */
#include "shell/headless.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "shell/window_config.h"

namespace hk {

namespace {

std::string base64(const std::vector<std::uint8_t>& bytes) {
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte, which the resize drops again.
  // For 4 input bytes the buffer is 4 * 2 + 1 = 9 and the returned length 8; empty input gives an
  // empty text. The size must fit an int.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                     static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

// Numbers the distinct icon images in the order they are first used, so that a spinning icon
// costs one short line per frame and the pixels of each image are written only once.
class IconCatalogue {
 public:
  // The image's number, and whether this is its first use.
  std::pair<int, bool> number(const TrayImage& icon) {
    std::lock_guard lock(mutex_);
    // The size is taken before the insertion, so the first image gets 0 and the next new one 1;
    // for a known image the map stays as it is. The key is the pixel bytes alone, which is why
    // icon lines state width and height themselves. A copy of each distinct image stays here as
    // long as the catalogue.
    auto [it, added] = numbers_.try_emplace(icon.rgba, static_cast<int>(numbers_.size()));
    return {it->second, added};
  }

 private:
  std::mutex mutex_;
  std::map<std::vector<std::uint8_t>, int> numbers_;  // guarded by mutex_
};

// Writes whole lines: each object is one write and one flush under the lock, whatever thread
// sends it.
class LineWriter {
 public:
  explicit LineWriter(std::FILE* out) : out_(out) {}
  void write(const Json& object) { write_line(dump_compact(object)); }
  // `line`: one compact JSON object.
  void write_line(std::string line) {
    // The newline joins the text before the lock is taken, so that line and ending go out in one
    // fwrite and no other thread's output can come between them.
    line += '\n';
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
  }
  void flush() {
    std::lock_guard lock(mutex_);
    std::fflush(out_);
  }

 private:
  std::mutex mutex_;
  std::FILE* out_;  // guarded by mutex_
};

// The desktop is only simulated: a window is an entry in visible_ and the tray a flag. Entries are
// added by run and not erased afterwards, so a closed window still exists and can be shown again.
class HeadlessShell final : public Shell {
 public:
  HeadlessShell(std::istream& input, std::FILE* output, MonitorInfo monitor)
      : input_(input), out_(output), monitor_(monitor) {}

  bool has_window(std::string_view label) override {
    std::lock_guard lock(windows_mutex_);
    return visible_.contains(std::string(label));
  }
  Result<void> show_window(std::string_view label) override {
    return window_call("show_window", label, true);
  }
  Result<void> hide_window(std::string_view label) override {
    return window_call("hide_window", label, false);
  }
  // No value for the visibility: the call is reported, but the recorded state stays as it was.
  Result<void> unminimize_window(std::string_view label) override {
    return window_call("unminimize_window", label, std::nullopt);
  }
  Result<void> focus_window(std::string_view label) override {
    return window_call("focus_window", label, std::nullopt);
  }
  Result<void> move_window(std::string_view label, int x, int y) override {
    // The lock is released again before the line is written; the answer stays true because entries
    // are not erased.
    if (!has_window(label)) return no_window(label);
    out_.write({{"shell", "move_window"}, {"label", label}, {"x", x}, {"y", y}});
    return {};
  }

  void emit(std::string_view event, const Json& payload) override {
    out_.write({{"event", event}, {"payload", payload}});
  }

  Result<void> create_tray(const TraySpec& tray_spec) override {
    Json menu = Json::array();
    for (const auto& item : tray_spec.menu) menu.push_back({{"id", item.id}, {"text", item.text}});
    Json line{{"shell", "create_tray"},
              {"id", tray_spec.id},
              {"tooltip", tray_spec.tooltip},
              {"menu", menu}};
    add_icon(line, tray_spec.icon);
    out_.write(line);
    // Set after the line is out, so a setter on another thread cannot get its line in before
    // "create_tray".
    tray_created_ = true;
    return {};
  }
  Result<void> set_tray_icon(const TrayImage& icon) override {
    if (!tray_created_) return no_tray();
    Json line{{"shell", "set_tray_icon"}};
    add_icon(line, icon);
    out_.write(line);
    return {};
  }
  Result<void> set_tray_title(std::optional<std::string> title) override {
    if (!tray_created_) return no_tray();
    // A missing title goes out as null, which a reader can tell from an empty one.
    out_.write({{"shell", "set_tray_title"}, {"title", title ? Json(*title) : Json(nullptr)}});
    return {};
  }
  Result<void> set_tray_tooltip(std::string tooltip) override {
    if (!tray_created_) return no_tray();
    out_.write({{"shell", "set_tray_tooltip"}, {"tooltip", tooltip}});
    return {};
  }

  std::optional<MonitorInfo> primary_monitor() override { return monitor_; }

  void notify(const Notification& notification) override {
    out_.write({{"shell", "notify"},
                {"id", notification.id},
                {"title", notification.title},
                {"body", notification.body}});
  }

  void run_on_main(std::function<void()> fn) override {
    // On the main thread `fn` runs before this returns, ahead of tasks already queued; from other
    // threads it waits its turn in the queue.
    if (std::this_thread::get_id() == main_thread_) return fn();
    post(std::move(fn));
  }

  [[noreturn]] void exit(int code) override {
    // Must come before _Exit, which runs no destructors and need not flush stdio; write has
    // flushed the line by the time it returns.
    out_.write({{"shell", "exit"}, {"code", code}});
    std::_Exit(code);
  }

  int run(const ShellHooks& hooks, const CommandCallback& commands) override;

 private:
  // "icon" describes the image and names it by number; the first use of an image also
  // carries its pixels, base64 of the straight RGBA bytes, in "rgba".
  void add_icon(Json& line, const TrayImage& icon) {
    // For images A, B, A the frames are 0, 1, 0, and only the first two lines carry "rgba".
    auto [number, first_use] = icons_.number(icon);
    line["icon"] = {{"width", icon.width},
                    {"height", icon.height},
                    {"bytes", icon.rgba.size()},
                    {"frame", number}};
    if (first_use) line["rgba"] = base64(icon.rgba);
  }
  static std::unexpected<std::string> no_tray() { return fail("the tray item does not exist"); }

  // Shared by the calls that only name a window. An unknown label fails without writing a line; an
  // empty `visible` leaves the state alone. The inner block frees the mutex before the output is
  // written.
  Result<void> window_call(const char* call, std::string_view label, std::optional<bool> visible) {
    {
      std::lock_guard lock(windows_mutex_);
      auto it = visible_.find(std::string(label));
      if (it == visible_.end()) return no_window(label);
      if (visible) it->second = *visible;
    }
    out_.write({{"shell", call}, {"label", label}});
    return {};
  }
  static std::unexpected<std::string> no_window(std::string_view label) {
    return fail(fmt::format("window {} does not exist", label));
  }

  void post(std::function<void()> task) {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(task));
    queue_changed_.notify_one();
  }

  void handle_line(const std::string& line, const ShellHooks& hooks,
                   const CommandCallback& commands);
  // Goes through LineWriter only, so it can run on whatever thread a command finishes on. The id
  // is dumped as JSON and keeps its type: 7 stays a number, "7" stays quoted.
  void answer(const Json& id, const Result<Json>& result) {
    // The result goes out as its own text, never copied into a document around it (an answer
    // may hold a version's whole file list, or be text made already: json_text).
    if (result)
      out_.write_line(R"({"id":)" + dump_compact(id) + R"(,"ok":true,"result":)" +
                      dump_compact(*result) + "}");
    else
      out_.write({{"id", id}, {"ok", false}, {"error", result.error()}});
  }

  std::istream& input_;
  LineWriter out_;
  MonitorInfo monitor_;
  IconCatalogue icons_;
  // Atomic because the tray setters may test it on other threads than the one that creates the
  // tray.
  std::atomic<bool> tray_created_{false};
  // run sets this again before the reader starts, so the shell may be built on one thread and run
  // on another.
  std::thread::id main_thread_ = std::this_thread::get_id();

  std::mutex windows_mutex_;
  std::map<std::string, bool> visible_;  // guarded by windows_mutex_

  std::mutex queue_mutex_;
  std::condition_variable queue_changed_;
  std::deque<std::function<void()>> queue_;  // guarded by queue_mutex_
  bool input_ended_ = false;                 // guarded by queue_mutex_
  int outstanding_ = 0;                      // asynchronous answers not yet sent; main loop only
};

void HeadlessShell::handle_line(const std::string& line, const ShellHooks& hooks,
                                const CommandCallback& commands) {
  // Blank lines, including the lone "\r" of an empty CRLF line, get no answer at all.
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  auto request = parse_json_strict(line);
  if (!request) return answer(nullptr, fail("無法解析的 JSON：" + request.error()));
  if (!request->is_object()) return answer(nullptr, fail("每一行必須是一個 JSON 物件"));
  // Echoed back as it came, whatever its JSON type; without one the answer carries null.
  Json id = request->value("id", Json(nullptr));

  // Tested before "cmd": a line with both is taken as a user action, and its command is not run.
  if (auto user = request->find("user"); user != request->end()) {
    std::string action = user->is_string() ? user->get<std::string>() : "";
    if (action == "menu_item" && request->contains("item") && (*request)["item"].is_string()) {
      answer(id, Json(nullptr));  // answered first: "quit_app" ends the process
      hooks.on_menu_item((*request)["item"].get<std::string>());
    } else if (action == "tray_click") {
      // Here the hook runs first, so lines it writes on this thread come before the answer.
      hooks.on_tray_click();
      answer(id, Json(nullptr));
    } else if (action == "close_window" && request->contains("label") &&
               (*request)["label"].is_string()) {
      std::string label = (*request)["label"];
      // The hook may veto the close. Otherwise the window is only marked hidden and a
      // "close_window" line precedes the answer. The result is dropped on purpose, so an unknown
      // label writes no such line but is still answered.
      bool prevented = hooks.on_close_request(label);
      if (!prevented) (void)window_call("close_window", label, false);
      answer(id, Json{{"prevented", prevented}});
    } else {
      // Also reached by a known action whose "item" or "label" is missing or not text.
      answer(id, fail("未知的使用者動作：" + dump_compact(*user)));
    }
    return;
  }

  auto cmd = request->find("cmd");
  if (cmd == request->end() || !cmd->is_string())
    return answer(id, fail("缺少 cmd 欄位，或 cmd 不是文字"));
  // Taken as it is: the dispatcher decodes what it needs before it returns.
  static const Json kNoArguments = nullptr;
  auto found = request->find("args");
  // A reference into `request`, which dies when this function returns, so an asynchronous command
  // must not keep it.
  const Json& args = found != request->end() ? *found : kNoArguments;
  // Counted before the call because the callback may run inside it: a command that answers at once
  // on this thread goes 0, 1, 0 before handle_line returns. The callback has to be called exactly
  // once; if it never is, run does not end.
  ++outstanding_;
  commands(cmd->get<std::string>(), args, [this, id](Result<Json> result) {
    // Written before the count goes down, so a count of zero means that the answers are out.
    answer(id, result);
    // Counted down on the main loop so that the end-of-input check sees a settled number.
    run_on_main([this] { --outstanding_; });
  });
}

int HeadlessShell::run(const ShellHooks& hooks, const CommandCallback& commands) {
  main_thread_ = std::this_thread::get_id();
  for (const WindowConfig& window : kWindows) {
    {
      std::lock_guard lock(windows_mutex_);
      visible_[std::string(window.label)] = window.visible_at_start;
    }
    out_.write({{"shell", "create_window"},
                {"label", window.label},
                {"document", window.document},
                {"title", window.title},
                {"width", window.width},
                {"height", window.height},
                {"visible", window.visible_at_start}});
  }
  // A failed setup ends the run before the reader exists, so no input is consumed.
  if (!hooks.setup()) return 1;  // the hook has told why

  // getline blocks, so it has a thread of its own and the loop stays free for other tasks. The
  // posted tasks copy the line but only refer to the hooks and commands, which must live as long
  // as run.
  std::thread reader([this, &hooks, &commands] {
    std::string line;
    while (std::getline(input_, line))
      post([this, &hooks, &commands, line] { handle_line(line, hooks, commands); });
    // Set after the last line was posted, so once the loop sees the flag, no more input can
    // follow.
    std::lock_guard lock(queue_mutex_);
    input_ended_ = true;
    queue_changed_.notify_one();
  });
  reader.detach();

  while (true) {
    std::function<void()> task;
    bool ended;
    {
      std::unique_lock lock(queue_mutex_);
      queue_changed_.wait_for(lock, std::chrono::milliseconds(50),
                              [&] { return !queue_.empty() || input_ended_; });
      // Read under the same lock as the queue, so "ended" with no task means that the input was
      // used up and the queue empty at that moment.
      ended = input_ended_;
      if (!queue_.empty()) {
        task = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    if (task) {
      // Runs without the queue lock, since a task may itself call post. Going back to the top
      // drains the queue before the end is considered.
      task();
      continue;
    }
    // For input that closes right after an asynchronous command, the count is still 1 here; the
    // loop goes on until the posted decrement has run and the background work is done.
    if (ended && outstanding_ == 0 && !hooks.background_busy()) break;
  }
  out_.flush();
  return 0;
}

}  // namespace

// The shell keeps a reference to `input` and the bare `output` pointer and closes neither; both
// must outlive it.
std::unique_ptr<Shell> make_headless_shell(std::istream& input, std::FILE* output,
                                           MonitorInfo primary_monitor) {
  return std::make_unique<HeadlessShell>(input, output, primary_monitor);
}

}  // namespace hk
