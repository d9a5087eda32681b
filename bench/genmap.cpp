// Writes a SiN map of about the given size to standard output, the same
// for the same seed: a worldspawn of brushes whose face lines look like an
// editor's, about a third of them carrying keywords in varied order and
// some a "lightvalue".
//
//	genmap MiB [seed] [entities|marked]
//	genmap from-q2 q2.map
//
// With "entities" the map ends in a "// entity" section of light entities
// (a tenth of the size); with "marked" it starts with "// entity 0", as
// today's editors write it, so that no line lies in the region; without
// either every line lies in the region. MiB may have a fraction (0.85).
//
// "from-q2" turns a Quake II map back into the SiN form a level editor
// would have saved: a face line's three closing integers (contents, surface
// flags, value) become the keywords of their bits and "lightvalue N" when
// surface flag 1 is set; a face with 0 0 0 gets no keyword. Bits without a
// keyword, and a value without surface flag 1, cannot be written in SiN
// form and are dropped; their count goes to standard error.
#include "rewrite.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using mapmorph::ckey;
using mapmorph::ckeyword;
using mapmorph::fkey;
using mapmorph::fkeyword;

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
			line += rng() % 2 == 0 ? ckeyword[rng() % 21] : fkeyword[rng() % 10];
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

// The blank-separated words of a line, as views into it.
std::vector<std::string_view> Words(std::string_view s)
{
	std::vector<std::string_view> words;
	size_t i = 0;
	while (true) {
		i = s.find_first_not_of(" \t", i);
		if (i == std::string_view::npos)
			return words;
		size_t j = std::min(s.find_first_of(" \t", i), s.size());
		words.push_back(s.substr(i, j - i));
		i = j;
	}
}

bool Integer(std::string_view word, long long *value)
{
	const char *end = word.data() + word.size();
	auto [p, ec] = std::from_chars(word.data(), end, *value);
	return ec == std::errc() && p == end;
}

// What a Q2 map held that its SiN form cannot: bits without a keyword and
// values without surface flag 1.
struct Lost {
	unsigned long long bits = 0;
	unsigned long long values = 0;
};

// The SiN form of one face line without its line end, or the line as it
// is when it does not end in the three integers. After the three points
// come the texture and five numbers, or in the bracketed variant the
// texture, two "[ x y z offset ]" groups and three numbers: nine or
// nineteen words with the integers.
std::string SinFace(std::string_view line, Lost *lost)
{
	size_t after = 0;
	for (int n = 0; n < 3; n++) {
		size_t close = line.find(')', after);
		if (close == std::string_view::npos)
			return std::string(line);
		after = close + 1;
	}
	std::vector<std::string_view> words = Words(line.substr(after));
	bool plain = words.size() == 9;
	bool bracketed = words.size() == 19 && words[1] == "[";
	long long contents = 0;
	long long surface = 0;
	long long value = 0;
	if (!(plain || bracketed) || !Integer(words[words.size() - 3], &contents) ||
	    !Integer(words[words.size() - 2], &surface) || !Integer(words[words.size() - 1], &value))
		return std::string(line);

	// The line up to the end of the last word before the integers.
	std::string_view kept = words[words.size() - 4];
	std::string face(line.substr(0, static_cast<size_t>(kept.data() + kept.size() - line.data())));
	auto c = static_cast<uint32_t>(contents);
	auto f = static_cast<uint32_t>(surface);
	for (size_t k = 0; k < std::size(ckeyword); k++) {
		if ((c & ckey[k]) != 0) {
			face += " ";
			face += ckeyword[k];
			c &= ~ckey[k];
		}
	}
	// "lightvalue" sets surface flag 1 itself, so "+light" goes with it.
	bool light = (f & 1) != 0;
	f &= ~1u;
	for (size_t k = 0; k < std::size(fkeyword); k++) {
		if ((f & fkey[k]) != 0) {
			face += " ";
			face += fkeyword[k];
			f &= ~static_cast<uint32_t>(fkey[k]);
		}
	}
	if (light)
		face += " lightvalue " + std::to_string(static_cast<int32_t>(value));
	else if (value != 0)
		lost->values++;
	if (c != 0 || f != 0)
		lost->bits++;
	return face;
}

// Writes the SiN form of the Q2 map at `path` to standard output.
int FromQ2(const char *path)
{
	FILE *in = fopen(path, "rb");
	if (in == nullptr) {
		fprintf(stderr, "genmap: cannot open %s\n", path);
		return 1;
	}
	std::string text;
	char buf[1 << 16];
	size_t n = 0;
	while ((n = fread(buf, 1, sizeof buf, in)) > 0)
		text.append(buf, n);
	bool read_ok = ferror(in) == 0;
	if (fclose(in) != 0 || !read_ok) {
		fprintf(stderr, "genmap: cannot read %s\n", path);
		return 1;
	}

	Lost lost;
	bool ok = true;
	std::string_view rest = text;
	while (ok && !rest.empty()) {
		size_t lf = rest.find('\n');
		std::string_view line = rest.substr(0, lf == std::string_view::npos ? rest.size() : lf + 1);
		rest.remove_prefix(line.size());
		// The line end stays as it was, LF or CR LF.
		size_t body = line.size();
		if (body > 0 && line[body - 1] == '\n')
			body--;
		if (body > 0 && line[body - 1] == '\r')
			body--;
		size_t first = line.find_first_not_of(" \t");
		if (first != std::string_view::npos && first < body && line[first] == '(')
			ok = Put(SinFace(line.substr(0, body), &lost)) && Put(std::string(line.substr(body)));
		else
			ok = Put(std::string(line));
	}
	if (!ok || fflush(stdout) != 0) {
		fputs("genmap: write error\n", stderr);
		return 1;
	}
	if (lost.bits > 0 || lost.values > 0)
		fprintf(stderr, "genmap: %llu faces lost bits without a keyword, %llu a value without surface flag 1\n",
			lost.bits, lost.values);
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2) {
		fputs("usage: genmap MiB [seed] [entities|marked]\n       genmap from-q2 q2.map\n", stderr);
		return 2;
	}
	if (strcmp(argv[1], "from-q2") == 0) {
		if (argc != 3) {
			fputs("usage: genmap from-q2 q2.map\n", stderr);
			return 2;
		}
		return FromQ2(argv[2]);
	}
	double mib = strtod(argv[1], nullptr);
	if (!(mib > 0 && mib < 1 << 24)) {
		fputs("genmap: MiB must be a positive number\n", stderr);
		return 2;
	}
	auto size = static_cast<unsigned long long>(mib * (1 << 20));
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
