// The block scan at every level this processor has: the marks of every
// byte against their definition, and the conversion of a block the same,
// byte for byte, whichever level scanned it.
#include "convert.h"
#include "reference.h"
#include "rewrite.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mapmorph {
namespace {

using namespace std::string_literals;

constexpr Level levels[] = {Level::plain, Level::sse2, Level::avx2};

// The marks of the 64 bytes at p by their definition, where the block
// ends at e.
Marks Defined(const char *p, const char *e)
{
	Marks m = {0, 0};
	for (size_t i = 0; i < 64 && p + i < e; i++) {
		const char *q = p + i;
		size_t left = static_cast<size_t>(e - q);
		bool place =
			*q == '+' || (*q == 'l' && left > 5 && q[5] == 'v') || (*q == '/' && left > 8 && q[8] == 'y');
		m.lf |= (*q == '\n' ? uint64_t{1} : 0) << i;
		m.places |= (place ? uint64_t{1} : 0) << i;
	}
	return m;
}

// Places that can matter, where the 16 and 32 byte steps cut them: each
// text is scanned from every offset of a 64-byte chunk, so that every
// byte of it falls on every place of a step, and with the block cut
// short at every length, so that its end falls inside a step.
const std::string texts[] = {
	"( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) sky1 0 0 0 1 1 +sky lightvalue 300\r\n",
	"// entity 1\n{\n\"classname\" \"light\"\n}\n",
	// A line end on each side of a 16 and a 32 byte step.
	"0123456789abcde\n0123456789abcdef\n0123456789abcdefghijklmnopqrstu\nv\n",
	// NUL bytes, and lines ended by a CR alone.
	"\0+sky\0\n\0\0\0\0lightvalue\0 5\n"s,
	"a +sky\rb lightvalue 7\rc // entity\r\r\r",
	// Pairs that only look alike: an "l" with no "v" five on, a "/" with
	// no "y" eight on, and both with the second byte just past the end.
	"lightbulb llllvvvvv l....v /.......y //entity //  entity l    v",
	"++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++",
	"\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n",
	std::string(200, 'l') + std::string(200, 'v') + std::string(100, '/') + std::string(100, 'y'),
};

TEST(Mark, EveryLevelMarksAsDefined)
{
	for (const std::string &text : texts) {
		SCOPED_TRACE(testing::PrintToString(text));
		// Room for the text at every offset of a chunk, then one more
		// chunk, so that the last chunks are marked as past the end.
		for (size_t offset = 0; offset < 64; offset++) {
			std::string block = std::string(offset, 'x') + text;
			for (size_t n = offset; n <= block.size(); n++) {
				const char *p = block.data();
				const char *e = p + n;
				size_t chunks = n / 64 + 2;
				std::vector<Marks> want(chunks);
				uint64_t lfs = 0;
				uint64_t place_chunks = 0;
				for (size_t c = 0; c < chunks; c++) {
					want[c] = 64 * c < n ? Defined(p + 64 * c, e) : Marks{0, 0};
					lfs += static_cast<uint64_t>(__builtin_popcountll(want[c].lf));
					if (c < 64 && want[c].places != 0)
						place_chunks |= uint64_t{1} << c;
				}
				for (Level level : levels) {
					if (!Supported(level))
						continue;
					SCOPED_TRACE("level " + std::to_string(static_cast<int>(level)) + ", offset " +
						     std::to_string(offset) + ", length " + std::to_string(n));
					std::vector<Marks> got(chunks);
					Marked r = Mark(level, p, e, got.data(), chunks);
					ASSERT_EQ(r.lines, lfs);
					ASSERT_EQ(r.place_chunks, place_chunks);
					for (size_t c = 0; c < chunks; c++) {
						ASSERT_EQ(got[c].lf, want[c].lf) << "chunk " << c;
						ASSERT_EQ(got[c].places, want[c].places) << "chunk " << c;
					}
				}
			}
		}
	}
}

// A block converted at every level, in every scope, gives the same bytes
// and the same counts as the plain scan; converted as the whole map, the
// same as the plain definition.
struct BlockCase {
	const char *name;
	std::string text;
};

const std::string face = "( 0 0 64 ) ( 64 0 64 ) ( 0 64 64 ) sky1 0 0 0 1 1";

std::vector<BlockCase> BlockCases()
{
	std::string window_edge;
	// Face lines with keywords whose line ends, keywords and starts fall
	// on and around the 4 KiB that the walk marks at a time.
	for (size_t i = 0; window_edge.size() < size_t{3} * 4096; i++)
		window_edge += std::string(i % 97, ' ') + face + " +water lightvalue " + std::to_string(i) + "\r\n";
	std::string marker_at_edge = std::string(4096 - 3, '\n') + "// entity 1\n" + face + " +sky\n";
	return {
		{"keyword lines across the windows", window_edge},
		{"a marker across a window's end", std::string(5, '\n') + face + " +sky\n" + marker_at_edge},
		{"a face line longer than a window",
		 face + std::string(10000, ' ') + "+sky +lava lightvalue 3\r\n" + face + " +mist\n"},
		{"lines with nothing to look at, then a keyword at the end of a line longer than a window",
		 std::string(100, '\n') + face + std::string(5000, ' ') + "+sky\n"},
		{"a line longer than a window, then a marker",
		 std::string(9000, 'a') + "\n" + face + " +sky\n// entity\n" + face + " +sky\n"},
		{"NUL bytes", "\0"s + face + " +sky\n" + face + "\0+lava\0 lightvalue\0 9\n\0\0\n"s},
		{"lines ended by a CR alone", face + " +sky\r" + face + " +lava\r\n// entity\r" + face + " +mist\n"},
		{"no LF at the end", face + " +sky\n" + face + " lightvalue 12"},
		{"a keyword at the last byte", face + " +sky\n" + face + " +"},
		{"keywords in texture names",
		 "( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) liquids/+water1 0 0 0 1 1 +water\n" + face + "+sky\n"},
		{"the marker first", "// entity 0\n" + face + " +sky\n"},
		{"nothing that matters", std::string(5000, '-') + "\n"},
	};
}

TEST(ConvertBlock, EveryLevelGivesThePlainOutput)
{
	for (const BlockCase &c : BlockCases()) {
		SCOPED_TRACE(c.name);
		for (Scope scope : {Scope::region, Scope::after, Scope::whole_map}) {
			SCOPED_TRACE(static_cast<int>(scope));
			Bytes plain_out;
			Notes plain_notes;
			BlockResult plain =
				ConvertBlock(c.text.data(), c.text.size(), scope, plain_out, plain_notes, Level::plain);
			ASSERT_TRUE(plain.ok);
			std::string want(plain_out.Data(), plain_out.Size());
			if (scope == Scope::whole_map) {
				uint64_t count = 0;
				ASSERT_EQ(want, reference::Convert(c.text, &count, nullptr, nullptr, true));
				ASSERT_EQ(plain.count, count);
			}
			for (Level level : levels) {
				if (!Supported(level))
					continue;
				SCOPED_TRACE(static_cast<int>(level));
				Bytes out;
				Notes notes;
				BlockResult r = ConvertBlock(c.text.data(), c.text.size(), scope, out, notes, level);
				ASSERT_TRUE(r.ok);
				EXPECT_EQ(std::string(out.Data(), out.Size()), want);
				EXPECT_EQ(r.count, plain.count);
				EXPECT_EQ(r.lines, plain.lines);
				EXPECT_EQ(r.lfs, plain.lfs);
				EXPECT_EQ(r.marker, plain.marker);
				EXPECT_EQ(r.left, plain.left);
				EXPECT_EQ(r.first_left, plain.first_left);
				EXPECT_EQ(r.face, plain.face);
				for (size_t k = 0; k < note_kinds; k++)
					EXPECT_EQ(notes.count[k], plain_notes.count[k]);
			}
		}
	}
}

// The block's lines before its end or its marker are what its LFs say,
// however the walk went over them.
TEST(ConvertBlock, CountsTheLinesBeforeTheMarker)
{
	for (const BlockCase &c : BlockCases()) {
		SCOPED_TRACE(c.name);
		size_t marker = c.text.find("// entity");
		size_t end = marker == std::string::npos ? c.text.size() : c.text.rfind('\n', marker) + 1;
		if (marker != std::string::npos && c.text.rfind('\n', marker) == std::string::npos)
			end = 0;
		uint64_t lfs = 0;
		for (size_t i = 0; i < end; i++)
			lfs += c.text[i] == '\n' ? 1 : 0;
		for (Level level : levels) {
			if (!Supported(level))
				continue;
			SCOPED_TRACE(static_cast<int>(level));
			Bytes out;
			Notes notes;
			BlockResult r = ConvertBlock(c.text.data(), c.text.size(), Scope::region, out, notes, level);
			ASSERT_TRUE(r.ok);
			EXPECT_EQ(r.lines, lfs);
		}
	}
}

// The level chosen at start is one this processor has, and the plain
// one is there everywhere.
TEST(Mark, TheBestLevelIsSupported)
{
	EXPECT_TRUE(Supported(BestLevel()));
	EXPECT_TRUE(Supported(Level::plain));
#if defined(__x86_64__)
	EXPECT_TRUE(Supported(Level::sse2)) << "every x86-64 processor has SSE2";
#endif
}

} // namespace
} // namespace mapmorph
