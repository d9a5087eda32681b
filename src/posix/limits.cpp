// What the process may hold on POSIX: the descriptors left under its
// open-files limit, the table that holds them, and the C library's
// buffers for threads that convert many maps.
#include "system.h"

#include <algorithm>
#include <climits>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace mapmorph {
namespace sys {

namespace {

// The lowest free descriptor number, -1 when none is free: the ones below
// it are open.
int LowestFree()
{
	int lowest = fcntl(0, F_DUPFD, 0);
	if (lowest >= 0)
		(void)close(lowest);
	// The number is the answer, not the descriptor, which is closed.
	// cppcheck-suppress deallocret
	return lowest;
}

} // namespace

uint64_t DescriptorsLeft()
{
	struct rlimit limit;
	if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
		return 0;
	int lowest = LowestFree();
	if (lowest < 0)
		return 1;
	auto used = static_cast<uint64_t>(lowest);
	return limit.rlim_cur > used ? limit.rlim_cur - used : 1;
}

void ReserveDescriptors(uint64_t n)
{
	// A descriptor at the highest number wanted grows the table to hold
	// it; closed again, it leaves the table that size.
	int lowest = LowestFree();
	if (lowest < 0)
		return;
	uint64_t want = static_cast<uint64_t>(lowest) + n;
	struct rlimit limit;
	if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && want >= limit.rlim_cur)
		want = limit.rlim_cur - 1;
	int high = fcntl(0, F_DUPFD, static_cast<int>(std::min<uint64_t>(want, INT_MAX)));
	if (high >= 0)
		(void)close(high);
}

// glibc gives each buffer of 128 KiB or more a mapping of its own and
// unmaps it once freed: from many threads at once, every map then faults
// its buffers in anew under the process's one lock on its memory, and
// every unmapping makes each processor running one of its threads drop its
// translations. Up to 4 MiB a buffer comes from the thread's heap instead,
// which keeps at most 1 MiB free at its top.
void KeepBuffersInThreads()
{
#if defined(__GLIBC__)
	(void)mallopt(M_MMAP_THRESHOLD, 4 << 20);
	(void)mallopt(M_TRIM_THRESHOLD, 1 << 20);
#endif
}

} // namespace sys
} // namespace mapmorph
