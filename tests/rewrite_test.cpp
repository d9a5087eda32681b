// The rewrite of one face line: what it keeps, what it appends, and that
// its one scan gives the same answer as one search per keyword.
#include "reference.h"
#include "rewrite.h"
#include "suffix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace mapmorph {
namespace {

using namespace std::string_literals;

std::string Rewritten(std::string_view line)
{
	Face f = RewriteLine(line);
	if (!f.changed)
		return std::string(line);
	return std::string(line.substr(0, f.cut)) + std::string(f.suffix, f.suffix_len);
}

struct Case {
	std::string input;
	std::string expected;
};

const std::string face = "( 0 0 64 ) ( 64 0 64 ) ( 0 64 64 ) sky1 0 0 0 1 1";
const std::string points = "( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) ";

TEST(RewriteLine, Cases)
{
	const Case cases[] = {
		// The two worked examples.
		{face + " +sky +nodraw\r\n", face + " 0 132 0\r\n"},
		{face + " +light lightvalue 300\r\n", face + " 0 1 300\r\n"},
		// No keyword: untouched, line end and all.
		{face + "\r\n", face + "\r\n"},
		{face + "\n", face + "\n"},
		{face, face},
		{"", ""},
		// A rewritten line ends in CR LF whatever it ended in.
		{face + " +water\n", face + " 32 0 0\r\n"},
		{face + " +water", face + " 32 0 0\r\n"},
		// "lightvalue" alone gives surface flag 1.
		{face + " lightvalue 75\n", face + " 0 1 75\r\n"},
		// The number starts one byte after the word, whatever that byte is.
		{"a lightvalue300\n", "a 0 1 0\r\n"},
		{"a lightvalue 300\n", "a 0 1 300\r\n"},
		{"a lightvalue\t\v 42\n", "a 0 1 42\r\n"},
		{"a lightvalue x42\n", "a 0 1 0\r\n"},
		{"a lightvalue +42\n", "a 0 1 42\r\n"},
		{"a lightvalue 42abc\n", "a 0 1 42\r\n"},
		// At the end of the line, or as the last bytes of the file: 0.
		{"a lightvalue\n", "a 0 1 0\r\n"},
		{"a lightvalue\r\n", "a 0 1 0\r\n"},
		{"a lightvalue", "a 0 1 0\r\n"},
		{"a lightvalue ", "a 0 1 0\r\n"},
		// Numbers at each change of their digit count, and surface
		// flags past 999.
		{"a lightvalue 9\n", "a 0 1 9\r\n"},
		{"a lightvalue 10\n", "a 0 1 10\r\n"},
		{"a lightvalue 99\n", "a 0 1 99\r\n"},
		{"a lightvalue 100\n", "a 0 1 100\r\n"},
		{"a lightvalue 999\n", "a 0 1 999\r\n"},
		{"a lightvalue 1000\n", "a 0 1 1000\r\n"},
		{"a lightvalue 9999\n", "a 0 1 9999\r\n"},
		{"a lightvalue 10000\n", "a 0 1 10000\r\n"},
		{"a lightvalue -999\n", "a 0 1 -999\r\n"},
		{"a lightvalue -1000\n", "a 0 1 -1000\r\n"},
		{"a +mist +sky +warp +non-lit +nofilter +conveyor +nodraw +hint +skip\n", "a 64 1020 0\r\n"},
		{"a +light +mist +sky +warp +non-lit +nofilter +conveyor +nodraw +hint +skip\n", "a 64 1021 0\r\n"},
		// Signs and 32-bit wrap-around.
		{"a lightvalue -5\n", "a 0 1 -5\r\n"},
		{"a lightvalue 2147483647\n", "a 0 1 2147483647\r\n"},
		{"a lightvalue 2147483648\n", "a 0 1 -2147483648\r\n"},
		{"a lightvalue 4294967295\n", "a 0 1 -1\r\n"},
		{"a lightvalue 4294967296\n", "a 0 1 0\r\n"},
		{"a lightvalue 99999999999\n", "a 0 1 1215752191\r\n"},
		{"a lightvalue -4294967297\n", "a 0 1 -1\r\n"},
		// Only the first "lightvalue" gives the number.
		{"a lightvalue 1 lightvalue 2\n", "a 0 1 1\r\n"},
		// "+monsterclip" holds "+monster" but is only the clip; a
		// "+monster" of its own still counts, before it or after it.
		{"a +monsterclip\n", "a 131072 0 0\r\n"},
		{"a +monster\n", "a 33554432 0 0\r\n"},
		{"a +monsterclip +monster\n", "a 33685504 0 0\r\n"},
		{"a +monster +monsterclip\n", "a 33685504 0 0\r\n"},
		{"a +monsterclipx\n", "a 131072 0 0\r\n"},
		{"a +monsterclip +monsterclip\n", "a 131072 0 0\r\n"},
		{"a +monsterc +monsterclip\n", "a 33685504 0 0\r\n"},
		// A keyword twice counts once; the cut is at the earliest keyword.
		{"a +sky b +sky\n", "a 0 4 0\r\n"},
		{"a +water b +sky c +water\n", "a 32 4 0\r\n"},
		{"a lightvalue 9 +sky +mist\n", "a 64 5 9\r\n"},
		{"a +mist lightvalue 9\n", "a 64 1 9\r\n"},
		// A keyword inside the texture name, the first word after the
		// third ")", is part of the name; the first place after the name
		// where the keyword stands counts.
		{points + "liquids/+water1 16 0 0 0.5 0.5 +water",
		 points + "liquids/+water1 16 0 0 0.5 0.5 32 0 0\r\n"},
		{points + "city/+sky_top 0 0 0 1 1 +water", points + "city/+sky_top 0 0 0 1 1 32 0 0\r\n"},
		{points + "e1/lightvaluebox 0 0 0 1 1 lightvalue 300",
		 points + "e1/lightvaluebox 0 0 0 1 1 0 1 300\r\n"},
		{points + "sky1+sky 0 0 0 1 1", points + "sky1+sky 0 0 0 1 1"},
		{points + "+sky 0 0 0 1 1 +sky", points + "+sky 0 0 0 1 1 0 4 0\r\n"},
		{points + "sky1 0 0 0 1 1+sky", points + "sky1 0 0 0 1 1 0 4 0\r\n"},
		{points + "e1u1/+skyblue 0 0 0 1 1\r\n", points + "e1u1/+skyblue 0 0 0 1 1\r\n"},
		// The number is read after the first "lightvalue" outside the name.
		{points + "lightvalue 5 0 0 0 1 1 lightvalue 300\n", points + "lightvalue 5 0 0 0 1 1 0 1 300\r\n"},
		// The name's "+monster" leaves the "+monsterclip" after it alone.
		{points + "+monster 0 0 0 1 1 +monsterclip\n", points + "+monster 0 0 0 1 1 131072 0 0\r\n"},
		{points + "x/+monsterclip 0 0 0 1 1 +monster\n", points + "x/+monsterclip 0 0 0 1 1 33554432 0 0\r\n"},
		// The name ends at a blank, a CR, an LF or the end of the line; a
		// keyword right after that end is glued to the name.
		{points + "sky1\t+sky\n", points + "sky1\t0 4 0\r\n"},
		{points + "sky1\r+sky\n", points + "sky1\r 0 4 0\r\n"},
		{points + "e1u1/+sky\r\n", points + "e1u1/+sky\r\n"},
		{points + "e1u1/+sky\n", points + "e1u1/+sky\n"},
		{points + "e1u1/+sky", points + "e1u1/+sky"},
		{points + "+water", points + "+water"},
		// Tabs around the name are blanks too.
		{"( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 )\t\tliquids/+water1\t0 0 0 1 1\t+water\n",
		 "( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 )\t\tliquids/+water1\t0 0 0 1 1\t32 0 0\r\n"},
		{"( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 )+lava 0 0 0 1 1\n", "( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 )+lava 0 0 0 1 1\n"},
		// Only the name is passed over: a keyword before it still counts.
		{"( 0 0 0 +sky ) ( 1 0 0 ) ( 0 1 0 ) +water 0 0 0 1 1\n", "( 0 0 0 0 4 0\r\n"},
		// With fewer than three ")" there is no name: keywords count anywhere.
		{"( 1 2 3 ) e1u1/+skyblue 0 0 0 1 1\n", "( 1 2 3 ) e1u1/ 0 4 0\r\n"},
		{"( 1 2 3 ) ( 4 5 6 ) e1u1/+skyblue 0 0 0 1 1\n", "( 1 2 3 ) ( 4 5 6 ) e1u1/ 0 4 0\r\n"},
		{"x+detailed\n", "x 134217728 0 0\r\n"},
		// A keyword glued to what stands before it gets a blank first,
		// so that the numbers stay apart; after a blank, none is added.
		{face + "+sky\n", face + " 0 4 0\r\n"},
		{face + "lightvalue 5\n", face + " 0 1 5\r\n"},
		{"( 1 2 3 )+sky\n", "( 1 2 3 ) 0 4 0\r\n"},
		{face + "\t+sky\n", face + "\t0 4 0\r\n"},
		{face + "  +sky\n", face + "  0 4 0\r\n"},
		{"+sky\n", "0 4 0\r\n"},
		// Case matters; a lone "+" or a part of a keyword is nothing.
		{"a +SKY +Water LIGHTVALUE 3\n", "a +SKY +Water LIGHTVALUE 3\n"},
		{"a + +sk +curren +\n", "a + +sk +curren +\n"},
		{"a +", "a +"},
		// A keyword as the very last bytes.
		{"a +ladder", "a 536870912 0 0\r\n"},
		// NUL bytes are data: kept in the prefix, searched past.
		{"a\0b +sky\n"s, "a\0b 0 4 0\r\n"s},
		{"a\0b\n"s, "a\0b\n"s},
		{"a +sky\0+water\n"s, "a 32 4 0\r\n"},
		{"a \0lightvalue 5\n"s, "a \0"s + " 0 1 5\r\n"},
		// Lines of any length are one line.
		{std::string(5000, 'x') + " +water\n", std::string(5000, 'x') + " 32 0 0\r\n"},
		{std::string(5000, 'x') + "\n", std::string(5000, 'x') + "\n"},
		// Every flag at once.
		{"a +light +masked +sky +warp +non-lit +nofilter +conveyor +nodraw +hint +skip "
		 "+solid +window +fence +lava +slime +water +mist +playerclip +monsterclip "
		 "+current_0 +current_90 +current_180 +current_270 +current_up +current_dn "
		 "+origin +monster +corpse +detail +translucent +ladder lightvalue -2147483648\n",
		 "a 1073676415 1023 -2147483648\r\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::PrintToString(c.input));
		EXPECT_EQ(Rewritten(c.input), c.expected);
		// The plain definition, which the random lines are checked
		// against, gives the same.
		bool changed = false;
		EXPECT_EQ(reference::RewriteLine(c.input, &changed), c.expected);
		EXPECT_EQ(changed, c.input != c.expected);
	}
}

// Numbers of every length, on each side of each power of ten: the places
// where a number's writing takes one more digit, or a word more.
TEST(RewriteLine, NumbersOfEveryLength)
{
	std::vector<int64_t> values = {0, INT32_MAX, INT32_MIN};
	for (int64_t ten = 1; ten <= 1000000000; ten *= 10)
		for (int64_t v : {ten - 1, ten, ten + 1, 2 * ten, 9 * ten + 9 * (ten / 10)})
			if (v <= INT32_MAX)
				values.insert(values.end(), {v, -v});
	for (int64_t v : values) {
		std::string n = std::to_string(v);
		SCOPED_TRACE(n);
		EXPECT_EQ(Rewritten("a lightvalue " + n + "\n"), "a 0 1 " + n + "\r\n");
		EXPECT_EQ(Rewritten("a+sky lightvalue " + n), "a 0 5 " + n + "\r\n");
	}
}

// The values written out by hand, so that a slip in the tables shows.
TEST(RewriteLine, EveryKeywordHasItsValue)
{
	struct Flag {
		const char *keyword;
		uint32_t cvar;
		uint32_t fvar;
	};
	const Flag flags[] = {
		{"+light", 0, 1},
		{"+masked", 0, 2},
		{"+sky", 0, 4},
		{"+warp", 0, 8},
		{"+non-lit", 0, 16},
		{"+nofilter", 0, 32},
		{"+conveyor", 0, 64},
		{"+nodraw", 0, 128},
		{"+hint", 0, 256},
		{"+skip", 0, 512},
		{"+solid", 1, 0},
		{"+window", 2, 0},
		{"+fence", 4, 0},
		{"+lava", 8, 0},
		{"+slime", 16, 0},
		{"+water", 32, 0},
		{"+mist", 64, 0},
		{"+playerclip", 65536, 0},
		{"+monsterclip", 131072, 0},
		{"+current_0", 262144, 0},
		{"+current_90", 524288, 0},
		{"+current_180", 1048576, 0},
		{"+current_270", 2097152, 0},
		{"+current_up", 4194304, 0},
		{"+current_dn", 8388608, 0},
		{"+origin", 16777216, 0},
		{"+monster", 33554432, 0},
		{"+corpse", 67108864, 0},
		{"+detail", 134217728, 0},
		{"+translucent", 268435456, 0},
		{"+ladder", 536870912, 0},
	};
	for (const Flag &flag : flags) {
		SCOPED_TRACE(flag.keyword);
		std::string line = "( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) t 0 0 0 1 1 "s + flag.keyword + " lightvalue 7\r\n";
		Face f = RewriteLine(line);
		ASSERT_TRUE(f.changed);
		EXPECT_EQ(f.cut, line.find('+'));
		EXPECT_EQ(f.cvar, flag.cvar);
		EXPECT_EQ(f.fvar, flag.fvar | 1u);
		EXPECT_EQ(f.lightval, 7);
	}
}

// Where one keyword begins another, the longer one is meant where it
// stands. The tables hold one such pair; a new keyword that makes another
// shows up here, and its rule has to be chosen on purpose.
TEST(RewriteLine, OnlyMonsterBeginsAnotherKeyword)
{
	std::vector<std::string_view> all(std::begin(ckeyword), std::end(ckeyword));
	all.insert(all.end(), std::begin(fkeyword), std::end(fkeyword));
	std::vector<std::pair<std::string_view, std::string_view>> pairs;
	for (std::string_view shorter : all)
		for (std::string_view longer : all)
			if (shorter != longer && longer.substr(0, shorter.size()) == shorter)
				pairs.emplace_back(shorter, longer);
	using Pair = std::pair<std::string_view, std::string_view>;
	EXPECT_EQ(pairs, (std::vector<Pair>{{"+monster", "+monsterclip"}}));
	// "lightvalue" begins with no keyword and no keyword with it.
	for (std::string_view k : all) {
		EXPECT_NE(k.substr(0, lightword.size()), lightword);
		EXPECT_NE(lightword.substr(0, k.size()), k);
	}
}

// Random lines built from keywords, near-keywords, texture names and
// hostile bytes.
std::string RandomLine(std::mt19937 &rng)
{
	// A table of short pieces reads best packed.
	// clang-format off
	static const std::string pieces[] = {
		"+light", "+masked", "+sky", "+skip", "+sk", "+warp", "+non-lit", "+nofilter",
		"+conveyor", "+nodraw", "+hint", "+solid", "+window", "+fence", "+lava",
		"+slime", "+water", "+mist", "+playerclip", "+monsterclip", "+monster",
		"+monsterc", "+current_0", "+current_90", "+current_180", "+current_270",
		"+current_up", "+current_dn", "+current_", "+origin", "+corpse", "+detail",
		"+translucent", "+ladder", "+", "++", "lightvalue", "lightvalu", "lightvalue ",
		"lightvalue -", "lightvalue +", " ", "\t", "\r", "\v", "-", "0", "7", "42",
		"99999999999", "4294967296", "( 0 0 64 )", "e1u1/+0grate", "sky1", "\0"s,
		"// entity", "\xff", "l", "+SKY", ")", ") ", "liquids/+water1", "e1/lightvaluebox",
		// Byte pairs that only look like the start of a word.
		"lxxxxv", "lightv", "/xxxxxxxy", "// entit", "// entitY",
	};
	// clang-format on
	std::uniform_int_distribution<size_t> count(0, 12);
	std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
	std::uniform_int_distribution<int> byte(0, 255);
	// Half of them with the three points of a face, so that the word
	// after them is a texture name.
	std::string line = rng() % 2 == 0 ? points : "";
	for (size_t n = count(rng); n > 0; n--) {
		if (rng() % 8 == 0)
			line += static_cast<char>(byte(rng));
		else
			line += pieces[pick(rng)];
	}
	line.erase(std::remove(line.begin(), line.end(), '\n'), line.end());
	switch (rng() % 3) {
	case 0:
		line += "\r\n";
		break;
	case 1:
		line += "\n";
		break;
	default:
		break; // the last line of a file
	}
	return line;
}

TEST(RewriteLine, SameAsOneSearchPerKeyword)
{
	std::mt19937 rng(20261222);
	for (int i = 0; i < 200000; i++) {
		std::string line = RandomLine(rng);
		bool changed = false;
		std::string expected = reference::RewriteLine(line, &changed);
		SCOPED_TRACE(testing::PrintToString(line));
		ASSERT_EQ(RewriteLine(line).changed, changed);
		ASSERT_EQ(Rewritten(line), expected);
	}
}

// The walk over many lines at once finds the same face lines and the same
// rewrites as the plain definition line by line: a line's start and its
// texture name are found from wherever the walk stands.
TEST(NextFace, SameAsOneSearchPerKeyword)
{
	std::mt19937 rng(20261224);
	for (int i = 0; i < 20000; i++) {
		std::string text;
		std::string expected;
		for (size_t n = rng() % 8; n > 0; n--) {
			std::string line = RandomLine(rng);
			if (n > 1 && (line.empty() || line.back() != '\n'))
				line += '\n'; // only the last line may lack its LF
			text += line;
			bool changed = false;
			expected += reference::IsFaceLine(line) ? reference::RewriteLine(line, &changed) : line;
		}
		SCOPED_TRACE(testing::PrintToString(text));
		for (Level level : {Level::plain, Level::sse2, Level::avx2}) {
			if (!Supported(level))
				continue;
			SCOPED_TRACE(static_cast<int>(level));
			std::string got;
			const char *b = text.data() + text.size();
			const char *run = text.data();
			Walk s(run, b, level);
			Face f;
			const char *end = b;
			for (const char *line = NextFace(s, run, &f, &end, nullptr); line < b;
			     line = NextFace(s, end, &f, &end, nullptr)) {
				char suffix[suffix_room];
				got.append(run, static_cast<size_t>(line - run) + f.cut)
					.append(suffix, PutSuffix(f, suffix));
				run = end;
			}
			got.append(run, static_cast<size_t>(b - run));
			ASSERT_EQ(got, expected);
		}
	}
}

// What Inspect tells of a line, in the order of the line: the reference's
// notes, so that the two compare directly.
std::vector<reference::Note> Inspected(std::string_view line)
{
	Face f = RewriteLine(line);
	Notes notes;
	Inspect(line, 0, f, notes);
	std::vector<reference::Note> got;
	for (size_t k = 0; k < note_kinds; k++) {
		for (size_t i = 0; i < std::min<uint64_t>(notes.count[k], Notes::keep); i++) {
			const Note &n = notes.first[k][i];
			got.push_back({static_cast<NoteKind>(k), n.word, std::string(line.substr(n.word, n.len)),
				       std::string(n.keyword),
				       static_cast<NoteKind>(k) == NoteKind::light ? n.value : 0});
		}
	}
	std::stable_sort(got.begin(), got.end(), [](const auto &a, const auto &b) { return a.at < b.at; });
	return got;
}

// What each note of a line says: its kind, its words, and the keyword read.
struct Told {
	NoteKind kind;
	std::string words;
	std::string keyword{};
};

bool operator==(const Told &a, const Told &b)
{
	return a.kind == b.kind && a.words == b.words && a.keyword == b.keyword;
}

std::vector<Told> ToldOf(const std::vector<reference::Note> &notes)
{
	std::vector<Told> told;
	told.reserve(notes.size());
	for (const reference::Note &n : notes)
		told.push_back({n.kind, n.words, n.keyword});
	return told;
}

void PrintTo(const Told &t, std::ostream *os)
{
	*os << static_cast<int>(t.kind) << " '" << t.words << "' " << t.keyword;
}

TEST(Inspect, TellsWhatACompilerWillNotRead)
{
	using K = NoteKind;
	const std::string tex = "( 0 0 64 ) ( 64 0 64 ) ( 0 64 64 ) e1u1/wall 0 0 0 1 1";
	const struct {
		std::string line;
		std::vector<Told> told;
	} cases[] = {
		// A "+word" that is no keyword, on a line without one.
		{tex + " +SKY\r\n", {{K::no_keyword, "+SKY"}}},
		{tex + " +nodrw\n", {{K::no_keyword, "+nodrw"}}},
		{tex + " +wtaer", {{K::no_keyword, "+wtaer"}}},
		{tex + " +0sky +.oops\n", {{K::no_keyword, "+0sky"}, {K::no_keyword, "+.oops"}}},
		// ... kept before the numbers.
		{tex + " +SKY +nodraw\r\n", {{K::no_keyword, "+SKY"}}},
		{tex + " +watr +detail\n", {{K::no_keyword, "+watr"}}},
		{tex + " +SKY+nodraw\n", {{K::no_keyword, "+SKY"}}},
		// Dropped after the cut.
		{tex + " +nodraw +SKY\r\n", {{K::dropped, "+SKY"}}},
		{tex + " +water 0.5\n", {{K::dropped, "0.5"}}},
		{tex + " +sky+SKY\n", {{K::dropped, "+SKY"}}},
		{tex + " +sky lightvalue 5 lightvalue 7\n", {{K::dropped, "7"}}},
		// A keyword inside a longer "+word", and what it was read as.
		{tex + " +skyy\n", {{K::read_as, "+skyy", "+sky"}}},
		{tex + " +skip_x\n", {{K::read_as, "+skip_x", "+skip"}}},
		{tex + " +lightvlaue 200\n", {{K::read_as, "+lightvlaue", "+light"}, {K::dropped, "200"}}},
		{tex + " +waterr+warpp\n", {{K::read_as, "+waterr", "+water"}, {K::read_as, "+warpp", "+warp"}}},
		// A light value that is no plain integer.
		{tex + " lightvalue 3OO\n", {{K::light, "lightvalue 3OO"}}},
		{tex + " lightvalue 300x\r\n", {{K::light, "lightvalue 300x"}}},
		{tex + " lightvalue\r\n", {{K::light, "lightvalue"}}},
		{tex + " +sky lightvalue\n", {{K::light, "lightvalue"}}},
		{tex + " lightvalue300\n", {{K::light, "lightvalue300"}}},
		{tex + " lightvalue 3.5\n", {{K::light, "lightvalue 3.5"}}},
		// Words kept beyond the texture's numbers.
		{tex + " translucence 0.5 +water\n", {{K::kept_word, "translucence 0.5"}}},
		{tex + " 9 +sky\n", {{K::kept_word, "9"}}},
		{tex + " 9+sky\n", {{K::kept_word, "9"}}},
		{tex + " +16 +sky\n", {{K::kept_word, "+16"}}},
		{"( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) e1u1/x [ 1 0 0 0 ] [ 0 1 0 0 ] 0 1 1 9 +sky\n", {{K::kept_word, "9"}}},
		{"( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) e1u1/x a) b 0 0 0 1 1 +sky\n", {{K::kept_word, "1 1"}}},
		// Read as meant: no notice.
		{tex + " +sky\r\n", {}},
		{tex + " +water+warp +translucent\n", {}},
		{tex + " +monsterclip +monster\n", {}},
		{"( 0 0 64 ) ( 64 0 64 ) ( 0 64 64 ) e1u1/wall 0 0 0 1 1+sky\n", {}},
		{tex + " +light lightvalue 300\r\n", {}},
		{tex + " lightvalue\t-20  +sky\n", {}},
		{tex + " lightvalue 300+sky\n", {}},
		{tex + " +lightvalue 300\n", {}},
		{tex + "\t+sky \t+nodraw \r\n", {}},
		{"( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) e1u1/x [ 1 0 0 0 ] [ 0 1 0 0 ] 0 1 1 +sky\n", {}},
		{"( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) liquids/+water1 0 0 0 1 1 +water\n", {}},
		{"( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) +0button 0 0 0 1 1\n", {}},
		{"( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) e1u1/+0cgrate1_1 0 0 0 1 1\n", {}},
		{tex + " 0 4 0\r\n", {}}, // a Q2 line: its numbers are no "+word"
		// No texture name: no words to tell of.
		{"( 0 0 0 ) ( 1 0 0 ) +SKY +skyy\n", {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::PrintToString(c.line));
		std::vector<reference::Note> got = Inspected(c.line);
		EXPECT_EQ(ToldOf(got), c.told);
		EXPECT_EQ(got, reference::LineNotes(c.line));
	}
}

TEST(Inspect, SameAsThePlainReference)
{
	std::mt19937 rng(20270102);
	for (int i = 0; i < 200000; i++) {
		std::string line = RandomLine(rng);
		SCOPED_TRACE(testing::PrintToString(line));
		ASSERT_EQ(Inspected(line), reference::LineNotes(line));
	}
}

// A face line as editors write it, of real length, with numbers, blanks
// and words after the texture that may or may not be read as meant.
std::string RandomFace(std::mt19937 &rng)
{
	// clang-format off
	static const std::string names[] = {
		"e1u1/ggrat4_4", "e1u1/+0cgrate1_1", "liquids/+water1", "sky/sky1", "e1u1/a)b",
		"e3u1/verylongtexturename_0123456789abcdef", "+0button",
	};
	static const std::string words[] = {
		"+sky", "+SKY", "+nodraw", "+nodrw", "+skyy", "+water+warp", "lightvalue", "300", "3OO", "-5",
		"+5", "0.5", "translucence", "1+sky", "+lightvalue", "lightvalue300", "+monsterclip", "+detail",
		")", "(", "[", "]", "x", "+",
	};
	static const std::string gaps[] = {" ", " ", " ", "  ", "\t", " \r ", ""};
	// clang-format on
	auto pick = [&rng](const auto &table) { return table[rng() % std::size(table)]; };
	std::string line = "( -1248 1496 0 ) ( -1248 1488 0 ) ( -1248 1488 -48 ) " + pick(names);
	size_t numbers = rng() % 8 == 0 ? rng() % 8 : 5;
	for (size_t n = 0; n < numbers; n++)
		line += pick(gaps) + std::to_string(rng() % 300);
	for (size_t n = rng() % 5; n > 0; n--)
		line += pick(gaps) + pick(words);
	return line + (rng() % 2 == 0 ? "\r\n" : "\n");
}

// The walk that skips Inspect where no word can be in doubt leaves out no
// note of a whole block, at every level, for lines of the plain shape,
// where it looks at the marks of the line, and for any line.
TEST(NextFace, NotesAsThePlainReference)
{
	std::mt19937 rng(20270103);
	for (int i = 0; i < 20000; i++) {
		std::string text;
		std::vector<reference::Note> want;
		for (size_t n = rng() % 8; n > 0; n--) {
			std::string line = rng() % 4 == 0 ? RandomLine(rng) : RandomFace(rng);
			if (line.empty() || line.back() != '\n')
				line += '\n';
			if (reference::IsFaceLine(line)) {
				for (reference::Note note : reference::LineNotes(line)) {
					note.at += text.size();
					want.push_back(note);
				}
			}
			text += line;
		}
		SCOPED_TRACE(testing::PrintToString(text));
		for (Level level : {Level::plain, Level::sse2, Level::avx2}) {
			if (!Supported(level))
				continue;
			SCOPED_TRACE(static_cast<int>(level));
			const char *b = text.data() + text.size();
			Walk s(text.data(), b, level);
			Notes notes;
			Face f;
			const char *end = b;
			for (const char *line = NextFace(s, text.data(), &f, &end, nullptr, &notes); line < b;
			     line = NextFace(s, end, &f, &end, nullptr, &notes)) {
			}
			for (size_t k = 0; k < note_kinds; k++) {
				std::vector<std::pair<size_t, size_t>> expected, got;
				for (const reference::Note &n : want)
					if (static_cast<size_t>(n.kind) == k)
						expected.push_back({n.at, n.words.size()});
				ASSERT_EQ(notes.count[k], expected.size()) << "kind " << k;
				expected.resize(std::min(expected.size(), Notes::keep));
				for (size_t j = 0; j < expected.size(); j++)
					got.push_back({notes.first[k][j].word, notes.first[k][j].len});
				ASSERT_EQ(got, expected) << "kind " << k;
			}
		}
	}
}

} // namespace
} // namespace mapmorph
