// The processors this process may use. hardware_concurrency counts those
// the machine has; a process pinned to a few (taskset, a container's
// cpuset) or held to a share of their time (a cgroup's cpu.max) would run
// more threads than it has processors for, and wait for them.
#include "cpus.h"

#include <climits>
#include <cstdint>
#include <string>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__linux__)
#include <cerrno>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#endif

namespace mapmorph {

namespace {

// Takes the decimal number at the start of s off it; false when there is
// none, or it does not fit.
bool TakeNumber(std::string_view &s, uint64_t *v)
{
	uint64_t n = 0;
	size_t i = 0;
	for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
		if (n > (UINT64_MAX - 9) / 10)
			return false;
		n = n * 10 + static_cast<uint64_t>(s[i] - '0');
	}
	if (i == 0)
		return false;
	*v = n;
	s.remove_prefix(i);
	return true;
}

// What the system says when nothing narrower is known, at least 1.
unsigned MachineCpus()
{
	unsigned n = std::thread::hardware_concurrency();
	return n > 0 ? n : 1;
}

#if defined(__linux__)

// The processors in this process's affinity mask, 0 when it cannot be had.
// The mask is asked for in sets of growing size, until one holds every
// processor the kernel knows of.
unsigned AffinityCpus()
{
	for (int n = 1024; n <= (1 << 20); n *= 2) {
		cpu_set_t *set = CPU_ALLOC(n);
		if (set == nullptr)
			return 0;
		size_t size = CPU_ALLOC_SIZE(n);
		int count = sched_getaffinity(0, size, set) == 0 ? CPU_COUNT_S(size, set) : -1;
		bool small = count < 0 && errno == EINVAL;
		CPU_FREE(set);
		if (!small)
			return count > 0 ? static_cast<unsigned>(count) : 0;
	}
	return 0;
}

// A short file of the system's, whole; empty when it cannot be read.
std::string ReadText(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return {};
	std::string text;
	char buf[4096];
	for (;;) {
		ssize_t n = read(fd, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			text.clear();
		if (n <= 0 || text.size() > (size_t{64} << 10))
			break;
		text.append(buf, static_cast<size_t>(n));
	}
	if (close(fd) != 0)
		text.clear();
	return text;
}

// This process's cgroup (v2), the path after "0::" in /proc/self/cgroup;
// empty when it has none.
std::string OwnCgroup()
{
	std::string text = ReadText("/proc/self/cgroup");
	std::string_view s = text;
	while (!s.empty()) {
		size_t lf = s.find('\n');
		std::string_view line = s.substr(0, lf);
		s.remove_prefix(lf == std::string_view::npos ? s.size() : lf + 1);
		if (line.substr(0, 3) == "0::")
			return std::string(line.substr(3));
	}
	return {};
}

// The fewest processors the cpu.max of this process's cgroup, and of
// every cgroup above it, allows; 0 when none sets a limit.
unsigned CgroupCpus()
{
	std::string group = OwnCgroup();
	unsigned fewest = 0;
	while (!group.empty() && group[0] == '/') {
		unsigned cpus = QuotaCpus(ReadText("/sys/fs/cgroup" + group + "/cpu.max"));
		if (cpus != 0 && (fewest == 0 || cpus < fewest))
			fewest = cpus;
		if (group == "/")
			break;
		size_t slash = group.find_last_of('/');
		group.resize(slash == 0 ? 1 : slash);
	}
	return fewest;
}

#endif

} // namespace

unsigned QuotaCpus(std::string_view cpu_max)
{
	uint64_t quota = 0;
	uint64_t period = 0;
	std::string_view s = cpu_max;
	if (!TakeNumber(s, &quota) || s.substr(0, 1) != " ")
		return 0;
	s.remove_prefix(1);
	if (!TakeNumber(s, &period) || (!s.empty() && s != "\n") || quota == 0 || period == 0)
		return 0;
	uint64_t cpus = quota / period + (quota % period != 0 ? 1 : 0);
	return cpus < UINT_MAX ? static_cast<unsigned>(cpus) : UINT_MAX;
}

#if defined(_WIN32)

unsigned UsableCpus()
{
	DWORD_PTR process = 0;
	DWORD_PTR system = 0;
	if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) == 0 || process == 0)
		return MachineCpus();
	unsigned n = 0;
	for (; process != 0; process &= process - 1)
		n++;
	return n;
}

#elif defined(__linux__)

unsigned UsableCpus()
{
	unsigned cpus = AffinityCpus();
	if (cpus == 0)
		cpus = MachineCpus();
	unsigned quota = CgroupCpus();
	return quota != 0 && quota < cpus ? quota : cpus;
}

#else

unsigned UsableCpus()
{
	return MachineCpus();
}

#endif

} // namespace mapmorph
