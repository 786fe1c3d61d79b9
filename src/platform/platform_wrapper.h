// PlatformWrapper: forwards every fact to another Platform, so that a test overrides the one
// fact it is about and keeps the host's answers for the rest.
#pragma once

#include "platform/platform.h"

namespace hk::platform {

// A subclass override changes only what callers of the wrapper see. The target's own methods still
// call each other, so overriding `is_volumes_root` does not alter the answer of
// `is_below_unmounted_volume`; a test that needs both changed must override both. A new pure
// virtual in Platform needs a forwarder here, or the wrapper becomes abstract and can no longer be
// created.
class PlatformWrapper : public Platform {
 public:
  // Keeps a reference, not a copy: `target` must outlive the wrapper. The object from
  // `host_platform()` does, being static.
  explicit PlatformWrapper(const Platform& target) : target_(target) {}

  std::string os_name() const override { return target_.os_name(); }
  std::optional<std::filesystem::path> installed_data_dir(const Environment& env) const override {
    return target_.installed_data_dir(env);
  }
  bool is_volumes_root(const std::filesystem::path& folder) const override {
    return target_.is_volumes_root(folder);
  }
  bool is_on_system_disk(const std::filesystem::path& path) const override {
    return target_.is_on_system_disk(path);
  }
  bool is_below_unmounted_volume(const std::filesystem::path& path) const override {
    return target_.is_below_unmounted_volume(path);
  }
  // Asks the target anew on each call; nothing is cached here.
  std::vector<Volume> mounted_volumes() const override { return target_.mounted_volumes(); }
  std::optional<std::filesystem::path> home_folder(const Environment& env) const override {
    return target_.home_folder(env);
  }
  bool is_nas_path_form(std::string_view path) const override {
    return target_.is_nas_path_form(path);
  }
  std::optional<std::filesystem::path> autostart_entry_path(const Environment& env) const override {
    return target_.autostart_entry_path(env);
  }
  std::string autostart_entry(const std::string& program) const override {
    return target_.autostart_entry(program);
  }
  std::string autostart_dir_unknown_text() const override {
    return target_.autostart_dir_unknown_text();
  }
  std::string autostart_dir_create_failed_text(const std::string& error) const override {
    return target_.autostart_dir_create_failed_text(error);
  }
  std::string opener_program() const override { return target_.opener_program(); }
  DeviceDescription describe_device(const std::filesystem::path& root) const override {
    return target_.describe_device(root);
  }

 private:
  // Not owned. Being a reference, it also rules out assigning one wrapper to another.
  const Platform& target_;
};

}  // namespace hk::platform
