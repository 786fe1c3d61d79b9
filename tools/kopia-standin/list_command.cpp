// `ls <object or snapshot id>` ("list"): the entries of a stored folder, one line each, as the
// Kopia program prints them. With --long: mode, size right-aligned in 12 columns, modification
// time in local time with its zone abbreviation, the object id padded to 34 columns, then the
// name (folders end in "/"). With --recursive every sub-folder follows its own line, its
// entries named by their path below the listed folder. Names are printed as their raw bytes.
#include <ctime>
#include <string>

#include <fmt/format.h>

#include "command_support.h"
#include "manifest.h"
#include "objects.h"

namespace hk::standin::internal {

namespace {

std::string mode_text(const DirEntry& e) {
  std::string text(10, '-');
  if (e.type == EntryType::kDirectory) text[0] = 'd';
  if (e.type == EntryType::kSymlink) text[0] = 'L';
  const char* letters = "rwxrwxrwx";
  for (int bit = 0; bit < 9; ++bit) {
    if (e.mode & (0400u >> bit)) text[1 + bit] = letters[bit];
  }
  return text;
}

std::string local_time_text(std::int64_t sec) {
  std::time_t t = static_cast<std::time_t>(sec);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buffer[64];
  std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S %Z", &tm);
  return std::string(buffer, n);
}

struct Lister {
  const Context& ctx;
  ContentStore& store;
  bool long_form;
  bool recursive;

  Result<> list(const std::string& object, const std::string& prefix) {
    auto dir = read_directory_object(store, object);
    if (!dir) return std::unexpected(dir.error());
    for (const DirEntry& e : dir->entries) {
      const bool is_dir = e.type == EntryType::kDirectory;
      std::string name = prefix + e.name + (is_dir ? "/" : "");
      if (long_form) {
        std::string id = e.type == EntryType::kSymlink ? std::string() : e.object;
        fmt::print(ctx.out, "{} {:12} {} {:<34} {}\n", mode_text(e), e.size,
                   local_time_text(e.mtime_sec), id, name);
      } else {
        fmt::print(ctx.out, "{}\n", recursive ? name : e.name + (is_dir ? "/" : ""));
      }
      if (recursive && is_dir) {
        if (auto inner = list(e.object, prefix + e.name + "/"); !inner) return inner;
      }
    }
    return {};
  }
};

}  // namespace

Result<> list_directory(const Context& ctx) {
  auto c = open_connected(ctx.inv);
  if (!c) return std::unexpected(c.error());
  auto lock = c->repo.backend().lock(LockMode::kShared);
  if (!lock) return std::unexpected(lock.error());
  ContentStore store(c->repo.backend(), c->repo.keys(), c->repo.format().pack_size);
  if (auto loaded = store.load_index(); !loaded) return std::unexpected(loaded.error());

  const std::string& root = ctx.inv.arguments.at(0);
  std::string object = root;
  auto manifest = find_manifest(c->repo, root);
  if (!manifest) return std::unexpected(manifest.error());
  if (*manifest) {
    object = (*manifest)->root_object;
  } else {
    auto ref = parse_object_id(root);
    if (!ref || ref->kind != ObjectKind::kDirectory)
      return fail(
          fmt::format("unable to get filesystem directory entry: {} is not a directory", root));
    if (!store.contains(ref->content)) return fail(fmt::format("object {} not found", root));
  }
  Lister lister{ctx, store, ctx.inv.switch_or("long", false),
                ctx.inv.switch_or("recursive", false)};
  // Without --long, a recursive listing names entries below the path as given.
  std::string prefix;
  if (!lister.long_form && lister.recursive) prefix = root.ends_with("/") ? root : root + "/";
  return lister.list(object, prefix);
}

}  // namespace hk::standin::internal
