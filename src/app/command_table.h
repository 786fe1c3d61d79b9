// The command table of the pages: every command name, its arguments and its handler, in one
// place.
#pragma once

namespace hk {

class Dispatcher;

void register_commands(Dispatcher& commands);

}  // namespace hk
