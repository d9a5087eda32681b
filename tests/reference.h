// A plain, obviously correct conversion to check the real one against: one
// substring search per keyword, the input split into lines up front, no
// buffers to manage. Slow on purpose.
#ifndef MAPMORPH_REFERENCE_H
#define MAPMORPH_REFERENCE_H

#include "rewrite.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace reference {

// Where a line's texture name lies: the bytes [begin, end).
struct Name {
	size_t begin;
	size_t end;
};

// The texture name is the first word after the line's third ")": spaces and
// tabs skipped, then the bytes up to a space, tab, CR or LF. A line with
// fewer than three ")" has none (both ends npos).
inline Name TextureName(std::string_view line)
{
	constexpr size_t none = std::string_view::npos;
	size_t p = 0;
	for (int n = 0; n < 3; n++) {
		p = line.find(')', p);
		if (p == none)
			return {none, none};
		p++;
	}
	size_t begin = std::min(line.find_first_not_of(" \t", p), line.size());
	size_t end = std::min(line.find_first_of(" \t\r\n", begin), line.size());
	return {begin, end};
}

// The line with its keywords rewritten; `changed` tells whether any was found.
// A keyword inside the texture name ("liquids/+water1") is part of the name:
// the first place outside it where the keyword stands counts.
inline std::string RewriteLine(std::string_view line, bool *changed)
{
	constexpr size_t none = std::string_view::npos;
	size_t cut = none;
	uint32_t cvar = 0;
	uint32_t fvar = 0;
	uint32_t light = 0;

	Name name = TextureName(line);
	auto in_name = [name](size_t q) { return q != none && q >= name.begin && q < name.end; };
	size_t p = line.find("lightvalue");
	while (in_name(p))
		p = line.find("lightvalue", p + 1);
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
	// A keyword counts where no longer keyword stands at the same place:
	// "+monsterclip" holds "+monster" but is only the clip.
	auto longer_at = [line](size_t q, std::string_view k) {
		for (std::string_view other : mapmorph::ckeyword)
			if (other.size() > k.size() && line.compare(q, other.size(), other) == 0)
				return true;
		for (std::string_view other : mapmorph::fkeyword)
			if (other.size() > k.size() && line.compare(q, other.size(), other) == 0)
				return true;
		return false;
	};
	auto find = [&](std::string_view k) {
		size_t q = line.find(k);
		while (q != none && (in_name(q) || longer_at(q, k)))
			q = line.find(k, q + 1);
		return q;
	};
	for (size_t k = 0; k < 21; k++) {
		size_t q = find(mapmorph::ckeyword[k]);
		if (q != none) {
			cut = std::min(cut, q);
			cvar |= mapmorph::ckey[k];
		}
	}
	for (size_t k = 0; k < 10; k++) {
		size_t q = find(mapmorph::fkeyword[k]);
		if (q != none) {
			cut = std::min(cut, q);
			fvar |= mapmorph::fkey[k];
		}
	}
	*changed = cut != none;
	if (cut == none)
		return std::string(line);
	// A keyword glued to what stands before it gets a blank first.
	std::string glue = cut > 0 && line[cut - 1] != ' ' && line[cut - 1] != '\t' ? " " : "";
	return std::string(line.substr(0, cut)) + glue + std::to_string(cvar) + " " + std::to_string(fvar) + " " +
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

// A face line: its first byte other than spaces and tabs is "(".
inline bool IsFaceLine(std::string_view line)
{
	size_t first = line.find_first_not_of(" \t");
	return first != std::string_view::npos && line[first] == '(';
}

// The whole map: face lines before the first line holding "// entity" are
// rewritten, every other line is copied. Returns the output; *count gets
// the number of rewritten lines, *left the number of face lines with
// keywords from the marker line on, *marker_line the number (from 1) of
// the marker line, or 0. With whole_map no line is a marker line. When no
// face line comes before the marker line, every face line is rewritten,
// as with whole_map, and *empty_region is set.
inline std::string Convert(std::string_view map, uint64_t *count, uint64_t *left = nullptr,
			   uint64_t *marker_line = nullptr, bool whole_map = false, bool *empty_region = nullptr)
{
	if (empty_region != nullptr)
		*empty_region = false;
	if (!whole_map) {
		uint64_t number = 0;
		for (std::string_view line : Lines(map)) {
			number++;
			if (IsFaceLine(line) && line.find("// entity") == std::string_view::npos)
				break;
			if (line.find("// entity") == std::string_view::npos)
				continue;
			std::string out = Convert(map, count, left, nullptr, true);
			if (marker_line != nullptr)
				*marker_line = number;
			if (empty_region != nullptr)
				*empty_region = true;
			return out;
		}
	}
	std::string out;
	uint64_t rewritten = 0, kept = 0, marker = 0, number = 0;
	for (std::string_view line : Lines(map)) {
		number++;
		if (!whole_map && marker == 0 && line.find("// entity") != std::string_view::npos)
			marker = number;
		bool changed = false;
		std::string rewrite = IsFaceLine(line) ? RewriteLine(line, &changed) : std::string(line);
		if (marker == 0) {
			out += rewrite;
			rewritten += changed ? 1 : 0;
		} else {
			out += line;
			kept += changed ? 1 : 0;
		}
	}
	*count = rewritten;
	if (left != nullptr)
		*left = kept;
	if (marker_line != nullptr)
		*marker_line = marker;
	return out;
}

} // namespace reference

#endif
