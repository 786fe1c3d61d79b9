// Interruption by signal: a snapshot that is asked to stop (SIGTERM, SIGINT, SIGHUP) ends
// like a failed one, deleting what it stored, instead of dying where it stands. SIGKILL
// cannot be caught; what a killed run leaves is removed by maintenance.
#pragma once

namespace hk::standin {

// From now on the three signals set the flag instead of ending the process.
void stop_on_signals();

// True once one of them arrived.
bool stop_requested();

}  // namespace hk::standin
