// What the process may hold on Windows: no limit on handles that a batch
// could reach, and a C library that keeps its buffers as they are.
#include "system.h"

namespace mapmorph {
namespace sys {

uint64_t DescriptorsLeft()
{
	return 0;
}

void ReserveDescriptors(uint64_t) {}

void KeepBuffersInThreads() {}

} // namespace sys
} // namespace mapmorph
