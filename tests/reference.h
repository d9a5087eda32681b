// A plain, obviously correct conversion to check the real one against: one
// substring search per keyword, the input split into lines up front, no
// buffers to manage. Slow on purpose.
#ifndef MAPMORPH_REFERENCE_H
#define MAPMORPH_REFERENCE_H

#include "mapmorph.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace reference {

// The line with its keywords rewritten; `changed` tells whether any was found.
inline std::string RewriteLine(std::string_view line, bool *changed)
{
	constexpr size_t none = std::string_view::npos;
	size_t cut = none;
	uint32_t cvar = 0;
	uint32_t fvar = 0;
	uint32_t light = 0;

	size_t p = line.find("lightvalue");
	if (p != none) {
		cut = p;
		fvar = 1;
		size_t i = p + 11;
		while (i < line.size() && std::string_view(" \t\n\v\f\r").find(line[i]) != none)
			i++;
		bool minus = false;
		if (i < line.size() && (line[i] == '-' || line[i] == '+'))
			minus = line[i++] == '-';
		uint64_t v = 0;
		while (i < line.size() && line[i] >= '0' && line[i] <= '9')
			v = (v * 10 + static_cast<uint64_t>(line[i++] - '0')) & 0xffffffffu;
		light = static_cast<uint32_t>(minus ? (0x100000000u - v) & 0xffffffffu : v);
	}
	for (size_t k = 0; k < 21; k++) {
		size_t q = line.find(ckeyword[k]);
		if (q != none) {
			cut = std::min(cut, q);
			cvar |= ckey[k];
		}
	}
	for (size_t k = 0; k < 10; k++) {
		size_t q = line.find(fkeyword[k]);
		if (q != none) {
			cut = std::min(cut, q);
			fvar |= fkey[k];
		}
	}
	*changed = cut != none;
	if (cut == none)
		return std::string(line);
	return std::string(line.substr(0, cut)) + std::to_string(cvar) + " " + std::to_string(fvar) + " " +
	       std::to_string(static_cast<int32_t>(light)) + "\r\n";
}

// Splits text into lines, each with its LF; a last line may lack one.
inline std::vector<std::string_view> Lines(std::string_view text)
{
	std::vector<std::string_view> lines;
	while (!text.empty()) {
		size_t lf = text.find('\n');
		size_t n = lf == std::string_view::npos ? text.size() : lf + 1;
		lines.push_back(text.substr(0, n));
		text.remove_prefix(n);
	}
	return lines;
}

// The whole map: lines before the first line holding "// entity" are
// rewritten, the rest copied. Returns the output; *count gets the number
// of rewritten lines.
inline std::string Convert(std::string_view map, uint64_t *count)
{
	std::string out;
	*count = 0;
	bool region = true;
	for (std::string_view line : Lines(map)) {
		if (line.find("// entity") != std::string_view::npos)
			region = false;
		bool changed = false;
		out += region ? RewriteLine(line, &changed) : std::string(line);
		*count += changed ? 1 : 0;
	}
	return out;
}

} // namespace reference

#endif
