/*
 * Binds command names to handler functions on a dispatcher, with descriptors naming the arguments
 * a handler takes; the two record arguments are decoded from JSON by the overloads below.
 */
#include "core/commands.h"

#include <string>

#include "core/app.h"
#include "core/app_state.h"
#include "core/dispatcher.h"
#include "core/operation_control.h"
#include "core/test_commands.h"
#include "profiles/profile_commands.h"

namespace hk {

// Argument decoders of the records passed under `input`.
Result<NewProfileInput> decode_argument(const Json& value, std::type_identity<NewProfileInput>) {
  return new_profile_input_from_json(value);
}
// The unnamed type_identity parameter only selects the overload, since functions cannot differ by
// return type alone.
Result<UpdateProfileInput> decode_argument(const Json& value,
                                           std::type_identity<UpdateProfileInput>) {
  return update_profile_input_from_json(value);
}

void register_commands(Dispatcher& d) {
  using Text = std::string;

  d.plain("get_profiles", get_profiles);
  d.plain("add_profile", add_profile, Arg<NewProfileInput>{"input"});
  d.plain("update_profile", update_profile, Arg<UpdateProfileInput>{"input"});
  d.plain("toggle_profile", toggle_profile, Arg<Text>{"profileId"});
  // The one argument here declared optional.
  d.plain("delete_profile", delete_profile, Arg<Text>{"profileId"},
          OptionalArg<bool>{"purgeBackups"});
  d.plain("get_logs", get_logs);

  d.plain("pause_operation", pause_operation);
  d.plain("resume_operation", resume_operation);
  d.plain("cancel_operation", cancel_operation);

  d.plain("show_main_window", show_main_window);

#if HARBORKEEP_TEST_COMMANDS
  // An undefined macro counts as 0 in #if, so without a nonzero definition this call is not
  // compiled.
  register_test_commands(d);
#endif
}

}  // namespace hk
