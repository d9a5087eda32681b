// The processors a cgroup lets its processes use, from its cpu.max: the
// system layer's, the same on every system. A pure function over the text,
// so that it is tested alone; posix/processors.cpp reads the file.
#include "cpus.h"

#include <climits>
#include <cstdint>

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

} // namespace mapmorph
