// The block scan at every level this processor has, on any bytes: the
// marks of every chunk agree with the plain ones, and the block converts
// to the same bytes and counts in every scope, whichever level scanned it.
// The input is copied to a buffer of its own size, so that a read past the
// block's end is a finding.
#include "convert.h"
#include "rewrite.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using mapmorph::BlockResult;
using mapmorph::Bytes;
using mapmorph::ConvertBlock;
using mapmorph::Level;
using mapmorph::Marks;
using mapmorph::Notes;
using mapmorph::Scope;

void Check(bool ok)
{
	if (!ok)
		abort();
}

const Level levels[] = {Level::sse2, Level::avx2};

void CheckMarks(const char *p, size_t n)
{
	size_t chunks = n / 64 + 1;
	std::vector<Marks> plain(chunks);
	mapmorph::Marked want = mapmorph::Mark(Level::plain, p, p + n, plain.data(), chunks);
	uint64_t place_chunks = 0;
	for (size_t c = 0; c < chunks && c < 64; c++)
		place_chunks |= static_cast<uint64_t>(plain[c].places != 0) << c;
	Check(want.place_chunks == place_chunks);
	for (Level level : levels) {
		if (!mapmorph::Supported(level))
			continue;
		std::vector<Marks> got(chunks);
		mapmorph::Marked r = mapmorph::Mark(level, p, p + n, got.data(), chunks);
		Check(r.lines == want.lines && r.place_chunks == want.place_chunks);
		for (size_t c = 0; c < chunks; c++)
			Check(got[c].lf == plain[c].lf && got[c].places == plain[c].places);
	}
}

void CheckBlock(const char *p, size_t n, Scope scope)
{
	Bytes want;
	Notes want_notes;
	BlockResult plain = ConvertBlock(p, n, scope, want, want_notes, Level::plain);
	Check(plain.ok);
	for (Level level : levels) {
		if (!mapmorph::Supported(level))
			continue;
		Bytes out;
		Notes notes;
		BlockResult r = ConvertBlock(p, n, scope, out, notes, level);
		Check(r.ok && r.count == plain.count && r.lines == plain.lines && r.marker == plain.marker &&
		      r.left == plain.left && r.face == plain.face && r.lfs == plain.lfs &&
		      r.first_left == plain.first_left);
		for (size_t k = 0; k < mapmorph::note_kinds; k++) {
			Check(notes.count[k] == want_notes.count[k]);
			for (size_t i = 0; i < std::min<uint64_t>(notes.count[k], Notes::keep); i++)
				Check(notes.first[k][i].word == want_notes.first[k][i].word &&
				      notes.first[k][i].len == want_notes.first[k][i].len);
		}
		Check(out.Size() == want.Size() &&
		      (want.Size() == 0 || memcmp(out.Data(), want.Data(), want.Size()) == 0));
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::unique_ptr<char[]> block(new char[size > 0 ? size : 1]);
	if (size > 0)
		memcpy(block.get(), data, size);
	CheckMarks(block.get(), size);
	for (Scope scope : {Scope::region, Scope::after, Scope::whole_map})
		CheckBlock(block.get(), size, scope);
	return 0;
}
