// What the POSIX files of the system layer share: descriptors as handles,
// the error code of a failed call, and the cleanup that the interrupts and
// the faults run.
#ifndef MAPMORPH_POSIX_SHARED_H
#define MAPMORPH_POSIX_SHARED_H

#include "system.h"

namespace mapmorph {
namespace sys {

inline int Fd(Handle h)
{
	return static_cast<int>(h);
}

// The error of the call that just failed: errno, or EIO where it says
// nothing.
int Error();

// Runs the routine given to OnInterrupt, if any. Safe in a signal handler.
void CleanUp();

} // namespace sys
} // namespace mapmorph

#endif
