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
#include <utility>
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

// The light value as the conversion reads it: the number one byte after
// "lightvalue", after white space and a sign, wrapping at 32 bits.
inline int32_t LightValue(std::string_view line, size_t light)
{
	size_t i = light + 11;
	while (i < line.size() && std::string_view(" \t\n\v\f\r").find(line[i]) != std::string_view::npos)
		i++;
	bool minus = false;
	if (i < line.size() && (line[i] == '-' || line[i] == '+'))
		minus = line[i++] == '-';
	uint32_t v = 0;
	while (i < line.size() && line[i] >= '0' && line[i] <= '9')
		v = v * 10 + static_cast<uint32_t>(line[i++] - '0');
	return static_cast<int32_t>(minus ? 0u - v : v);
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
		light = static_cast<uint32_t>(LightValue(line, p));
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

// The offset where the earliest keyword of the line starts, "lightvalue"
// among them, or npos. A keyword inside the texture name is part of the
// name and passed over.
inline size_t EarliestKeyword(std::string_view line)
{
	Name name = TextureName(line);
	auto find = [line, name](std::string_view k) {
		size_t q = line.find(k);
		while (q != std::string_view::npos && q >= name.begin && q < name.end)
			q = line.find(k, q + 1);
		return q;
	};
	size_t first = find(mapmorph::lightword);
	for (std::string_view k : mapmorph::ckeyword)
		first = std::min(first, find(k));
	for (std::string_view k : mapmorph::fkeyword)
		first = std::min(first, find(k));
	return first;
}

// What a compiler will not read as meant in a word of a face line.
struct Note {
	mapmorph::NoteKind kind;
	size_t at;           // offset of the word in the line
	std::string words;   // the word, or the words
	std::string keyword; // read_as: the keyword read
	int32_t value = 0;   // light: the value read
};

inline bool operator==(const Note &a, const Note &b)
{
	return a.kind == b.kind && a.at == b.at && a.words == b.words && a.keyword == b.keyword && a.value == b.value;
}

// The longest keyword that the text begins with, or "".
inline std::string_view KeywordPrefix(std::string_view text)
{
	std::string_view best;
	for (std::string_view k : mapmorph::ckeyword)
		if (text.substr(0, k.size()) == k && k.size() > best.size())
			best = k;
	for (std::string_view k : mapmorph::fkeyword)
		if (text.substr(0, k.size()) == k && k.size() > best.size())
			best = k;
	return best;
}

// The notes of a face line of the region, in the order of the line. The
// words after the texture name are split at spaces, tabs and CRs. Before
// the cut (the earliest keyword) a word that begins with "+" is no keyword
// (but a signed number); on a rewritten line the words beyond the
// texture's five numbers (or its two bracketed vectors and three numbers)
// are kept before the new ones. From the cut on, every "+" begins a part;
// a part must be a keyword or "lightvalue"; a "+" part that begins with a
// longer keyword is read as it, any other is dropped. The "lightvalue" that
// counts, with a "+" glued before it, and its number are one: the number
// must be an integer, after a blank.
inline std::vector<Note> LineNotes(std::string_view line)
{
	using mapmorph::NoteKind;
	constexpr size_t none = std::string_view::npos;
	std::vector<Note> notes;
	Name name = TextureName(line);
	if (name.begin == none)
		return notes;
	size_t cut = EarliestKeyword(line);
	bool changed = cut != none;
	std::string_view body = line.substr(0, line.find('\n'));
	auto gap = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
	std::vector<std::pair<size_t, size_t>> words;
	for (size_t i = name.end; i < body.size();) {
		if (gap(body[i])) {
			i++;
			continue;
		}
		size_t j = i;
		while (j < body.size() && !gap(body[j]))
			j++;
		words.push_back({i, j});
		i = j;
	}
	// Before the cut.
	size_t kept_from = none, kept_to = 0, index = 0;
	bool bracketed = false;
	size_t closed = 0, after_brackets = 0;
	for (auto [b, e] : words) {
		if (changed && b >= cut)
			break;
		std::string_view piece = body.substr(b, std::min(e, changed ? cut : e) - b);
		index++;
		bool beyond;
		if (index == 1)
			bracketed = piece[0] == '[';
		if (!bracketed) {
			beyond = index > 5;
		} else if (closed < 2) {
			closed += piece.back() == ']' ? 1 : 0;
			beyond = false;
		} else {
			beyond = ++after_brackets > 3;
		}
		// "+16", "+0.5": digits and points after the sign, one digit at least.
		bool number = piece.size() > 1 && piece.substr(1).find_first_not_of("0123456789.") == none &&
			      piece.find_first_of("0123456789") != none;
		if (piece[0] == '+' && !number) {
			notes.push_back({NoteKind::no_keyword, b, std::string(piece), "", 0});
		} else if (changed && beyond) {
			if (kept_from == none)
				kept_from = b;
			kept_to = b + piece.size();
		}
	}
	if (!changed)
		return notes;
	// The light value that counts, and what it takes up.
	size_t light = line.find(mapmorph::lightword);
	while (light != none && light >= name.begin && light < name.end)
		light = line.find(mapmorph::lightword, light + 1);
	std::vector<bool> taken(body.size(), false);
	if (light != none && light >= name.end) {
		size_t q = light + 10;
		bool blank = q < body.size() && (body[q] == ' ' || body[q] == '\t');
		while (q < body.size() && (body[q] == ' ' || body[q] == '\t'))
			q++;
		size_t e = q;
		while (e < body.size() && !gap(body[e]) && (body[e] != '+' || e == q))
			e++;
		std::string_view number = body.substr(q, e - q);
		std::string_view digits =
			number.substr(!number.empty() && (number[0] == '+' || number[0] == '-') ? 1 : 0);
		bool plain = blank && !digits.empty() && digits.find_first_not_of("0123456789") == none;
		size_t end = e > q ? e : light + 10;
		size_t from = light > 0 && body[light - 1] == '+' ? light - 1 : light;
		for (size_t i = from; i < end; i++)
			taken[i] = true;
		if (!plain)
			notes.push_back({NoteKind::light, light, std::string(body.substr(light, end - light)), "",
					 LightValue(line, light)});
	}
	// From the cut on: the parts of each word.
	for (auto [b, e] : words) {
		if (e <= cut)
			continue;
		size_t i = std::max(b, cut);
		while (i < e) {
			if (taken[i]) {
				i++;
				continue;
			}
			size_t j = i + 1;
			while (j < e && body[j] != '+' && !taken[j])
				j++;
			std::string_view part = body.substr(i, j - i);
			std::string_view k = part[0] == '+' ? KeywordPrefix(part) : std::string_view();
			if (part != mapmorph::lightword && k.size() != part.size()) {
				if (!k.empty())
					notes.push_back({NoteKind::read_as, i, std::string(part), std::string(k), 0});
				else
					notes.push_back({NoteKind::dropped, i, std::string(part), "", 0});
			}
			i = j;
		}
	}
	if (kept_from != none)
		notes.push_back({NoteKind::kept_word, kept_from,
				 std::string(body.substr(kept_from, kept_to - kept_from)), "", 0});
	std::stable_sort(notes.begin(), notes.end(), [](const Note &a, const Note &b) { return a.at < b.at; });
	return notes;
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

// A note of a map: its line, counted from 1, and the note of that line.
struct MapNote {
	uint64_t line;
	Note note;
};

// The notes of every face line of the map that is converted, in the order
// of the map: the region, or the whole map with whole_map or when no face
// line comes before the first marker line.
inline std::vector<MapNote> MapNotes(std::string_view map, bool whole_map = false)
{
	std::vector<std::string_view> lines = Lines(map);
	size_t region = lines.size(); // the lines before the marker line
	if (!whole_map) {
		for (size_t i = 0; i < lines.size(); i++) {
			if (lines[i].find("// entity") != std::string_view::npos) {
				region = i;
				break;
			}
		}
		bool face = false;
		for (size_t i = 0; i < region; i++)
			face = face || IsFaceLine(lines[i]);
		if (!face)
			region = lines.size();
	}
	std::vector<MapNote> notes;
	for (size_t i = 0; i < region; i++)
		if (IsFaceLine(lines[i]))
			for (const Note &n : LineNotes(lines[i]))
				notes.push_back({i + 1, n});
	return notes;
}

// The first face line with keywords from the first marker line on,
// counted from 1, or 0.
inline uint64_t FirstLeftLine(std::string_view map)
{
	bool after = false;
	uint64_t number = 0;
	for (std::string_view line : Lines(map)) {
		number++;
		after = after || line.find("// entity") != std::string_view::npos;
		bool changed = false;
		if (after && IsFaceLine(line) && (RewriteLine(line, &changed), changed))
			return number;
	}
	return 0;
}

// What a run tells of the notes of a map: the first `shown` of each kind
// in the order of the map, and of each kind how many more and the line of
// the first of them.
struct Told {
	std::vector<MapNote> told;
	uint64_t more[mapmorph::note_kinds] = {};
	uint64_t more_line[mapmorph::note_kinds] = {};
};

inline Told TellNotes(const std::vector<MapNote> &notes, size_t shown)
{
	Told t;
	uint64_t seen[mapmorph::note_kinds] = {};
	for (const MapNote &n : notes) {
		auto k = static_cast<size_t>(n.note.kind);
		if (seen[k]++ < shown)
			t.told.push_back(n);
		else if (t.more[k]++ == 0)
			t.more_line[k] = n.line;
	}
	return t;
}

} // namespace reference

#endif
