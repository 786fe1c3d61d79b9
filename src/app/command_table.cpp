/*
 * Binds the command names that pages and scripts call to the functions that carry them out. An
 * entry gives the name, the function and the JSON keys of its arguments, listed in the order of
 * the function's parameters. A state or shell parameter has no key, because the dispatcher
 * supplies it. Entries made with async do their work on the blocking pool, which suits long reads
 * and engine runs; plain ones do not go there. run_application fills the table once, before the
 * shell starts.
 */
#include "app/command_table.h"

#include <string>

#include "app/app.h"
#include "app/dispatcher.h"
#include "app/test_commands.h"
#include "commands/backup.h"
#include "commands/carry_on.h"
#include "commands/cloud.h"
#include "commands/conditions.h"
#include "commands/destinations.h"
#include "commands/operation_control.h"
#include "commands/profile_passphrase.h"
#include "commands/profiles.h"
#include "commands/restore.h"
#include "commands/timeline.h"
#include "commands/verify.h"
#include "engine/engine_status.h"
#include "state/app_state.h"
#include "status/notch.h"
#include "status/notices.h"
#include "system/autostart.h"
#include "system/device_identity.h"
#include "system/online_services.h"
#include "system/opener.h"
#include "targets/local_disks.h"

namespace hk {

// Argument decoders of the records passed under `input`.
Result<NewProfileInput> decode_argument(const Json& value, std::type_identity<NewProfileInput>) {
  // The std::type_identity parameter carries no data. Both decoders take the same Json, and a
  // return type cannot select an overload, so this tag picks the right one.
  return new_profile_input_from_json(value);
}
Result<UpdateProfileInput> decode_argument(const Json& value,
                                           std::type_identity<UpdateProfileInput>) {
  return update_profile_input_from_json(value);
}

void register_commands(Dispatcher& d) {
  using Text = std::string;

  // Profiles and the activity log.
  d.plain("get_profiles", get_profiles);
  // Plain, so that profiles added one after another are listed in that order; the engine
  // runs here only when the profile carries on a repository already at its destination.
  d.plain("add_profile", add_profile, Arg<NewProfileInput>{"input"});
  d.plain("update_profile", update_profile, Arg<UpdateProfileInput>{"input"});
  d.plain("toggle_profile", toggle_profile, Arg<Text>{"profileId"});
  // A call without purgeBackups is still accepted; delete_profile then has to deal with the
  // missing value.
  d.plain("delete_profile", delete_profile, Arg<Text>{"profileId"},
          OptionalArg<bool>{"purgeBackups"});
  d.plain("get_logs", get_logs);
  d.async("set_profile_passphrase", set_profile_passphrase, Arg<Text>{"profileId"},
          Arg<Text>{"passphrase"});
  // Unlike set_profile_passphrase, this accepts a call that leaves the passphrase out.
  d.async("change_profile_passphrase", change_profile_passphrase, Arg<Text>{"profileId"},
          OptionalArg<Text>{"passphrase"});
  // Runs the engine once per version of the repository carried on.
  d.async("import_repository_versions", import_repository_versions_command, Arg<Text>{"profileId"});
  d.plain("list_destination_repositories", list_destination_repositories, Arg<Text>{"targetType"},
          Arg<Text>{"targetPath"});

  // The running manual backup's flags.
  d.plain("pause_operation", pause_operation);
  // trigger_snapshot works on a pool thread, so these calls can reach the flags while that backup
  // is still running.
  d.plain("resume_operation", resume_operation);
  d.plain("cancel_operation", cancel_operation);

  // Versions: make, list, restore, preview. Whatever reads an index or runs the engine runs on
  // the pool: a long read must never stop the windows from repainting.
  d.async("trigger_snapshot", trigger_snapshot_command, Arg<Text>{"profileId"});
  // The forms below differ in how much they return: whole versions, summaries, or the files of one
  // version.
  d.async("list_snapshots", list_snapshots_command, Arg<Text>{"profileId"});
  d.async("list_snapshot_summaries", list_snapshot_summaries_command, Arg<Text>{"profileId"});
  d.async("list_snapshot_files", list_snapshot_files_command, Arg<Text>{"profileId"},
          Arg<Text>{"snapshotId"});
  d.async("list_snapshot_file_columns", list_snapshot_file_columns_command, Arg<Text>{"profileId"},
          Arg<Text>{"snapshotId"});
  // Both ids are plain text, so the order of the keys alone ties them to the right parameters.
  // Swapping them would still compile but would exchange the version and its base.
  d.async("list_snapshot_file_changes", list_snapshot_file_changes_command, Arg<Text>{"profileId"},
          Arg<Text>{"snapshotId"}, Arg<Text>{"baseSnapshotId"});
  d.async("restore_snapshot", restore_snapshot, Arg<Text>{"profileId"}, Arg<Text>{"snapshotId"},
          Arg<Text>{"mode"}, OptionalArg<Text>{"customDestination"});
  // Four keys are required and two may be left out. As all are text, a key added in the wrong
  // place would hand its value to another parameter without a compile error.
  d.async("restore_single_file", restore_single_file_command, Arg<Text>{"profileId"},
          Arg<Text>{"snapshotId"}, Arg<Text>{"relativePath"}, Arg<Text>{"mode"},
          OptionalArg<Text>{"customDestination"}, OptionalArg<Text>{"pathBytes"});
  d.async("preview_snapshot_file", preview_snapshot_file_command, Arg<Text>{"profileId"},
          Arg<Text>{"snapshotId"}, Arg<Text>{"relativePath"});
  // snapshotId may be missing, so verify_snapshot_command must handle a call that names just the
  // profile.
  d.async("verify_snapshot", verify_snapshot_command, Arg<Text>{"profileId"},
          OptionalArg<Text>{"snapshotId"});
  // The lambda fixes this to a call without arguments, so neither the state nor the shell is
  // passed on.
  d.plain("get_engine_status", [] { return get_engine_status(); });

  // Destinations and cloud remotes.
  d.plain("check_target", check_target_command, Arg<Text>{"targetType"}, Arg<Text>{"targetPath"});
  d.plain("list_system_disks", [] { return list_system_disks(); });
  d.plain("get_user_home_info", [] { return get_user_home_info(); });
  d.plain("list_rclone_remotes", list_rclone_remotes);
  d.async("connect_cloud_provider", connect_cloud_provider, Arg<Text>{"provider"},
          Arg<Text>{"remoteName"});

  // Status surfaces and windows.
  d.plain("set_notch_mode", set_notch_mode, Arg<Text>{"mode"});
  d.plain("get_notch_mode", get_notch_mode);
  d.plain("hide_notch_window", hide_notch_window);
  // The same function the tray click and the show_main menu item use, so a page brings the window
  // up in the same way.
  d.plain("show_main_window", show_main_window);
  d.plain("set_interface_language", set_interface_language, Arg<Text>{"language"});

  // System integration.
  d.plain("open_in_folder", open_in_folder, Arg<Text>{"path"});
  d.plain("open_external_url", open_external_url, Arg<Text>{"url"});
  d.plain("get_backup_conditions", get_backup_conditions);
  // Two flags of one type: their order here must match the parameters, or the battery and network
  // settings would change places unnoticed.
  d.plain("set_backup_conditions", set_backup_conditions, Arg<bool>{"waitOnLowBattery"},
          Arg<bool>{"waitOnMetered"});
  d.plain("get_autostart_enabled", get_autostart_enabled);
  // set_autostart_enabled takes the log rather than the whole state, so the lambda picks
  // state.logs out for it.
  d.plain(
      "set_autostart_enabled",
      [](AppState& state, bool enabled) { return set_autostart_enabled(state.logs, enabled); },
      Arg<bool>{"enabled"});
  d.plain("get_device_identity", get_device_identity);
  d.plain("get_online_services", [] { return online_services(); });

#if HARBORKEEP_TEST_COMMANDS
  // Compiled in when HARBORKEEP_TEST_COMMANDS is nonzero. An undefined macro counts as 0 in #if,
  // so a build that does not set it has no such commands.
  register_test_commands(d);
#endif
}

}  // namespace hk
