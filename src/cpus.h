// The processors this process may run on: its affinity mask and, on Linux,
// the processor time its cgroup may take (cpu.max), whichever is fewer.
//
// Offers: UsableCpus and the parser of a cpu.max text. Promises: the
// parser is pure; UsableCpus only reads what the system tells, never
// fails, and gives at least 1.
#ifndef MAPMORPH_CPUS_H
#define MAPMORPH_CPUS_H

#include <string_view>

namespace mapmorph {

// The processors a cgroup's cpu.max ("quota period", or "max period")
// lets it use: the quota over the period, rounded up; 0 when there is no
// limit or the text is not one.
unsigned QuotaCpus(std::string_view cpu_max);

// The processors this process may use, at least 1.
unsigned UsableCpus();

} // namespace mapmorph

#endif
