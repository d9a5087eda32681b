// Where the pipeline starts to pay: the one-thread conversion against the
// pipeline (threads started whatever the size) on the first 1, 2, 4 and
// 8 MiB of a map held in memory, written nowhere. Prints the medians and
// the threshold below which the tool starts no thread.
//
//	threshold_bench map
#include "convert.h"
#include "pipeline.h"
#include "system.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using mapmorph::Convert;
using mapmorph::ConvertPiped;
using mapmorph::DefaultPipeline;
using mapmorph::PipelineConfig;

// The map in memory, read as a mapped file is.
class MemorySource : public mapmorph::Source {
public:
	explicit MemorySource(const std::string &text) : text_(text) {}
	long Read(char *buf, size_t n) override
	{
		n = std::min(n, text_.size() - pos_);
		text_.copy(buf, n, pos_);
		pos_ += n;
		return static_cast<long>(n);
	}
	uint64_t MapSize() const override { return text_.size(); }
	const char *Map(uint64_t offset, size_t) override { return text_.data() + offset; }

private:
	const std::string &text_;
	size_t pos_ = 0;
};

class NullSink : public mapmorph::Sink {
public:
	bool Write(const char *, size_t) override { return true; }
};

// The median of 15 runs, in microseconds.
template <class F> double Median(F convert)
{
	std::vector<double> us;
	for (int i = 0; i < 15; i++) {
		auto t0 = std::chrono::steady_clock::now();
		convert();
		auto t1 = std::chrono::steady_clock::now();
		us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
	}
	std::sort(us.begin(), us.end());
	return us[us.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2) {
		fputs("usage: threshold_bench map\n", stderr);
		return 2;
	}
	std::ifstream f(argv[1], std::ios::binary);
	std::ostringstream s;
	s << f.rdbuf();
	const std::string map = s.str();

	PipelineConfig tool = DefaultPipeline(mapmorph::sys::UsableCpus());
	PipelineConfig always = tool;
	always.threshold = 0;
	printf("threshold: %zu MiB (below it no thread starts); %u workers, blocks of %zu KiB\n", tool.threshold >> 20,
	       tool.workers, tool.block >> 10);
	for (size_t mib : {size_t{1}, size_t{2}, size_t{4}, size_t{8}}) {
		if (map.size() < (mib << 20))
			break;
		const std::string part = map.substr(0, mib << 20);
		double one = Median([&] {
			MemorySource in(part);
			NullSink out;
			Convert(in, out);
		});
		double piped = Median([&] {
			MemorySource in(part);
			NullSink out;
			ConvertPiped(in, out, always);
		});
		printf("  %zu MiB in memory: one thread %6.0f us, pipeline %6.0f us\n", mib, one, piped);
	}
	return 0;
}
