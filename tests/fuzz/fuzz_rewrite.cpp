// The rewrite of one line against the plain one-search-per-keyword
// definition. The input, up to its first LF, is the line.
#include "reference.h"
#include "rewrite.h"

#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string_view line(reinterpret_cast<const char *>(data), size);
	size_t lf = line.find('\n');
	if (lf != std::string_view::npos)
		line = line.substr(0, lf + 1);

	bool changed = false;
	std::string expected = reference::RewriteLine(line, &changed);
	mapmorph::Face f = mapmorph::RewriteLine(line);
	std::string got = f.changed ? std::string(line.substr(0, f.cut)) + std::string(f.suffix, f.suffix_len)
				    : std::string(line);
	if (f.changed != changed || got != expected)
		abort();
	return 0;
}
