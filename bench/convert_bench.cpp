// The conversion's speed on one core: the map is read into memory once,
// then converted again and again in blocks of 1 MiB, as a pipeline worker
// converts them, and the bytes per second of each round are printed, the
// median last. Nothing is read or written while the clock runs.
//
//	convert_bench map [rounds [plain|sse2|avx2]]
//
// The scan runs at the processor's best level, or at the one named.
#include "convert.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

using mapmorph::Bytes;
using mapmorph::ConvertBlock;
using mapmorph::FindLastLF;
using mapmorph::Scope;

// The map's bytes, or an empty vector when it cannot be read.
std::vector<char> ReadAll(const char *path)
{
	std::vector<char> text;
	FILE *f = fopen(path, "rb");
	if (f == nullptr)
		return text;
	char buf[1 << 16];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, f)) > 0)
		text.insert(text.end(), buf, buf + n);
	if (ferror(f) != 0)
		text.clear();
	if (fclose(f) != 0)
		text.clear();
	return text;
}

// Converts the map once, block after block of whole lines; returns the
// rewritten lines, so that the work cannot be left out.
uint64_t ConvertAll(const std::vector<char> &text, Bytes &out, mapmorph::Level level)
{
	mapmorph::Notes notes;
	constexpr size_t block = size_t{1} << 20;
	uint64_t count = 0;
	const char *p = text.data();
	const char *e = p + text.size();
	while (p < e) {
		size_t n = std::min(block, static_cast<size_t>(e - p));
		if (p + n < e) {
			const char *lf = FindLastLF(p, n);
			if (lf != nullptr)
				n = static_cast<size_t>(lf + 1 - p);
		}
		out.Clear();
		mapmorph::BlockResult r = ConvertBlock(p, n, Scope::region, out, notes, level);
		if (!r.ok)
			return 0;
		count += r.count;
		p += n;
	}
	return count;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2 || argc > 4) {
		fprintf(stderr, "usage: convert_bench map [rounds [plain|sse2|avx2]]\n");
		return 2;
	}
	long rounds = argc >= 3 ? strtol(argv[2], nullptr, 10) : 15;
	mapmorph::Level level = mapmorph::BestLevel();
	if (argc == 4) {
		std::string_view name = argv[3];
		level = name == "plain"  ? mapmorph::Level::plain
			: name == "sse2" ? mapmorph::Level::sse2
					 : mapmorph::Level::avx2;
		if (name != "plain" && name != "sse2" && name != "avx2") {
			fprintf(stderr, "convert_bench: no level %s\n", argv[3]);
			return 2;
		}
		if (!mapmorph::Supported(level)) {
			fprintf(stderr, "convert_bench: this processor cannot scan at %s\n", argv[3]);
			return 1;
		}
	}
	if (rounds < 1)
		rounds = 1;
	std::vector<char> text = ReadAll(argv[1]);
	if (text.empty()) {
		fprintf(stderr, "convert_bench: cannot read %s\n", argv[1]);
		return 1;
	}
	Bytes out;
	uint64_t count = ConvertAll(text, out, level); // warms the caches and the buffer
	std::vector<double> speeds;
	for (long i = 0; i < rounds; i++) {
		auto t0 = std::chrono::steady_clock::now();
		uint64_t c = ConvertAll(text, out, level);
		auto t1 = std::chrono::steady_clock::now();
		if (c != count) {
			fprintf(stderr, "convert_bench: the rounds disagree\n");
			return 1;
		}
		speeds.push_back(static_cast<double>(text.size()) / std::chrono::duration<double>(t1 - t0).count() /
				 1e9);
	}
	std::sort(speeds.begin(), speeds.end());
	printf("%.2f %.2f %.2f GB/s (min median max of %ld rounds), %zu bytes, %llu lines rewritten\n", speeds.front(),
	       speeds[speeds.size() / 2], speeds.back(), rounds, text.size(), static_cast<unsigned long long>(count));
	return 0;
}
