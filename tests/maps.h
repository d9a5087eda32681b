// Random maps for the equivalence tests: face lines with and without
// keywords, braces, comments, markers, key/value lines and the bytes that
// only look like the start of a word, in any order.
#ifndef MAPMORPH_MAPS_H
#define MAPMORPH_MAPS_H

#include <algorithm>
#include <iterator>
#include <random>
#include <string>

// cppcheck-suppress constParameter ; the generator changes as it gives numbers
inline std::string RandomMap(std::mt19937 &rng, size_t most_lines = 200)
{
	using namespace std::string_literals;
	static const std::string lines[] = {
		"( 0 0 64 ) ( 64 0 64 ) ( 0 64 64 ) sky1 0 0 0 1 1 +sky +nodraw\r\n",
		"( 0 0 64 ) ( 64 0 64 ) ( 0 64 64 ) e1u1/+0grate 0 0 0 1 1\n",
		"( 0 0 64 ) ( 64 0 64 ) ( 0 64 64 ) lava 0 0 0 1 1 +lava +warp lightvalue 200\n",
		"( 0 0 64 ) ( 64 0 64 ) ( 0 64 64 ) clip 0 0 0 1 1 +monsterclip +playerclip\r\n",
		"{\r\n",
		"}\n",
		"\"classname\" \"worldspawn\"\n",
		"// brush 3\n",
		"// entity 1\n",
		"lightvalue",
		"+sky",
		"\n",
		"\r",
		"\0"s,
		"+",
		"// entitx y lxxxxv /xxxxxxxy\n",
		"\t( 1 2 3 ) t 0 0 0 1 1+sky +monsterclip\n",
		"\"message\" \"Welcome to +sky city\"\n",
		"\"_lightvalue\" \"200\"\r\n",
		"  (",
		"(",
		// Words a compiler will not read as meant.
		"( 0 0 64 ) ( 64 0 64 ) ( 0 64 64 ) sky1 0 0 0 1 1 +SKY\r\n",
		"( 0 0 64 ) ( 64 0 64 ) ( 0 64 64 ) sky1 0 0 0 1 1 +skyy +nodraw +SKY\n",
		"( -1248 1496 0 ) ( -1248 1488 0 ) ( -1248 1488 -48 ) e1u1/ggrat4_4 0 0 0 1 1 translucence 1 +water\n",
		"( -1248 1496 0 ) ( -1248 1488 0 ) ( -1248 1488 -48 ) e1u1/ggrat4_4 0 0 0 1 1 +detail lightvalue 3OO\n",
	};
	std::string map;
	size_t n = rng() % (most_lines + 1);
	for (size_t i = 0; i < n; i++)
		map += lines[rng() % std::size(lines)];
	// Markers are rarer than other lines, so that regions are long.
	if (rng() % 2 == 0)
		std::replace(map.begin(), map.end(), 'e', 'E');
	return map;
}

#endif
