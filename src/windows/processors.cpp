// Processors on Windows: how many this process may use, by its affinity
// mask.
#include "windows/shared.h"

#include <thread>

namespace mapmorph {
namespace sys {

unsigned UsableCpus()
{
	DWORD_PTR process = 0;
	DWORD_PTR system = 0;
	if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) == 0 || process == 0) {
		unsigned n = std::thread::hardware_concurrency();
		return n > 0 ? n : 1;
	}
	unsigned n = 0;
	for (; process != 0; process &= process - 1)
		n++;
	return n;
}

} // namespace sys
} // namespace mapmorph
