// Feeds arbitrary bytes through the pipeline, with blocks small enough
// that the input spans many and sizes taken from the first byte, from a
// mapped file and from a stream; the second byte chooses the region or the
// whole map, and whether fewer threads than asked for may start. Checks
// that it gives what the one-thread conversion gives: the same bytes,
// counts and status, with every window given back.
#include "convert.h"
#include "notices.h"
#include "pipeline.h"
#include "streams.h"

#include <cstdlib>
#include <string_view>

namespace {

using mapmorph::Convert;
using mapmorph::ConvertPiped;
using mapmorph::Options;
using mapmorph::PipelineConfig;
using mapmorph::Result;

void Check(bool ok)
{
	if (!ok)
		abort();
}

bool Same(const Result &a, const Result &b)
{
	return a.status == b.status && a.count == b.count && a.left == b.left && a.marker_line == b.marker_line &&
	       a.empty_region == b.empty_region;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	unsigned seed = data[0];
	Options options;
	options.whole_map = (data[1] & 1) != 0;
	std::string_view map(reinterpret_cast<const char *>(data) + 2, size - 2);

	StringSource in(map);
	StringSink out;
	Result r = Convert(in, out, options);

	PipelineConfig config = {1 + (seed & 63), 1 + (seed >> 6), 0};
	if ((data[1] & 2) != 0)
		config.max_threads = (data[1] >> 2) % 3u;
	MappedSource mapped(map);
	StringSink piped;
	Result p = ConvertPiped(mapped, piped, config, options);
	Check(Same(p, r) && piped.text == out.text && mapped.open == 0);

	StringSource stream(map, {1 + (seed >> 2)});
	StringSink streamed;
	Result q = ConvertPiped(stream, streamed, config, options);
	Check(Same(q, r) && streamed.text == out.text);
	// In blocks of a few bytes, the notices name their lines as the plain
	// reference does.
	Check(NoticesDiffer(p, map, options.whole_map).empty() && NoticesDiffer(q, map, options.whole_map).empty());
	return 0;
}
