// The shipped example maps build in a Q2 compiler: every brush is a closed
// convex solid whose face planes point out, and the room around the player
// start is sealed, with the light inside it. The checks themselves are
// held to small maps with each fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Vec {
	double x, y, z;
};

Vec operator-(const Vec &a, const Vec &b)
{
	return {a.x - b.x, a.y - b.y, a.z - b.z};
}
Vec operator*(double s, const Vec &a)
{
	return {s * a.x, s * a.y, s * a.z};
}
Vec operator+(const Vec &a, const Vec &b)
{
	return {a.x + b.x, a.y + b.y, a.z + b.z};
}
double Dot(const Vec &a, const Vec &b)
{
	return a.x * b.x + a.y * b.y + a.z * b.z;
}
Vec Cross(const Vec &a, const Vec &b)
{
	return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

std::string Text(const Vec &v)
{
	std::ostringstream s;
	s << "( " << v.x << ' ' << v.y << ' ' << v.z << " )";
	return s.str();
}

// A face's plane: a point p is inside the brush when Dot(normal, p) <=
// dist. The normal is unit length, so distances are in map units.
struct Plane {
	Vec normal;
	double dist;
};

struct Brush {
	int line; // of its opening brace
	std::vector<Plane> planes;
	bool seals;
};

struct Entity {
	std::string classname;
	bool has_origin = false;
	Vec origin{0, 0, 0};
	std::vector<Brush> brushes;
};

// Distances below this are taken as on the plane.
constexpr double epsilon = 0.01;

// The Q2 plane of a face with the points p0 p1 p2, as the compilers make
// it: the normal (p0 - p1) x (p2 - p1) points out of the brush. Every brush
// of real Q2 maps gives a closed solid with this rule, and none with the
// opposite one.
bool FacePlane(const Vec &p0, const Vec &p1, const Vec &p2, Plane &plane)
{
	Vec n = Cross(p0 - p1, p2 - p1);
	double length = std::sqrt(Dot(n, n));
	if (length < epsilon)
		return false;
	plane.normal = (1 / length) * n;
	plane.dist = Dot(plane.normal, p1);
	return true;
}

// The surface keywords that leave a brush solid. A Q2 compiler fills a
// leak through every leaf that is not solid, and a brush is solid only when
// its faces name no contents: water, slime, lava, mist, window, clips,
// detail, translucent and the rest do not seal, nor do hint and skip
// brushes, which only split. +non-lit and +nofilter are Q2's 33 % and
// 66 % translucency, which make a brush detail. A brush with any other
// `+word` after its texture is not taken as a wall: stricter than a
// compiler may be, so that every compiler finds the room sealed.
bool KeepsSolid(const std::string &word)
{
	static const char *const kept[] = {"+light", "+masked", "+sky", "+warp", "+conveyor", "+nodraw"};
	return std::find(std::begin(kept), std::end(kept), word) != std::end(kept);
}

// Reads a face line "( x y z ) ( x y z ) ( x y z ) texture ...": its
// plane, and whether its words after the texture leave the brush solid.
// The numbers and keywords after the texture are not read otherwise.
bool ParseFace(const std::string &line, Plane &plane, bool &solid)
{
	std::istringstream s(line);
	std::array<Vec, 3> p{};
	for (Vec &v : p) {
		std::string open, close;
		if (!(s >> open >> v.x >> v.y >> v.z >> close) || open != "(" || close != ")")
			return false;
	}
	std::string texture, word;
	if (!(s >> texture) || !FacePlane(p[0], p[1], p[2], plane))
		return false;
	solid = true;
	while (s >> word)
		if (word[0] == '+' && !KeepsSolid(word))
			solid = false;
	return true;
}

// The value of a key line "key" "value".
std::string Value(const std::string &line)
{
	size_t start = line.find('"', line.find('"', line.find('"') + 1) + 1) + 1;
	return line.substr(start, line.find('"', start) - start);
}

// Reads the entities and their brushes: a '{' on depth 0 opens an entity,
// on depth 1 a brush. Key lines give the classname and the origin. On a
// line it cannot read it gives up and names the line in error.
std::vector<Entity> ParseMap(const std::string &text, std::string &error)
{
	std::vector<Entity> entities;
	std::istringstream in(text);
	std::string line;
	int depth = 0;
	for (int number = 1; std::getline(in, line); number++) {
		std::string word;
		std::istringstream words(line);
		words >> word;
		if (word.empty() || word.rfind("//", 0) == 0)
			continue;
		if (word == "{" && depth < 2) {
			if (depth == 0)
				entities.emplace_back();
			else
				entities.back().brushes.push_back({number, {}, true});
			depth++;
		} else if (word == "}" && depth > 0) {
			depth--;
		} else if (word[0] == '(' && depth == 2) {
			Plane plane{};
			bool solid = true;
			if (!ParseFace(line, plane, solid)) {
				error = "line " + std::to_string(number) +
					" is no face line with three points and a texture";
				return {};
			}
			Brush &brush = entities.back().brushes.back();
			brush.planes.push_back(plane);
			brush.seals = brush.seals && solid;
		} else if (word == "\"classname\"" && depth == 1) {
			entities.back().classname = Value(line);
		} else if (word == "\"origin\"" && depth == 1) {
			std::istringstream value(Value(line));
			Vec &o = entities.back().origin;
			entities.back().has_origin = static_cast<bool>(value >> o.x >> o.y >> o.z);
		} else if (depth == 0 || (depth == 2 && word[0] != '(')) {
			error = "line " + std::to_string(number) + " is out of place: " + line;
			return {};
		}
	}
	if (depth != 0)
		error = "a brace is left open";
	return entities;
}

// The point where three planes meet, if they meet in one point.
bool Meet(const Plane &a, const Plane &b, const Plane &c, Vec &point)
{
	Vec bc = Cross(b.normal, c.normal);
	double det = Dot(a.normal, bc);
	if (std::fabs(det) < 1e-9)
		return false;
	point = (1 / det) * (a.dist * bc + b.dist * Cross(c.normal, a.normal) + c.dist * Cross(a.normal, b.normal));
	return true;
}

bool Inside(const std::vector<Plane> &planes, const Vec &p, double margin)
{
	return std::all_of(planes.begin(), planes.end(),
			   [&](const Plane &f) { return Dot(f.normal, p) <= f.dist + margin; });
}

// Further out than any map: a brush not closed on every side reaches it.
constexpr double far = 1 << 20;

// The corners of a brush: every point where three of its planes meet that
// lies inside all of them, each once. A box far out closes every brush,
// so that one open on a side gets corners on that box.
std::vector<Vec> Corners(const std::vector<Plane> &faces)
{
	std::vector<Plane> planes = faces;
	for (Vec axis : {Vec{1, 0, 0}, Vec{0, 1, 0}, Vec{0, 0, 1}}) {
		planes.push_back({axis, far});
		planes.push_back({-1 * axis, far});
	}
	std::vector<Vec> corners;
	for (size_t i = 0; i < planes.size(); i++)
		for (size_t j = i + 1; j < planes.size(); j++)
			for (size_t k = j + 1; k < planes.size(); k++) {
				Vec p{};
				if (!Meet(planes[i], planes[j], planes[k], p) || !Inside(planes, p, epsilon))
					continue;
				bool known = std::any_of(corners.begin(), corners.end(), [&](const Vec &q) {
					Vec d = p - q;
					return Dot(d, d) < epsilon * epsilon;
				});
				if (!known)
					corners.push_back(p);
			}
	return corners;
}

// What keeps a brush from being a closed convex solid, or "".
std::string BrushProblem(const Brush &brush)
{
	std::vector<Vec> corners = Corners(brush.planes);
	if (corners.empty())
		return "its planes enclose nothing: inside out";
	for (Vec c : corners)
		if (std::max({std::fabs(c.x), std::fabs(c.y), std::fabs(c.z)}) > far - 1)
			return "it is open: its planes do not close it on every side";
	for (size_t i = 0; i < brush.planes.size(); i++) {
		const Plane &f = brush.planes[i];
		std::ptrdiff_t on = std::count_if(corners.begin(), corners.end(), [&](const Vec &c) {
			return std::fabs(Dot(f.normal, c) - f.dist) < epsilon;
		});
		bool behind = std::any_of(corners.begin(), corners.end(),
					  [&](const Vec &c) { return Dot(f.normal, c) < f.dist - epsilon; });
		if (on < 3)
			return "its face " + std::to_string(i + 1) + " is no side of it";
		if (!behind)
			return "it is flat: nothing lies behind its face " + std::to_string(i + 1);
	}
	return "";
}

// What is wrong with each brush, one line each.
std::string BrushProblems(const std::vector<Entity> &entities)
{
	std::string problems;
	for (const Entity &e : entities)
		for (const Brush &b : e.brushes) {
			std::string problem = BrushProblem(b);
			if (!problem.empty())
				problems += "the brush on line " + std::to_string(b.line) + ": " + problem + "\n";
		}
	return problems;
}

const Entity *Find(const std::vector<Entity> &entities, const std::string &classname)
{
	auto e = std::find_if(entities.begin(), entities.end(),
			      [&](const Entity &x) { return x.classname == classname && x.has_origin; });
	return e == entities.end() ? nullptr : &*e;
}

// The box from lo to hi made to hold p too.
void Grow(Vec &lo, Vec &hi, const Vec &p)
{
	lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
	hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
}

// A grid of cubes over the bounds of the brushes, the start and the light,
// and two cells more on every side. A cell is wall when its centre lies
// inside a brush that seals. Brushes that are no closed solid are left
// out, as compilers drop them.
class Grid {
public:
	static constexpr double cell = 8;

	Grid(const std::vector<Entity> &entities, const Vec &start, const Vec &light)
	{
		Vec lo = start, hi = start;
		Grow(lo, hi, light);
		for (const Entity &e : entities)
			for (const Brush &b : e.brushes) {
				if (!BrushProblem(b).empty())
					continue;
				for (Vec c : Corners(b.planes))
					Grow(lo, hi, c);
				if (b.seals)
					walls_.push_back(&b);
			}
		origin_ = lo - Vec{2 * cell, 2 * cell, 2 * cell};
		Vec size = hi - lo;
		size_ = {Cells(size.x), Cells(size.y), Cells(size.z)};
	}

	// The cell that holds p, or -1 past the grid.
	long CellOf(const Vec &p) const
	{
		Vec d = (1 / cell) * (p - origin_);
		std::array<double, 3> at = {d.x, d.y, d.z};
		long index = 0;
		for (size_t axis = 3; axis-- > 0;) {
			double i = std::floor(at[axis]);
			if (i < 0 || i >= static_cast<double>(size_[axis]))
				return -1;
			index = index * size_[axis] + static_cast<long>(i);
		}
		return index;
	}

	// The cells a fill from start reaches through cells that are not
	// wall; none when start is in a wall.
	std::vector<bool> Fill(long start) const
	{
		std::vector<bool> reached(Count(), false);
		if (start < 0 || Wall(start))
			return reached;
		std::vector<long> todo = {start};
		reached[static_cast<size_t>(start)] = true;
		while (!todo.empty()) {
			long c = todo.back();
			todo.pop_back();
			for (long n : Neighbours(c))
				if (n >= 0 && !reached[static_cast<size_t>(n)] && !Wall(n)) {
					reached[static_cast<size_t>(n)] = true;
					todo.push_back(n);
				}
		}
		return reached;
	}

	// A cell of the outermost layer, where no brush is: reached, the fill
	// got out of the room.
	bool Outer(long c) const
	{
		std::array<long, 3> at = Coordinates(c);
		for (size_t axis = 0; axis < 3; axis++)
			if (at[axis] == 0 || at[axis] == size_[axis] - 1)
				return true;
		return false;
	}

	Vec Centre(long c) const
	{
		std::array<long, 3> at = Coordinates(c);
		return origin_ + cell * Vec{static_cast<double>(at[0]) + 0.5, static_cast<double>(at[1]) + 0.5,
					    static_cast<double>(at[2]) + 0.5};
	}

	size_t Count() const { return static_cast<size_t>(size_[0] * size_[1] * size_[2]); }

private:
	static long Cells(double length) { return static_cast<long>(std::ceil(length / cell)) + 4; }

	std::array<long, 3> Coordinates(long c) const
	{
		return {c % size_[0], c / size_[0] % size_[1], c / (size_[0] * size_[1])};
	}

	bool Wall(long c) const
	{
		Vec p = Centre(c);
		return std::any_of(walls_.begin(), walls_.end(),
				   [&](const Brush *b) { return Inside(b->planes, p, -epsilon); });
	}

	// The six cells that share a side with c, -1 past the grid.
	std::array<long, 6> Neighbours(long c) const
	{
		std::array<long, 3> at = Coordinates(c);
		std::array<long, 6> n{};
		long step = 1;
		for (size_t axis = 0; axis < 3; axis++) {
			n[2 * axis] = at[axis] > 0 ? c - step : -1;
			n[2 * axis + 1] = at[axis] < size_[axis] - 1 ? c + step : -1;
			step *= size_[axis];
		}
		return n;
	}

	Vec origin_{};
	std::array<long, 3> size_{};
	std::vector<const Brush *> walls_;
};

// What keeps the room from being sealed around the player start with the
// light inside, or "".
std::string SealProblem(const std::vector<Entity> &entities)
{
	const Entity *start = Find(entities, "info_player_start");
	const Entity *light = Find(entities, "light");
	if (start == nullptr || light == nullptr)
		return "no info_player_start or no light with an origin";
	Grid grid(entities, start->origin, light->origin);
	long from = grid.CellOf(start->origin);
	std::vector<bool> reached = grid.Fill(from);
	if (from < 0 || !reached[static_cast<size_t>(from)])
		return "the player start is in a wall";
	for (size_t c = 0; c < reached.size(); c++)
		if (reached[c] && grid.Outer(static_cast<long>(c)))
			return "it leaks: the fill from the player start gets out at " +
			       Text(grid.Centre(static_cast<long>(c)));
	long at = grid.CellOf(light->origin);
	if (at < 0 || !reached[static_cast<size_t>(at)])
		return "the light is not in the room of the player start";
	return "";
}

std::string ReadFile(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	std::ostringstream s;
	s << f.rdbuf();
	return s.str();
}

TEST(Examples, EveryBrushIsSolidAndTheRoomSealed)
{
	for (const char *name : {"room.map", "saved.map"}) {
		SCOPED_TRACE(name);
		std::string text = ReadFile(std::string(MAPMORPH_EXAMPLES "/") + name);
		ASSERT_FALSE(text.empty());
		std::string error;
		std::vector<Entity> entities = ParseMap(text, error);
		ASSERT_EQ(error, "");
		EXPECT_EQ(BrushProblems(entities), "");
		EXPECT_EQ(SealProblem(entities), "");
	}
}

// The six faces of a box from lo to hi, in the order and with the points
// of an editor's box, planes out; inside out with the first and last
// point of each face swapped.
std::string Box(std::array<int, 3> lo, std::array<int, 3> hi, const std::string &rest = "", bool inside_out = false)
{
	auto point = [&](const bool(&at)[3]) {
		return "( " + std::to_string(at[0] ? hi[0] : lo[0]) + " " + std::to_string(at[1] ? hi[1] : lo[1]) +
		       " " + std::to_string(at[2] ? hi[2] : lo[2]) + " )";
	};
	// Which of x, y, z are at hi for each face's three points.
	static const bool faces[6][3][3] = {
		{{false, false, false}, {true, false, false}, {false, true, false}},
		{{false, false, true}, {false, true, true}, {true, false, true}},
		{{false, false, false}, {false, false, true}, {true, false, false}},
		{{true, true, false}, {true, true, true}, {false, true, false}},
		{{false, true, false}, {false, true, true}, {false, false, false}},
		{{true, false, false}, {true, false, true}, {true, true, false}},
	};
	std::string text = "{\n";
	for (const auto &f : faces) {
		text += point(f[inside_out ? 2 : 0]) + " " + point(f[1]) + " " + point(f[inside_out ? 0 : 2]) +
			" base/wall 0 0 0 1 1" + rest + "\n";
	}
	return text + "}\n";
}

// The text with its line n (from 1) taken out.
std::string DropLine(const std::string &text, size_t n)
{
	size_t start = 0;
	for (size_t i = 1; i < n; i++)
		start = text.find('\n', start) + 1;
	return text.substr(0, start) + text.substr(text.find('\n', start) + 1);
}

// A brush with one more face line, before its closing brace.
std::string AddLine(const std::string &brush, const std::string &line)
{
	return brush.substr(0, brush.size() - 2) + line + "}\n";
}

// A room from 0 to 128 on every axis, its floor first, then its ceiling
// and four walls, with a light and a start inside.
std::string Room(const std::string &floor, const std::string &ceiling,
		 const std::string &west = Box({-16, 0, 0}, {0, 128, 128}), const std::string &light = "64 64 100")
{
	return "{\n\"classname\" \"worldspawn\"\n" + floor + ceiling + west + Box({128, 0, 0}, {144, 128, 128}) +
	       Box({-16, -16, -16}, {144, 0, 144}) + Box({-16, 128, -16}, {144, 144, 144}) +
	       "}\n{\n\"classname\" \"light\"\n\"origin\" \"" + light +
	       "\"\n}\n{\n\"classname\" \"info_player_start\"\n\"origin\" \"64 64 24\"\n}\n";
}

TEST(Examples, ChecksTellEachFault)
{
	const std::string floor = Box({0, 0, -16}, {128, 128, 0});
	const std::string ceiling = Box({0, 0, 128}, {128, 128, 144});
	const struct {
		const char *name;
		std::string map;
		std::string brushes, seal;
	} cases[] = {
		{"a sealed room", Room(floor, ceiling), "", ""},
		{"a sky ceiling seals", Room(floor, Box({0, 0, 128}, {128, 128, 144}, " +sky +nodraw")), "", ""},
		{"a brush inside out", Room(Box({0, 0, -16}, {128, 128, 0}, "", true), ceiling),
		 "the brush on line 3: its planes enclose nothing: inside out\n", "it leaks"},
		{"a brush open at its top", Room(floor, DropLine(ceiling, 2)),
		 "the brush on line 11: it is open: its planes do not close it on every side\n", "it leaks"},
		{"a face beyond a corner of its brush",
		 Room(floor, AddLine(ceiling, "( 0 0 200 ) ( 0 1 200 ) ( 1 0 200 ) base/wall 0 0 0 1 1\n")),
		 "the brush on line 11: its face 7 is no side of it\n", "it leaks"},
		{"no ceiling", Room(floor, ""), "", "it leaks"},
		{"a water ceiling", Room(floor, Box({0, 0, 128}, {128, 128, 144}, " +water +translucent")), "",
		 "it leaks"},
		{"a translucent wall", Room(floor, ceiling, Box({-16, 0, 0}, {0, 128, 128}, " +nofilter")), "",
		 "it leaks"},
		{"a clip wall", Room(floor, ceiling, Box({-16, 0, 0}, {0, 128, 128}, " +playerclip")), "", "it leaks"},
		{"a gap of 16 in a wall", Room(floor, ceiling, Box({-16, 0, 0}, {0, 112, 128})), "", "it leaks"},
		{"the light in a wall", Room(floor, ceiling, Box({-16, 0, 0}, {0, 128, 128}), "-8 64 64"), "",
		 "the light is not in the room of the player start"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string error;
		std::vector<Entity> entities = ParseMap(c.map, error);
		ASSERT_EQ(error, "");
		EXPECT_EQ(BrushProblems(entities), c.brushes);
		EXPECT_EQ(SealProblem(entities).substr(0, c.seal.size()), c.seal);
	}
}

} // namespace
