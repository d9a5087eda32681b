// The conversion pass on in-memory streams: the region rule, the copy of
// every other byte, buffer boundaries, and read and write failures.
#include "convert.h"
#include "maps.h"
#include "notices.h"
#include "reference.h"
#include "streams.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace {

using mapmorph::Convert;
using mapmorph::Options;
using mapmorph::Result;
using mapmorph::Status;
using namespace std::string_literals;

struct Converted {
	Status status;
	uint64_t count;
	std::string text;
	uint64_t left;
	uint64_t marker_line;
	bool empty_region;
};

Converted ConvertText(std::string_view input, std::vector<size_t> sizes = {}, const Options &options = {})
{
	StringSource in(input, std::move(sizes));
	StringSink out;
	Result r = Convert(in, out, options);
	return {r.status, r.count, out.text, r.left, r.marker_line, r.empty_region};
}

std::string ReadFile(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	std::ostringstream s;
	s << f.rdbuf();
	return s.str();
}

struct MapCase {
	const char *name;
	std::string input;
	std::string expected;
	uint64_t count;
	uint64_t left = 0;         // face lines with keywords left after the region
	uint64_t marker_line = 0;  // the line that ended the region
	bool whole_map = false;    // converted with Options::whole_map
	bool empty_region = false; // no face line came before the marker: converted whole
};

TEST(Convert, RegionRule)
{
	const MapCase cases[] = {
		{"empty input", "", "", 0},
		{"no marker: every face line is in the region",
		 "{\n( 1 2 3 ) t 0 0 0 1 1 +sky\n}\n( 4 5 6 ) t 0 0 0 1 1 +water\n",
		 "{\n( 1 2 3 ) t 0 0 0 1 1 0 4 0\r\n}\n( 4 5 6 ) t 0 0 0 1 1 32 0 0\r\n", 2},
		{"a face line before the marker, keywords after it",
		 "( 0 ) t\n// entity 0\n( 1 2 3 ) t +sky\n{\n( 1 ) t +mist\n",
		 "( 0 ) t\n// entity 0\n( 1 2 3 ) t +sky\n{\n( 1 ) t +mist\n", 0, 2, 2},
		{"a face line before the marker, no keywords after it",
		 "\t( 0 ) t\n// entity 0\n{\n( 1 2 3 ) t 0 0 0 1 1\n}\n",
		 "\t( 0 ) t\n// entity 0\n{\n( 1 2 3 ) t 0 0 0 1 1\n}\n", 0, 0, 2},
		// A region without a face line, as today's editors save a map:
		// every face line is converted, as for the whole map.
		{"no face line before the marker: the whole map",
		 "// Game: Quake 2\r\n// entity 0\r\n{\r\n\"classname\" \"worldspawn\"\r\n// brush 0\r\n{\r\n( 1 2 3 ) "
		 "t +sky\r\n}\r\n}"
		 "\r\n// entity 1\r\n{\r\n( 4 ) t +water\r\n}\r\n",
		 "// Game: Quake 2\r\n// entity 0\r\n{\r\n\"classname\" \"worldspawn\"\r\n// brush 0\r\n{\r\n( 1 2 3 ) "
		 "t 0 4 0\r\n}\r\n}"
		 "\r\n// entity 1\r\n{\r\n( 4 ) t 32 0 0\r\n}\r\n",
		 2, 0, 2, false, true},
		{"marker on the first line, keywords after it", "// entity 0\n( 1 2 3 ) t +sky\n{\n( 1 ) t +mist\n",
		 "// entity 0\n( 1 2 3 ) t 0 4 0\r\n{\n( 1 ) t 64 0 0\r\n", 2, 0, 1, false, true},
		{"marker on the first line, no keywords after it", "// entity 0\n{\n( 1 2 3 ) t 0 0 0 1 1\n}\n",
		 "// entity 0\n{\n( 1 2 3 ) t 0 0 0 1 1\n}\n", 0, 0, 1, false, true},
		{"the marker line is the first face line: the whole map", "( a +sky // entity 1 +water\n( b +sky\n",
		 "( a 32 4 0\r\n( b 0 4 0\r\n", 2, 0, 1, false, true},
		{"--whole-map over an empty region says nothing of it", "// entity 0\n( 1 2 3 ) t +sky\n",
		 "// entity 0\n( 1 2 3 ) t 0 4 0\r\n", 1, 0, 0, true},
		{"marker anywhere in a line", "( a +sky\n{ // entity 3\n( b +sky\n",
		 "( a 0 4 0\r\n{ // entity 3\n( b +sky\n", 1, 1, 2},
		{"the marker line itself is copied, and counted as left",
		 "( z\n( a +sky // entity 1 +water\n( b +sky\n", "( z\n( a +sky // entity 1 +water\n( b +sky\n", 0, 2,
		 2},
		{"only the first marker counts", "( a +sky\n// entity 0\n( b +sky\n// entity 1\n( c +sky\n",
		 "( a 0 4 0\r\n// entity 0\n( b +sky\n// entity 1\n( c +sky\n", 1, 2, 2},
		{"lines left after the region are face lines only",
		 "( 0 )\r\n// entity 0\r\n\"message\" \"+sky\"\r\n\"_lightvalue\" \"200\"\r\n\t( 1 ) t +sky\r\n",
		 "( 0 )\r\n// entity 0\r\n\"message\" \"+sky\"\r\n\"_lightvalue\" \"200\"\r\n\t( 1 ) t +sky\r\n", 0, 1,
		 2},
		{"marker without its line end", "( a +mist\r\n// entity", "( a 64 0 0\r\n// entity", 1, 0, 2},
		{"marker as the last bytes of a keyword line", "( a +mist\n( b +sky // entity",
		 "( a 64 0 0\r\n( b +sky // entity", 1, 1, 2},
		{"a marker is exact text", "( a +sky\n//entity\n// Entity\n( b +sky\n",
		 "( a 0 4 0\r\n//entity\n// Entity\n( b 0 4 0\r\n", 2},
		{"unchanged lines keep CR LF and bare LF", "{\r\n}\n( 1 ) t\r\n", "{\r\n}\n( 1 ) t\r\n", 0},
		{"last line without line end gains CR LF", "a\n( b +hint", "a\n( b 0 256 0\r\n", 1},
		{"NUL bytes are copied", "\0a\0\n(b\0+sky\n\0"s, "\0a\0\n(b\0"s + " 0 4 0\r\n\0"s, 1},
		{"a marker past byte 999 of a long line is found",
		 "( 0 )\n" + std::string(2000, 'x') + " // entity\n( a +sky\n",
		 "( 0 )\n" + std::string(2000, 'x') + " // entity\n( a +sky\n", 0, 1, 2},
		{"a keyword past byte 999 rewrites the whole line", "(" + std::string(1500, 'x') + " +sky\n",
		 "(" + std::string(1500, 'x') + " 0 4 0\r\n", 1},
		// Key/value lines of an entity keep their text; a face line is
		// one whose first byte other than blanks is "(".
		{"key/value lines with keywords stay",
		 "\"message\" \"Welcome to +sky city\"\n\"_lightvalue\" \"200\"\n\"noise\" \"lightvalue 3\"\n",
		 "\"message\" \"Welcome to +sky city\"\n\"_lightvalue\" \"200\"\n\"noise\" \"lightvalue 3\"\n", 0},
		{"an indented face line is a face line", "  ( 1 2 3 ) t 0 0 0 1 1 +sky\n",
		 "  ( 1 2 3 ) t 0 0 0 1 1 0 4 0\r\n", 1},
		{"a tab then ( is a face line", "\t \t( 1 2 3 ) t 0 0 0 1 1 +sky\r\n",
		 "\t \t( 1 2 3 ) t 0 0 0 1 1 0 4 0\r\n", 1},
		{"other first bytes are not", "x( 1 ) t +sky\n\r( 1 ) t +sky\n{ ( 1 ) t +sky\n+sky\n",
		 "x( 1 ) t +sky\n\r( 1 ) t +sky\n{ ( 1 ) t +sky\n+sky\n", 0},
		// The whole map: no line ends the region.
		{"whole map: face lines after a marker are converted",
		 "( a +sky\n// entity 0\n( b +sky\n{\n( 1 ) t +mist\n",
		 "( a 0 4 0\r\n// entity 0\n( b 0 4 0\r\n{\n( 1 ) t 64 0 0\r\n", 3, 0, 0, true},
		{"whole map: a face line holding the marker is converted", "( a +sky // entity 1 +water\n( b +sky\n",
		 "( a 32 4 0\r\n( b 0 4 0\r\n", 2, 0, 0, true},
		{"whole map: a marker on the first line ends nothing", "// entity 0\n( 1 2 3 ) t +sky\n",
		 "// entity 0\n( 1 2 3 ) t 0 4 0\r\n", 1, 0, 0, true},
		{"whole map: lines other than face lines stay",
		 "// entity 0\r\n\"message\" \"+sky\"\r\n\"_lightvalue\" \"200\"\r\n",
		 "// entity 0\r\n\"message\" \"+sky\"\r\n\"_lightvalue\" \"200\"\r\n", 0, 0, 0, true},
		{"whole map: a map without a marker is converted as without it", "{\n( 1 2 3 ) t 0 0 0 1 1 +sky\n}\n",
		 "{\n( 1 2 3 ) t 0 0 0 1 1 0 4 0\r\n}\n", 1, 0, 0, true},
	};
	for (const MapCase &c : cases) {
		SCOPED_TRACE(c.name);
		Options options;
		options.whole_map = c.whole_map;
		Converted r = ConvertText(c.input, {}, options);
		EXPECT_EQ(r.status, Status::ok);
		EXPECT_EQ(r.text, c.expected);
		EXPECT_EQ(r.count, c.count);
		EXPECT_EQ(r.left, c.left);
		EXPECT_EQ(r.marker_line, c.marker_line);
		EXPECT_EQ(r.empty_region, c.empty_region);
	}
}

// The shipped fixture, converted by hand.
TEST(Convert, FixtureMatchesHandConversion)
{
	std::string sin = ReadFile(MAPMORPH_DATA "/region.map");
	std::string q2 = ReadFile(MAPMORPH_DATA "/region.q2.map");
	ASSERT_FALSE(sin.empty());
	Converted r = ConvertText(sin);
	EXPECT_EQ(r.status, Status::ok);
	EXPECT_EQ(r.text, q2);
	EXPECT_EQ(r.count, 7u);
}

// Reads of every size put the buffer boundaries everywhere: inside a
// keyword, a CR LF, the marker, a line longer than the buffer.
TEST(Convert, ReadSizesDoNotMatter)
{
	std::string map = ReadFile(MAPMORPH_DATA "/region.map") + "(" + std::string(3 << 20, 'y') + " +sky\n" +
			  "( a +water\n// entity\n(" + std::string(3 << 20, 'z') + "+sky\n";
	const std::vector<size_t> sizes[] = {{}, {1}, {2, 3}, {7, 1, 4096}, {65536}, {999, 1000, 1001}};
	for (const std::vector<size_t> &s : sizes) {
		SCOPED_TRACE(testing::PrintToString(s));
		// Byte-sized reads of megabyte lines take long; a shorter map does.
		std::string_view input = s == std::vector<size_t>{1} ? std::string_view(map).substr(0, 20000) : map;
		uint64_t count = 0, left = 0, marker_line = 0;
		bool empty_region = false;
		std::string expected = reference::Convert(input, &count, &left, &marker_line, false, &empty_region);
		Converted r = ConvertText(input, s);
		EXPECT_EQ(r.status, Status::ok);
		EXPECT_TRUE(r.text == expected);
		EXPECT_EQ(r.count, count);
		EXPECT_EQ(r.left, left);
		EXPECT_EQ(r.marker_line, marker_line);
		EXPECT_EQ(r.empty_region, empty_region);
	}
}

// Random maps of face lines, braces, comments and markers, against the
// plain conversion.
TEST(Convert, SameAsPlainConversion)
{
	std::mt19937 rng(7);
	for (int round = 0; round < 300; round++) {
		std::string map = RandomMap(rng);
		uint64_t count = 0, left = 0, marker_line = 0;
		bool empty_region = false;
		std::string expected = reference::Convert(map, &count, &left, &marker_line, false, &empty_region);
		std::vector<size_t> sizes = {1 + rng() % 300, 1 + rng() % 17};
		SCOPED_TRACE(testing::PrintToString(map));
		Converted r = ConvertText(map, sizes);
		ASSERT_EQ(r.status, Status::ok);
		ASSERT_EQ(r.text, expected);
		ASSERT_EQ(r.count, count);
		ASSERT_EQ(r.left, left);
		ASSERT_EQ(r.marker_line, marker_line);
		ASSERT_EQ(r.empty_region, empty_region);
	}
}

// The notices of random maps are those of the plain reference, in blocks
// of every size: a line's number counts the lines of the blocks before it.
TEST(Convert, NoticesAsThePlainReference)
{
	std::mt19937 rng(8);
	for (int round = 0; round < 300; round++) {
		std::string map = RandomMap(rng);
		Options options;
		options.whole_map = round % 3 == 0;
		SCOPED_TRACE(testing::PrintToString(map) + (options.whole_map ? ", whole map" : ""));
		for (size_t block : {size_t{64}, size_t{1000}, size_t{128} << 10}) {
			SCOPED_TRACE(block);
			StringSource in(map, {1 + rng() % 300});
			StringSink out;
			Result r = Convert(in, out, options, block);
			ASSERT_EQ(r.status, Status::ok);
			ASSERT_EQ(NoticesDiffer(r, map, options.whole_map), "");
		}
	}
}

// What a map's notices tell: the lines they stand on, ten of a kind and
// then how many more from which line, no notice after the region, the
// first line left there, and a word too long to print whole.
TEST(Convert, NoticesNameTheirLines)
{
	const std::string face = "( 0 0 64 ) ( 64 0 64 ) ( 0 64 64 ) sky1 0 0 0 1 1";
	std::string many;
	for (int i = 0; i < 25; i++)
		many += face + " +SKY\n";
	const std::string long_word = "+" + std::string(100, 'x');
	std::string letters = "+"; // two bytes a letter, cut after the 64th byte
	for (int i = 0; i < 40; i++)
		letters += "\xc3\xa9";
	using mapmorph::NoteKind;
	const struct {
		const char *name;
		std::string map;
		std::vector<std::pair<uint64_t, std::string>> told; // line, words
		uint64_t more, more_line, left_line;                // of the first kind, that of "+SKY"
	} cases[] = {
		{"lines of several blocks",
		 "{\n" + face + " +sky\n" + face + " +skyy\n}\n{\n" + face + " +SKY\n}\n",
		 {{3, "+skyy"}, {6, "+SKY"}},
		 0,
		 0,
		 0},
		{"ten told, then how many more",
		 many,
		 {{1, "+SKY"},
		  {2, "+SKY"},
		  {3, "+SKY"},
		  {4, "+SKY"},
		  {5, "+SKY"},
		  {6, "+SKY"},
		  {7, "+SKY"},
		  {8, "+SKY"},
		  {9, "+SKY"},
		  {10, "+SKY"}},
		 15,
		 11,
		 0},
		{"none after the region",
		 face + " +skyy\n// entity 1\n\n" + face + " +skyy\n" + face + " +sky\n",
		 {{1, "+skyy"}},
		 0,
		 0,
		 4},
		{"a map saved today: every face line",
		 "// entity 0\n{\n" + face + " +skyy\n}\n",
		 {{3, "+skyy"}},
		 0,
		 0,
		 0},
		{"a long word",
		 face + " " + long_word + "\n",
		 {{1, long_word.substr(0, mapmorph::Notice::longest)}},
		 0,
		 0,
		 0},
		{"a long word of two-byte letters, cut between them",
		 face + " " + letters + "\n",
		 {{1, letters.substr(0, 63)}},
		 0,
		 0,
		 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		for (size_t block : {size_t{64}, size_t{128} << 10}) {
			SCOPED_TRACE(block);
			StringSource in(c.map);
			StringSink out;
			Result r = Convert(in, out, {}, block);
			ASSERT_EQ(r.status, Status::ok);
			std::vector<std::pair<uint64_t, std::string>> told;
			for (const mapmorph::Notice &n : r.notices.told)
				told.push_back({n.line, n.words});
			EXPECT_EQ(told, c.told);
			EXPECT_EQ(r.notices.more[static_cast<size_t>(NoteKind::no_keyword)], c.more);
			EXPECT_EQ(r.notices.more_line[static_cast<size_t>(NoteKind::no_keyword)], c.more_line);
			EXPECT_EQ(r.left_line, c.left_line);
			EXPECT_EQ(!r.notices.told.empty() && r.notices.told[0].shortened,
				  c.map.find(long_word) != std::string::npos ||
					  c.map.find(letters) != std::string::npos);
		}
	}
}

// Memory follows the longest line, not the size of the map: the buffer
// the converter reads into stays small for short lines and grows only to
// hold a long one.
TEST(Convert, BufferIsBoundedByTheLongestLine)
{
	std::string faces;
	while (faces.size() < (16u << 20))
		faces += "( 0 0 64 ) ( 64 0 64 ) ( 0 64 64 ) sky1 0 0 0 1 1 +sky\n{\n}\n";
	const std::string line = std::string(5u << 20, 'x') + " +sky\n";
	struct {
		const char *name;
		std::string map;
		size_t bound;
	} const cases[] = {
		{"short lines", faces, 1u << 20},
		{"short lines after the region", "// entity\n" + faces, 1u << 20},
		{"one long line among them", faces + line + faces, 2 * line.size() + (1u << 20)},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		StringSource in(c.map);
		StringSink out;
		ASSERT_EQ(Convert(in, out).status, Status::ok);
		EXPECT_LE(in.largest_request, c.bound);
	}
}

// A block's output may outgrow the room reserved for it line by line (a
// map of short lines that all gain numbers): the room then doubles, so
// that the bytes already written are copied a few times, not once a line.
TEST(Convert, OutputRoomGrowsByDoubling)
{
	mapmorph::Bytes out;
	ASSERT_TRUE(out.Reserve(1000));
	size_t grew = 0;
	for (int line = 0; line < 100000; line++) {
		size_t before = out.Capacity();
		ASSERT_TRUE(out.ReserveMore(6 + 40));
		ASSERT_TRUE(out.Append("(+sky\n", 6));
		out.Resize(out.Size() + 4);
		grew += out.Capacity() != before ? 1 : 0;
	}
	EXPECT_LE(grew, 12u);
}

// Input from old disks and other tools: what it must come out as, and the
// most the converter may ask to read at once.
TEST(Convert, HostileInput)
{
	const std::string huge(64u << 20, 'x');
	std::string random(1u << 20, '\0');
	std::mt19937 rng(99);
	for (char &c : random)
		c = static_cast<char>(rng());
	struct {
		const char *name;
		std::string input;
		std::vector<size_t> sizes;
		size_t bound;
	} const cases[] = {
		{"a 64 MiB line without a line end", huge, {}, 2 * huge.size() + (1u << 20)},
		{"a 64 MiB line ending in a keyword", "(" + huge + " +sky", {}, 2 * huge.size() + (1u << 20)},
		{"a 64 MiB line after the region", "// entity\n" + huge + "+sky", {}, 2 * huge.size() + (1u << 20)},
		{"NUL bytes only", std::string(1u << 20, '\0'), {4093}, 1u << 20},
		{"CR-only line ends make one line", "( a +sky\rb\r+water\rlightvalue 7\r", {3}, 1u << 20},
		{"random bytes", random, {1, 7, 4096, 65536}, 1u << 20},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		uint64_t count = 0;
		std::string expected = reference::Convert(c.input, &count);
		StringSource in(c.input, c.sizes);
		StringSink out;
		Result r = Convert(in, out);
		ASSERT_EQ(r.status, Status::ok);
		EXPECT_TRUE(out.text == expected);
		EXPECT_EQ(r.count, count);
		EXPECT_LE(in.largest_request, c.bound);
	}
	// What the plain conversion predicts, spelled out for two of them.
	EXPECT_EQ(ConvertText("(" + huge + " +sky").text, "(" + huge + " 0 4 0\r\n");
	EXPECT_EQ(ConvertText("( a +sky\rb\r+water\rlightvalue 7\r").text, "( a 32 5 7\r\n");
}

TEST(Convert, ReadErrorIsReported)
{
	std::string map = ReadFile(MAPMORPH_DATA "/region.map");
	for (size_t at : {size_t{0}, size_t{1}, map.size() / 2, map.size()}) {
		SCOPED_TRACE(at);
		StringSource in(map, {64}, at);
		StringSink out;
		EXPECT_EQ(Convert(in, out).status, Status::read_error);
	}
}

TEST(Convert, WriteErrorIsReported)
{
	// Large enough that the output is written in several pieces.
	std::string map;
	while (map.size() < (3u << 20))
		map += "( 0 0 64 ) ( 64 0 64 ) ( 0 64 64 ) sky1 0 0 0 1 1 +sky\n{\n}\n";
	map += "// entity\n" + map;
	uint64_t count = 0;
	size_t size = reference::Convert(map, &count).size();
	for (size_t at : {size_t{0}, size_t{1}, size_t{1} << 20, size / 2, size - 1}) {
		SCOPED_TRACE(at);
		StringSource in(map);
		StringSink out(at);
		EXPECT_EQ(Convert(in, out).status, Status::write_error);
	}
}

} // namespace

// The first line a conversion would rewrite tells a SiN map still to be
// converted from a Q2 map: the region rule holds as for the whole map, and
// a line the bytes end inside is left out.
TEST(Convert, FirstRewrittenLine)
{
	const std::string face = "( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) t 0 0 0 1 1";
	const std::string quiet(200, '\n'); // 200 lines with nothing to rewrite
	const struct {
		const char *name;
		std::string map;
		bool whole_map;
		uint64_t line;
	} cases[] = {
		{"empty", "", false, 0},
		{"a Q2 map", "{\r\n" + face + " 0 4 0\r\n}\r\n", false, 0},
		{"a keyword on line 3", "{\r\n" + face + "\r\n" + face + " +sky\r\n", false, 3},
		{"lightvalue alone", face + " lightvalue 300\n", false, 1},
		{"far into the map", quiet + std::string(9000, 'x') + "\n" + face + " +water\n", false, 202},
		{"a texture named +water only", face.substr(0, 30) + "+water1 0 0 0 1 1\n", false, 0},
		{"keywords only after the region", face + "\n// entity 1\n" + face + " +sky\n", false, 0},
		{"the same with --whole-map", face + "\n// entity 1\n" + face + " +sky\n", true, 3},
		{"a marker before any face line", "// entity 0\n" + face + " +sky\n", false, 2},
		{"the bytes end inside the line", face + "\n" + face + " +sky", false, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		mapmorph::Options options;
		options.whole_map = c.whole_map;
		EXPECT_EQ(mapmorph::FirstRewrittenLine(c.map.data(), c.map.size(), options), c.line);
	}
}
