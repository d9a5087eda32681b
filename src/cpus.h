// The processor time a cgroup may take (cpu.max), as a number of
// processors. Pure. The processors this process may use are the system's
// to tell (sys::UsableCpus).
#ifndef MAPMORPH_CPUS_H
#define MAPMORPH_CPUS_H

#include <string_view>

namespace mapmorph {

// The processors a cgroup's cpu.max ("quota period", or "max period")
// lets it use: the quota over the period, rounded up; 0 when there is no
// limit or the text is not one.
unsigned QuotaCpus(std::string_view cpu_max);

} // namespace mapmorph

#endif
