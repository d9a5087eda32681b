// Writes a SiN map of about the given size to standard output, the same
// for the same seed: a worldspawn of brushes whose face lines look like an
// editor's, about a third of them carrying keywords in varied order and
// some a "lightvalue".
//
//	genmap MiB [seed] [entities|marked]
//
// With "entities" the map ends in a "// entity" section of light entities
// (a tenth of the size); with "marked" it starts with "// entity 0", as
// today's editors write it, so that no line lies in the region; without
// either every line lies in the region.
#include "rewrite.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {

const char *const textures[] = {
	"e1u1/metal2_1",  "e1u1/floor1_3", "e1u1/+0cgrate1_1", "e1u2/wall3_1", "sky/sky1",
	"liquids/water1", "common/clip",   "e2u3/panel4_2",    "base/light2",  "e3u1/door06",
};

std::string Point(std::mt19937 &rng)
{
	std::uniform_int_distribution<int> coord(-4096, 4096);
	return "( " + std::to_string(coord(rng) & ~15) + " " + std::to_string(coord(rng) & ~15) + " " +
	       std::to_string(coord(rng) & ~15) + " ) ";
}

std::string Face(std::mt19937 &rng)
{
	std::string line = Point(rng) + Point(rng) + Point(rng);
	line += textures[rng() % std::size(textures)];
	line += " " + std::to_string(rng() % 64) + " " + std::to_string(rng() % 64) + " " +
		std::to_string((rng() % 4) * 90) + (rng() % 4 == 0 ? " 0.5 0.5" : " 1 1");
	if (rng() % 3 == 0) {
		// One to three keywords from either table, in any order.
		for (int n = 1 + static_cast<int>(rng() % 3); n > 0; n--) {
			line += " ";
			line += rng() % 2 == 0 ? mapmorph::ckeyword[rng() % 21] : mapmorph::fkeyword[rng() % 10];
		}
		if (rng() % 4 == 0)
			line += " lightvalue " + std::to_string(rng() % 1000);
	}
	return line + "\r\n";
}

std::string Brush(std::mt19937 &rng)
{
	std::string brush = "{\r\n";
	for (int n = 4 + static_cast<int>(rng() % 5); n > 0; n--)
		brush += Face(rng);
	return brush + "}\r\n";
}

std::string Light(std::mt19937 &rng, int n)
{
	std::uniform_int_distribution<int> coord(-4096, 4096);
	return "// entity " + std::to_string(n) + "\r\n{\r\n\"classname\" \"light\"\r\n\"origin\" \"" +
	       std::to_string(coord(rng)) + " " + std::to_string(coord(rng)) + " " + std::to_string(coord(rng)) +
	       "\"\r\n\"light\" \"" + std::to_string(rng() % 500) + "\"\r\n}\r\n";
}

bool Put(const std::string &s)
{
	return fwrite(s.data(), 1, s.size(), stdout) == s.size();
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2) {
		fputs("usage: genmap MiB [seed] [entities|marked]\n", stderr);
		return 2;
	}
	unsigned long long size = strtoull(argv[1], nullptr, 10) << 20;
	std::mt19937 rng(argc > 2 ? static_cast<unsigned>(strtoul(argv[2], nullptr, 10)) : 1u);
	bool entities = argc > 3 && strcmp(argv[3], "entities") == 0;
	bool marked = argc > 3 && strcmp(argv[3], "marked") == 0;
	unsigned long long faces = entities ? size / 10 * 9 : size;

	unsigned long long n = 0;
	bool ok = !marked || Put("// entity 0\r\n");
	ok = ok && Put("{\r\n\"classname\" \"worldspawn\"\r\n\"message\" \"generated\"\r\n");
	for (n = 0; ok && n < faces;) {
		std::string b = Brush(rng);
		n += b.size();
		ok = Put(b);
	}
	ok = ok && Put("}\r\n");
	for (int e = 1; ok && entities && n < size; e++) {
		std::string l = Light(rng, e);
		n += l.size();
		ok = Put(l);
	}
	if (!ok || fflush(stdout) != 0) {
		fputs("genmap: write error\n", stderr);
		return 1;
	}
	return 0;
}
