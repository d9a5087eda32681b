// Processors on POSIX: how many this process may use, by its affinity mask
// and, on Linux, by its cgroup's share of processor time.
#include "system.h"

#include "cpus.h"

#include <cerrno>
#include <string>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace mapmorph {
namespace sys {

namespace {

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

unsigned UsableCpus()
{
#if defined(__linux__)
	unsigned cpus = AffinityCpus();
	if (cpus == 0)
		cpus = MachineCpus();
	unsigned quota = CgroupCpus();
	return quota != 0 && quota < cpus ? quota : cpus;
#else
	return MachineCpus();
#endif
}

} // namespace sys
} // namespace mapmorph
