/*
 * Turns an argument list into an Invocation, driven by two tables: one says which flags exist and
 * whether they take a value, the other which words, argument counts and flags make up a command.
 * Parsing has two passes, because flags may precede the command they belong to. The first
 * separates positionals from raw flags, the second finds the command and then checks the flags
 * against it. The first problem found ends parsing with a usage error. The Invocation accessors
 * read the result afterwards.
 */
#include "cli.h"

#include <algorithm>

#include <fmt/format.h>

namespace hk::standin {

namespace {

// Decides whether the parser may consume the following argument: a kValue flag does so when it has
// no "=", a kSwitch flag never does.
enum class Arity { kSwitch, kValue };

struct FlagSpec {
  const char* name;
  Arity arity;
};

// Every flag any command knows; which command accepts which is in kCommands.
constexpr FlagSpec kFlags[] = {
    {"config-file", Arity::kValue},
    {"check-for-updates", Arity::kSwitch},
    {"help", Arity::kSwitch},
    {"version", Arity::kSwitch},
    {"path", Arity::kValue},
    {"remote-path", Arity::kValue},
    {"rclone-exe", Arity::kValue},
    {"persist-credentials", Arity::kSwitch},
    {"description", Arity::kValue},
    {"global", Arity::kSwitch},
    {"compression", Arity::kValue},
    {"ignore-file-errors", Arity::kValue},
    {"ignore-dir-errors", Arity::kValue},
    {"add-ignore", Arity::kValue},
    {"remove-ignore", Arity::kValue},
    {"clear-ignore", Arity::kSwitch},
    {"keep-latest", Arity::kValue},
    {"keep-hourly", Arity::kValue},
    {"keep-daily", Arity::kValue},
    {"keep-weekly", Arity::kValue},
    {"keep-monthly", Arity::kValue},
    {"keep-annual", Arity::kValue},
    {"json", Arity::kSwitch},
    {"all", Arity::kSwitch},
    {"delete", Arity::kSwitch},
    {"overwrite-files", Arity::kSwitch},
    {"overwrite-directories", Arity::kSwitch},
    {"overwrite-symlinks", Arity::kSwitch},
    {"full", Arity::kSwitch},
    {"verify-files-percent", Arity::kValue},
    {"sources", Arity::kValue},
    {"file-parallelism", Arity::kValue},
    {"long", Arity::kSwitch},
    {"recursive", Arity::kSwitch},
};

// Flags every command accepts.
const std::vector<std::string> kGlobalFlags = {"config-file", "check-for-updates", "help"};

// One row of the command table. arg_names needs at least min_args entries, because the parser
// indexes it with the number of arguments given when there are too few.
struct CommandSpec {
  std::vector<std::string> words;
  Command command;
  std::size_t min_args;
  std::size_t max_args;
  std::vector<std::string> arg_names;  // for "required argument ... not provided"
  std::vector<std::string> flags;
};

// Built on the first call and constant from then on, so the parser can keep a pointer to a row.
// The first matching row wins, which works because no command's words are the beginning of
// another's; a new command must keep that so.
const std::vector<CommandSpec>& commands() {
  static const std::vector<CommandSpec> kCommands = {
      {{"repository", "create", "filesystem"},
       Command::kRepositoryCreateFilesystem,
       0,
       0,
       {},
       {"path", "persist-credentials", "description"}},
      {{"repository", "connect", "filesystem"},
       Command::kRepositoryConnectFilesystem,
       0,
       0,
       {},
       {"path", "persist-credentials", "description"}},
      {{"repository", "create", "rclone"},
       Command::kRepositoryCreateRclone,
       0,
       0,
       {},
       {"remote-path", "rclone-exe", "persist-credentials", "description"}},
      {{"repository", "connect", "rclone"},
       Command::kRepositoryConnectRclone,
       0,
       0,
       {},
       {"remote-path", "rclone-exe", "persist-credentials", "description"}},
      {{"repository", "status"}, Command::kRepositoryStatus, 0, 0, {}, {"json"}},
      {{"repository", "disconnect"}, Command::kRepositoryDisconnect, 0, 0, {}, {}},
      {{"repository", "change-password"}, Command::kRepositoryChangePassword, 0, 0, {}, {}},
      {{"policy", "set"},
       Command::kPolicySet,
       0,
       64,
       {"target"},
       {"global", "compression", "ignore-file-errors", "ignore-dir-errors", "add-ignore",
        "remove-ignore", "clear-ignore", "keep-latest", "keep-hourly", "keep-daily", "keep-weekly",
        "keep-monthly", "keep-annual"}},
      {{"snapshot", "create"}, Command::kSnapshotCreate, 1, 1, {"source"}, {"json", "description"}},
      {{"snapshot", "list"}, Command::kSnapshotList, 0, 1, {"source"}, {"json", "all"}},
      {{"snapshot", "delete"}, Command::kSnapshotDelete, 1, 64, {"id"}, {"delete"}},
      {{"snapshot", "verify"},
       Command::kSnapshotVerify,
       0,
       64,
       {"snapshot-ids"},
       {"verify-files-percent", "sources", "file-parallelism", "json"}},
      {{"restore"},
       Command::kRestore,
       2,
       2,
       {"source", "target-path"},
       {"overwrite-files", "overwrite-directories", "overwrite-symlinks"}},
      {{"maintenance", "run"}, Command::kMaintenanceRun, 0, 0, {}, {"full"}},
      {{"ls"}, Command::kList, 1, 1, {"object-path"}, {"long", "recursive"}},
  };
  return kCommands;
}

// Returns nullptr for an unknown name; the name must come without its leading dashes. The result
// points into the constant table and stays valid.
const FlagSpec* find_flag(std::string_view name) {
  for (const FlagSpec& f : kFlags) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

std::unexpected<std::string> usage_error(std::string what) {
  return fail(fmt::format("kopia: error: {}, try --help", what));
}

// A flag as the first pass read it, before the command is known. The name has lost its dashes and,
// when negated is set, its "no-" as well. A negated flag never has a value.
struct RawFlag {
  std::string name;
  std::optional<std::string> value;
  bool negated = false;
};

}  // namespace

// A multimap keeps equal keys in insertion order, so the element before the end of the range is
// the latest: "--path a --path b" gives b.
std::optional<std::string> Invocation::value(const std::string& flag) const {
  auto [begin, end] = values.equal_range(flag);
  if (begin == end) return std::nullopt;
  return std::prev(end)->second;
}

std::vector<std::string> Invocation::all_values(const std::string& flag) const {
  std::vector<std::string> out;
  auto [begin, end] = values.equal_range(flag);
  for (auto it = begin; it != end; ++it) out.push_back(it->second);
  return out;
}

// The fallback is used only when the switch was not given, so an explicit "--no-..." or "=false"
// overrides a default of true.
bool Invocation::switch_or(const std::string& flag, bool fallback) const {
  auto it = switches.find(flag);
  return it == switches.end() ? fallback : it->second;
}

Result<Invocation> parse_command_line(const std::vector<std::string>& args) {
  std::vector<std::string> positionals;
  std::vector<RawFlag> flags;
  bool only_positionals = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is an ordinary argument, and after "--" so is everything else, even words that
    // begin with a dash.
    if (only_positionals || !arg.starts_with("-") || arg == "-") {
      positionals.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_positionals = true;
      continue;
    }
    if (!arg.starts_with("--")) return usage_error(fmt::format("unknown short flag '{}'", arg));
    RawFlag raw;
    std::string body = arg.substr(2);
    // Only the first "=" splits, so "--add-ignore=a=b" keeps the value "a=b". An empty value after
    // "=" still counts as given.
    if (auto eq = body.find('='); eq != std::string::npos) {
      raw.value = body.substr(eq + 1);
      body.resize(eq);
    }
    const FlagSpec* flag = find_flag(body);
    // The full name is looked up first, so "no-" is stripped only when no flag is spelled that
    // way.
    if (!flag && body.starts_with("no-")) {
      flag = find_flag(body.substr(3));
      // Negation is for switches without a value: "--no-path" and "--no-full=true" both end as
      // unknown flags, reported with their "no-".
      if (flag && flag->arity == Arity::kSwitch && !raw.value) {
        raw.negated = true;
        body = body.substr(3);
      } else {
        flag = nullptr;
      }
    }
    if (!flag) return usage_error(fmt::format("unknown long flag '--{}'", body));
    raw.name = body;
    if (flag->arity == Arity::kValue && !raw.value) {
      if (i + 1 >= args.size()) {
        return usage_error(fmt::format("expected argument for flag '--{}'", body));
      }
      // The next argument is taken whatever it looks like, so "--path --json" sets path to
      // "--json". Advancing i keeps it from being parsed again.
      raw.value = args[++i];
    }
    flags.push_back(std::move(raw));
  }

  Invocation inv;
  const CommandSpec* flag = nullptr;
  if (positionals.empty()) {
    // Without positionals, --version is the one flag that stands in for a command.
    bool version = std::any_of(flags.begin(), flags.end(),
                               [](const RawFlag& f) { return f.name == "version"; });
    if (!version) return usage_error("expected command but got none");
    inv.command = Command::kVersion;
  } else {
    for (const CommandSpec& candidate : commands()) {
      // The size check must come first, since std::equal would otherwise read past the end of a
      // shorter positional list.
      if (positionals.size() >= candidate.words.size() &&
          std::equal(candidate.words.begin(), candidate.words.end(), positionals.begin())) {
        flag = &candidate;
        break;
      }
    }
    if (!flag) {
      // Name the first word that does not continue any known command.
      std::size_t matched = 0;
      for (const CommandSpec& candidate : commands()) {
        std::size_t n = 0;
        while (n < candidate.words.size() && n < positionals.size() &&
               candidate.words[n] == positionals[n]) {
          ++n;
        }
        // The longest match over all commands locates the culprit: "snapshot frobnicate" matches
        // one word, so the word at index 1 is named.
        matched = std::max(matched, n);
      }
      if (matched < positionals.size()) {
        return usage_error(fmt::format("expected command but got \"{}\"", positionals[matched]));
      }
      // Here every word given fits some command but none is complete, as with "snapshot" alone.
      return usage_error("expected a subcommand");
    }
    inv.command = flag->command;
    inv.arguments.assign(positionals.begin() + static_cast<std::ptrdiff_t>(flag->words.size()),
                         positionals.end());
    // The count given is also the index of the first missing name: "restore a" has one argument,
    // so 'target-path' is reported.
    if (inv.arguments.size() < flag->min_args) {
      return usage_error(fmt::format("required argument '{}' not provided",
                                     flag->arg_names[inv.arguments.size()]));
    }
    if (inv.arguments.size() > flag->max_args) {
      // The first surplus argument sits at index max_args: for "restore a b c" that is index 2,
      // "c".
      return usage_error(fmt::format("unexpected {}", inv.arguments[flag->max_args]));
    }
  }

  // A flag that exists but belongs to another command gets the same message as one that does not
  // exist. At this point flag is null only for the version command.
  for (const RawFlag& raw : flags) {
    bool allowed =
        std::find(kGlobalFlags.begin(), kGlobalFlags.end(), raw.name) != kGlobalFlags.end() ||
        (flag &&
         std::find(flag->flags.begin(), flag->flags.end(), raw.name) != flag->flags.end()) ||
        (!flag && raw.name == "version");
    if (!allowed) return usage_error(fmt::format("unknown long flag '--{}'", raw.name));
    // Neither dereference can fail: the first pass stored only names found in the table and made
    // sure value flags have a value.
    if (find_flag(raw.name)->arity == Arity::kValue) {
      inv.values.emplace(raw.name, *raw.value);
      continue;
    }
    bool on = !raw.negated;
    if (raw.value) {
      if (*raw.value == "true") {
        on = true;
      } else if (*raw.value == "false") {
        on = false;
      } else {
        return usage_error(
            fmt::format("invalid boolean value '{}' for flag '--{}'", *raw.value, raw.name));
      }
    }
    // Assignment makes the last occurrence win: "--full --no-full" leaves the switch off.
    inv.switches[raw.name] = on;
  }
  return inv;
}

// This text is written by hand and not derived from the tables, so a change to a command or flag
// has to be repeated here.
std::string usage_text() {
  return R"(usage: kopia [<flags>] <command> [<args> ...]

Harborkeep's own engine, speaking the subset of the Kopia command line Harborkeep uses.

Flags:
  --config-file=PATH       connection configuration (default: $KOPIA_CONFIG_PATH or
                           ~/.config/kopia/repository.config)
  --[no-]check-for-updates accepted; this engine never checks for updates
  --version                print the version

Commands:
  repository create filesystem --path=DIR [--[no-]persist-credentials]
  repository connect filesystem --path=DIR [--[no-]persist-credentials]
  repository create rclone --remote-path=REMOTE:PATH --rclone-exe=PROGRAM
  repository connect rclone --remote-path=REMOTE:PATH --rclone-exe=PROGRAM
  repository status
  repository disconnect
  repository change-password   (the new password in KOPIA_NEW_PASSWORD)
  policy set [<target>...] [--global] [--compression=NAME] [--ignore-file-errors=BOOL]
             [--ignore-dir-errors=BOOL] [--clear-ignore] [--add-ignore=PATTERN]...
             [--remove-ignore=PATTERN]... [--keep-latest=N] [--keep-hourly=N] [--keep-daily=N]
             [--keep-weekly=N] [--keep-monthly=N] [--keep-annual=N]
  snapshot create <source> [--json] [--description=TEXT]
  snapshot list [<source>] [--json] [--all]
  snapshot delete <id>... --delete
  snapshot verify [<snapshot-id or directory object>...] [--sources=PATH]...
                  [--verify-files-percent=P] [--file-parallelism=N] [--json]
  restore <snapshot-or-object>[/<path>] <target> [--[no-]overwrite-files]
          [--[no-]overwrite-directories] [--[no-]overwrite-symlinks]
  ls <snapshot-or-object> [--long] [--recursive]
  maintenance run [--full]

The password is read from KOPIA_PASSWORD only; rclone reads RCLONE_CONFIG.
)";
}

}  // namespace hk::standin
