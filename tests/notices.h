// The notices of a conversion against those the plain reference tells,
// for the tests and the fuzzers alike.
#ifndef MAPMORPH_NOTICES_H
#define MAPMORPH_NOTICES_H

#include "convert.h"
#include "reference.h"

#include <algorithm>
#include <string>

// Empty when the notices are the ones the reference tells of the map,
// else what differs first.
inline std::string NoticesDiffer(const mapmorph::Result &r, std::string_view map, bool whole_map)
{
	using mapmorph::Notice;
	using mapmorph::Notices;
	reference::Told want = reference::TellNotes(reference::MapNotes(map, whole_map), Notices::shown);
	const Notices &got = r.notices;
	// The sizes must agree before the loop, which indexes want.told by positions in got.told.
	if (got.told.size() != want.told.size())
		return "told " + std::to_string(got.told.size()) + " notices, not " + std::to_string(want.told.size());
	for (size_t i = 0; i < got.told.size(); i++) {
		const Notice &g = got.told[i];
		const reference::MapNote &w = want.told[i];
		// The reference keeps a note's words whole, so they are cut here to at most
		// Notice::longest bytes before comparing. The cut then moves back while the first byte
		// dropped is a UTF-8 continuation byte (10xxxxxx), so that no character is split: a
		// two-byte character starting at longest - 1 is left out whole, giving longest - 1 bytes.
		size_t len = std::min(w.note.words.size(), Notice::longest);
		while (len < w.note.words.size() && len > 0 &&
		       (static_cast<unsigned char>(w.note.words[len]) & 0xc0) == 0x80)
			len--;
		std::string words = w.note.words.substr(0, len);
		// A notice must be marked shortened exactly when the cut above took bytes off.
		if (g.kind != w.note.kind || g.line != w.line || g.words != words ||
		    g.shortened != (words.size() < w.note.words.size()) || std::string(g.keyword) != w.note.keyword ||
		    g.value != w.note.value)
			return "notice " + std::to_string(i) + " on line " + std::to_string(g.line) + ": \"" + g.words +
			       "\", not on line " + std::to_string(w.line) + ": \"" + w.note.words + "\"";
	}
	for (size_t k = 0; k < mapmorph::note_kinds; k++)
		if (got.more[k] != want.more[k] || got.more_line[k] != want.more_line[k])
			return "kind " + std::to_string(k) + ": " + std::to_string(got.more[k]) + " more from line " +
			       std::to_string(got.more_line[k]) + ", not " + std::to_string(want.more[k]) +
			       " from line " + std::to_string(want.more_line[k]);
	// The expected line is 0 when nothing was left or the whole map was asked for. r.left is taken
	// as given here, so callers compare that count themselves.
	uint64_t left_line = r.left > 0 && !whole_map ? reference::FirstLeftLine(map) : 0;
	if (r.left_line != left_line)
		return "the first line left is " + std::to_string(r.left_line) + ", not " + std::to_string(left_line);
	return "";
}

#endif
