// The stand-in's side of qiro_changes.h: the one place where the parts of the
// system libraries that learn of changes (the root's files, the service
// processes, the live backend's bus signals) record them for the host.
//
// Sources register a descriptor with a handler that turns what it reads into
// QIRO_CHANGED_ bits; anything that learns of a change on its own thread
// calls NoteChanged. Every function is safe to call from several threads.
#pragma once

#include <functional>

namespace appliance {

// Records that the parts in `bits` may have changed and makes the feed's
// descriptor readable. With QIRO_CHANGED_SETTLED in `bits` the change is
// already whole where readers look (see qiro_changes.h). Cheap; never blocks.
void NoteChanged(unsigned bits);

// A source of notices: `fd` is watched for readability; when it is readable,
// QiroChangesTake calls `drain`, which reads what is queued on `fd` without
// blocking and returns the bits it stands for (QIRO_CHANGED_SETTLED among
// them when they are settled). The feed does not own `fd`.
// Returns an id for RemoveChangeSource, or 0 when the feed is unavailable.
int AddChangeSource(int fd, std::function<unsigned()> drain);

// Stops watching the source `id`; after it returns, its `drain` is no longer
// called. Unknown ids are ignored.
void RemoveChangeSource(int id);

}  // namespace appliance
