// The temporary names restores write under, and the cleanup of those a killed restore left.
// A temporary carries its process id, so a later restore can tell a dead run's from a live
// one's: two restores may share a target.
#pragma once

#include <string>

namespace hk::standin {

// ".standin-restore-<pid>-<16 hex>", fresh for each call.
std::string restore_temporary_name();

// Deletes, in the open folder `fd`, the files and links named as restores name their
// temporaries whose process no longer runs (and those of earlier versions, which carried no
// process id). Errors are ignored: what cannot be deleted stays as it was.
void remove_stale_restore_temporaries(int fd);

}  // namespace hk::standin
