// Feeds arbitrary bytes through the whole conversion, in reads whose sizes
// come from the first byte, of the region or, by the second byte, of the
// whole map, and checks what must hold for every input: line for line,
// unchanged lines stay byte for byte, rewritten lines are face lines of
// the region (any face line of the whole map) cut before the earliest
// keyword outside the texture name, plus a blank where the keyword was
// glued to what stood before it, three numbers and CR LF; the count is the
// number of rewritten lines, the face lines with keywords after the region
// are counted as left, and all of it agrees with the plain conversion,
// the notices too.
#include "convert.h"
#include "notices.h"
#include "reference.h"
#include "streams.h"

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using mapmorph::Convert;
using mapmorph::entitymarker;
using mapmorph::Options;
using mapmorph::Result;
using mapmorph::Status;

void Check(bool ok)
{
	if (!ok)
		abort();
}

// "N N N\r\n" with decimal numbers, the last one maybe negative.
bool IsSuffix(std::string_view s)
{
	size_t i = 0;
	for (int number = 0; number < 3; number++) {
		if (number > 0 && (i >= s.size() || s[i++] != ' '))
			return false;
		if (number == 2 && i < s.size() && s[i] == '-')
			i++;
		size_t digits = i;
		while (i < s.size() && s[i] >= '0' && s[i] <= '9')
			i++;
		if (i == digits)
			return false;
	}
	return s.substr(i) == "\r\n";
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

	StringSource in(map, {1 + (seed & 15), 1 + (seed >> 4) * 37, 4096});
	StringSink out;
	Result r = Convert(in, out, options);
	Check(r.status == Status::ok);

	auto lines = reference::Lines(map);
	auto converted = reference::Lines(out.text);
	Check(lines.size() == converted.size());
	// A region that holds no face line: the whole map is converted, and
	// the marker's line is told.
	uint64_t empty_at = 0;
	for (size_t i = 0; !options.whole_map && i < lines.size(); i++) {
		if (lines[i].find(entitymarker) != std::string_view::npos)
			empty_at = i + 1;
		if (empty_at != 0 || reference::IsFaceLine(lines[i]))
			break;
	}
	Check(r.empty_region == (empty_at != 0));
	bool whole = options.whole_map || empty_at != 0;
	uint64_t rewritten = 0, left = 0, marker_line = empty_at;
	for (size_t i = 0; i < lines.size(); i++) {
		std::string_view a = lines[i], b = converted[i];
		if (!whole && marker_line == 0 && a.find(entitymarker) != std::string_view::npos)
			marker_line = i + 1;
		size_t cut = reference::EarliestKeyword(a);
		bool face = reference::IsFaceLine(a) && cut != std::string_view::npos;
		if ((marker_line != 0 && !whole) || !face) {
			Check(a == b);
			left += face ? 1 : 0;
			continue;
		}
		Check(b.substr(0, cut) == a.substr(0, cut));
		bool glued = cut > 0 && a[cut - 1] != ' ' && a[cut - 1] != '\t';
		Check(!glued || b.substr(cut, 1) == " ");
		Check(IsSuffix(b.substr(cut + (glued ? 1 : 0))));
		rewritten++;
	}
	Check(r.count == rewritten);
	Check(r.left == left);
	Check(r.marker_line == marker_line);

	uint64_t count = 0;
	Check(out.text == reference::Convert(map, &count, nullptr, nullptr, options.whole_map));
	Check(r.count == count);
	Check(NoticesDiffer(r, map, options.whole_map).empty());

	return 0;
}
