// The command line, run as a process: messages, exit statuses and what
// happens to the files on every path, with the faults injected for real.
#include "process.h"
#include "system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>

namespace {

const std::string banner = "mapmorph v" MAPMORPH_VERSION ", converts maps SIN <-> Q2, 11/98 by the mapmorph authors\n";
// The syntax text, and the line that points to the help, after every
// command line refused for its form.
const std::string syntax = "syntax:\n mapmorph -s q2.map sin.map\n mapmorph -q sin.map q2.map\n"
			   "Try 'mapmorph --help' for more.\n";
const std::string converted = ReadFile(MAPMORPH_DATA "/region.q2.map");
// The notices of a run on the test map, at `path` as given: a "+SKY" that
// is no keyword dropped after the cut and one left in a line that has no
// keyword, and one face line with keywords after the region.
std::string Notices(const std::string &path)
{
	return path + ":14: \"+SKY\" is not a keyword: it was dropped.\n" + path +
	       ":16: \"+SKY\" is not a keyword: it stays in the face line, where a Q2 compiler cannot read it.\n" +
	       path +
	       ":29: Left 1 face line with keywords as they were: the region ends at line 19, which holds \"// "
	       "entity\". "
	       "Use --whole-map to convert them too.\n";
}

// What a run on the test map reports.
std::string Report(const std::string &path)
{
	return Notices(path) + "Corrected 7 lines.\n";
}

// What --help shows after the banner, and what --version shows.
const std::string usage = "usage:\n"
			  " mapmorph -q [--whole-map] [--force] [--strict] sin.map q2.map\n"
			  " mapmorph -q [--whole-map] [--force] [--strict] -t DIR sin.map...\n"
			  " mapmorph -s q2.map sin.map\n"
			  "options:\n"
			  " -q                         convert SiN to Q2 (-Q too)\n"
			  " -s                         convert Q2 to SiN: not implemented (-S too)\n"
			  " --whole-map                convert every face line, also those after \"// entity\"\n"
			  " --force                    replace an output that is itself a SiN map to convert\n"
			  " --strict                   write no map that a notice tells of, and exit with 1\n"
			  " -t DIR, --target-directory=DIR\n"
			  "                            write each map into DIR, under its own file name\n"
			  " -h, --help                 print this help and exit\n"
			  " --version                  print the version and exit\n"
			  " --                         end the options: what follows are paths\n"
			  "\"-\" as a path is standard input or standard output.\n"
			  "The manual: man mapmorph (man -l build/mapmorph.1 after a build from source).\n";
const std::string version = "mapmorph " MAPMORPH_VERSION "\n"
			    "Copyright (C) 2026 the mapmorph authors\n"
			    "License MIT <https://opensource.org/license/mit>.\n"
			    "This is free software: you are free to change and redistribute it.\n"
			    "There is NO WARRANTY, to the extent permitted by law.\n";

// A map of about `size` bytes made of one face line, and what it becomes.
struct BigMap {
	std::string sin, q2;
	size_t lines = 0;
};

BigMap Repeat(const std::string &line, const std::string &q2line, size_t size)
{
	BigMap m;
	while (m.sin.size() < size) {
		m.sin += line;
		m.q2 += q2line;
		m.lines++;
	}
	return m;
}

const std::string face = "( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) t 0 0 0 1 1";

// Built with a sanitizer, which needs memory, threads and /proc of its
// own: the tests that take those away from the tool skip.
constexpr bool sanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
	true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
	true;
#else
	false;
#endif
#else
	false;
#endif

class CommandLine : public testing::Test {
protected:
	void SetUp() override
	{
		// A tool that dies early must fail the test, not kill it.
		signal(SIGPIPE, SIG_IGN);
		char name[] = "/tmp/mapmorph-test-XXXXXX";
		ASSERT_NE(mkdtemp(name), nullptr);
		dir = name;
		char io_name[] = "/tmp/mapmorph-io-XXXXXX";
		ASSERT_NE(mkdtemp(io_name), nullptr);
		io = io_name;
		// Open to the unprivileged user some tests run the tool as.
		ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
		ASSERT_EQ(chmod(io.c_str(), 0755), 0);
		map = dir + "/sin.map";
		out = dir + "/q2.map";
		WriteFile(map, ReadFile(MAPMORPH_DATA "/region.map"));
	}
	void TearDown() override
	{
		ASSERT_EQ(system(("chmod -R u+w " + dir + " && rm -rf " + dir + " " + io).c_str()), 0);
	}

	// Starts the tool in the directory under test, so that nothing it
	// writes lands anywhere else.
	pid_t Launch(Child c, const std::string &capture)
	{
		if (c.cwd.empty())
			c.cwd = dir;
		return Start(c, capture);
	}
	Outcome Run(const Child &c)
	{
		std::string capture = Capture();
		return Wait(Launch(c, capture), capture);
	}
	Outcome Run(std::vector<std::string> args) { return Run(Child(std::move(args))); }

	// A name for the captured output of one more run.
	std::string Capture() { return io + "/run" + std::to_string(runs++); }

	// Starts the tool, reading the FIFO `fifo`, feeds it `sin` and, once
	// `writing` holds, sends it `sig` while the feed is still open, so
	// that the signal comes while the run writes.
	Outcome Interrupt(const Child &c, const std::string &fifo, const std::string &sin, int sig,
			  const std::function<bool()> &writing)
	{
		std::string capture = Capture();
		pid_t pid = Launch(c, capture);
		Feed feed(fifo, pid);
		EXPECT_TRUE(feed.Write(sin));
		for (int waited = 0; waited < 2000 && !writing(); waited++)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		EXPECT_TRUE(writing()) << "the run has not begun to write";
		kill(pid, sig);
		return Wait(pid, capture);
	}

	// A FIFO outside the directory under test.
	std::string Fifo(const char *name)
	{
		std::string path = io + "/" + name;
		EXPECT_EQ(mkfifo(path.c_str(), 0644), 0);
		return path;
	}

	std::string dir, io, map, out;
	int runs = 0;
};

// A case of the table tests/data/cli_cases.txt, whose top tells the form:
// the command line's cases that hold on every system, which the Wine
// harness runs too.
struct TableCase {
	std::string name;
	std::vector<std::string> args;
	std::vector<std::string> files; // "NAME WHAT", made before the run
	std::string either;             // run with NAME holding an earlier map, and without
	std::string in;                 // standard input, a name in the case's folder
	int status = -1;
	std::string out, err;
	std::vector<std::string> holds; // "NAME WHAT", afterwards
};

// The bytes a WHAT of the table stands for.
std::string Bytes(const std::string &what)
{
	if (what == "sin")
		return ReadFile(MAPMORPH_DATA "/region.map");
	if (what == "converted")
		return converted;
	if (what == "earlier")
		return "an earlier map\n";
	if (what == "other")
		return "another SiN map\n";
	ADD_FAILURE() << "the table names no such bytes: " << what;
	return "";
}

// The path in a "{report PATH}" line of the table, when line is one.
bool Macro(const std::string &line, const std::string &name, std::string *path)
{
	std::string start = "{" + name + " ";
	if (line.size() <= start.size() || line.compare(0, start.size(), start) != 0 || line.back() != '}')
		return false;
	*path = line.substr(start.size(), line.size() - start.size() - 1);
	return true;
}

// The text that an out or err line of the table stands for.
std::string Expand(const std::string &line)
{
	std::string path;
	if (line == "{banner}")
		return banner;
	if (line == "{syntax}")
		return syntax;
	if (line == "{help}")
		return usage;
	if (line == "{version}")
		return version;
	if (Macro(line, "report", &path))
		return Report(path);
	if (Macro(line, "reported", &path))
		return Notices(path) + path + ": Corrected 7 lines.\n";
	return line + "\n";
}

// Takes one field of a case; false for a field the table has not.
bool TakeField(TableCase &c, const std::string &field, const std::string &value)
{
	if (field == "arg")
		c.args.push_back(value);
	else if (field == "file")
		c.files.push_back(value);
	else if (field == "either")
		c.either = value;
	else if (field == "stdin")
		c.in = value;
	else if (field == "status")
		c.status = std::stoi(value);
	else if (field == "out")
		c.out += Expand(value);
	else if (field == "err")
		c.err += Expand(value);
	else if (field == "holds")
		c.holds.push_back(value);
	else
		return false;
	return true;
}

std::vector<TableCase> ReadTable(const std::string &path)
{
	std::vector<TableCase> cases;
	std::ifstream table(path);
	EXPECT_TRUE(table.is_open()) << path;
	std::string line;
	for (int number = 1; std::getline(table, line); number++) {
		if (line.empty() || line[0] == '#')
			continue;
		size_t blank = line.find(' ');
		std::string field = line.substr(0, blank);
		std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
		if (field == "case")
			cases.push_back({value, {}, {}, "", "", -1, "", "", {}});
		else if (cases.empty() || !TakeField(cases.back(), field, value))
			ADD_FAILURE() << path << ":" << number << ": no field " << field << " here";
	}
	EXPECT_TRUE(table.eof()) << path;
	return cases;
}

// NAME and WHAT of a "NAME WHAT" field.
std::pair<std::string, std::string> NameAndWhat(const std::string &value)
{
	size_t blank = value.rfind(' ');
	return {value.substr(0, blank), blank == std::string::npos ? "" : value.substr(blank + 1)};
}

// Every name under top, in every folder, by its path from top.
std::map<std::string, State> LookTree(const std::string &top, const std::string &under = "")
{
	std::map<std::string, State> all;
	std::string folder = top;
	if (!under.empty())
		folder.append("/").append(under);
	for (const auto &[name, state] : LookAll(folder)) {
		std::string path = under;
		if (!path.empty())
			path += '/';
		path += name;
		if (S_ISDIR(state.mode))
			all.merge(LookTree(top, path));
		all[path] = state;
	}
	return all;
}

// Writes bytes at path under home, its folder made.
void Put(const std::string &home, const std::string &path, const std::string &bytes)
{
	size_t slash = path.rfind('/');
	if (slash != std::string::npos)
		(void)mkdir((home + "/" + path.substr(0, slash)).c_str(), 0755);
	WriteFile(home + "/" + path, bytes);
}

// The folder every case of the table starts in.
void MakeCaseFolder(const std::string &home)
{
	ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
	Put(home, "sin.map", Bytes("sin"));
	Put(home, "x/a.map", Bytes("sin"));
	Put(home, "other.map", Bytes("other"));
	ASSERT_EQ(mkdir((home + "/folder").c_str(), 0755), 0);
	ASSERT_EQ(link((home + "/sin.map").c_str(), (home + "/hard.map").c_str()), 0);
	ASSERT_EQ(symlink("sin.map", (home + "/soft.map").c_str()), 0);
}

// Every case of the table: the status, both streams, the files it names
// afterwards, and every other name as it was.
TEST_F(CommandLine, CasesOfTheTable)
{
	const std::vector<TableCase> cases = ReadTable(MAPMORPH_DATA "/cli_cases.txt");
	EXPECT_FALSE(cases.empty());
	int folders = 0;
	for (const TableCase &c : cases) {
		for (bool earlier : {false, true}) {
			if (earlier && c.either.empty())
				continue;
			SCOPED_TRACE(c.name + (c.either.empty() ? ""
					       : earlier        ? ", " + c.either + " there"
								: ", none"));
			EXPECT_GE(c.status, 0) << "no status";
			std::string home = dir + "/case" + std::to_string(folders++);
			MakeCaseFolder(home);
			for (const std::string &file : c.files)
				Put(home, NameAndWhat(file).first, Bytes(NameAndWhat(file).second));
			if (earlier)
				Put(home, c.either, Bytes("earlier"));
			auto before = LookTree(home);
			Child child(c.args);
			child.cwd = home;
			if (!c.in.empty())
				child.in = home + "/" + c.in;
			Outcome o = Run(child);
			EXPECT_EQ(o.status, c.status);
			EXPECT_EQ(o.out, c.out);
			EXPECT_EQ(o.err, c.err);
			auto after = LookTree(home);
			for (const std::string &file : c.holds) {
				auto [name, what] = NameAndWhat(file);
				EXPECT_EQ(after[name].bytes, Bytes(what)) << name;
				after.erase(name);
				before.erase(name);
			}
			EXPECT_EQ(after, before);
		}
	}
}

struct Refusal {
	const char *name;
	std::vector<std::string> args;
	std::string message; // what follows the banner
	int closes = -1;     // a descriptor closed before the run
};

// The refusals that only this system has, for its descriptors, its FIFOs
// and its limit on a name; the others are in the table. Each: its message,
// status 255, nothing on standard error, and every file in the directory
// exactly as it was, an existing output or none.
TEST_F(CommandLine, RefusalsTouchNothing)
{
	// Nobody writes to it: opening it must not wait for a writer where
	// the answer needs none of its data.
	std::string fifo = Fifo("nobody");
	const Refusal refusals[] = {
		{"a message longer than 4 KiB",
		 {"-q", dir + "/" + std::string(6000, 'm'), out},
		 "Couldn't open input-file " + dir + "/" + std::string(6000, 'm') + ".\nFile name too long\n"},
		{"-s with a FIFO as the input",
		 {"-s", fifo, out},
		 "Converting to SinMaps isn't implemented yet. Sorry.\n"},
		{"an unknown switch with a FIFO as the input", {"-x", fifo, out}, "Unknown switch -x.\n" + syntax},
		// Not one of the run's own descriptors, which may have that
		// number by then.
		{"a descriptor that is not open",
		 {"-q", map, "/dev/fd/999"},
		 "Couldn't write output-file /dev/fd/999.\nBad file descriptor\n"},
		// Its number is free when the input is opened, which takes it.
		{"a descriptor that is closed, and that the input gets",
		 {"-q", map, "/dev/fd/3"},
		 "Couldn't write output-file /dev/fd/3.\nBad file descriptor\n",
		 3},
	};
	for (bool existing : {true, false}) {
		if (existing)
			WriteFile(out, "an earlier map\n");
		else
			unlink(out.c_str());
		for (const Refusal &r : refusals) {
			SCOPED_TRACE(std::string(r.name) + (existing ? ", output there" : ", no output"));
			auto before = LookAll(dir);
			Child child(r.args);
			child.closes = r.closes;
			Outcome o = Run(child);
			EXPECT_EQ(o.status, 255);
			EXPECT_EQ(o.out, banner + r.message);
			EXPECT_EQ(o.err, "");
			EXPECT_EQ(LookAll(dir), before);
		}
	}
}

// --whole-map, before the switch or after it, converts a map without
// the marker as without it, and one with the marker on top as if it had
// none, in one thread or many; so does a map whose region holds no face
// line, as today's editors save it, and it says so. The switch itself,
// and the paths, are cases of the table.
TEST_F(CommandLine, ConvertsTheMap)
{
	const std::string plain = dir + "/plain.map";
	const std::string saved = dir + "/saved.map";
	const std::string saved_big = dir + "/saved-big.map";
	const BigMap big = Repeat(face + " +sky\n", face + " 0 4 0\r\n", 5u << 20);
	const std::string top = "// Game: Quake 2\n// entity 0\n{\n";
	WriteFile(plain, face + " +sky\n");
	WriteFile(saved, top + face + " +sky\n// brush 1\n" + face + " lightvalue 9\n");
	WriteFile(saved_big, top + big.sin);
	const struct {
		const char *name;
		std::vector<std::string> args;
		std::string output, holds, report;
	} cases[] = {
		{"--whole-map before the switch",
		 {"--whole-map", "-q", plain, out},
		 out,
		 face + " 0 4 0\r\n",
		 "Corrected 1 lines.\n"},
		{"--whole-map after the switch",
		 {"-Q", "--whole-map", plain, out},
		 out,
		 face + " 0 4 0\r\n",
		 "Corrected 1 lines.\n"},
		{"--whole-map past the marker",
		 {"-q", "--whole-map", saved, out},
		 out,
		 top + face + " 0 4 0\r\n// brush 1\n" + face + " 0 1 9\r\n",
		 "Corrected 2 lines.\n"},
		{"a map saved today, without --whole-map",
		 {"-q", saved, out},
		 out,
		 top + face + " 0 4 0\r\n// brush 1\n" + face + " 0 1 9\r\n",
		 "Converted every face line, as \"// entity\" on line 2 comes before any brush.\n"
		 "Corrected 2 lines.\n"},
		{"--whole-map past the marker, in threads",
		 {"-q", "--whole-map", saved_big, out},
		 out,
		 top + big.q2,
		 "Corrected " + std::to_string(big.lines) + " lines.\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		unlink(c.output.c_str());
		Outcome o = Run(c.args);
		EXPECT_EQ(o.status, 0);
		EXPECT_EQ(o.out, banner + c.report);
		EXPECT_EQ(o.err, "");
		EXPECT_EQ(ReadFile(c.output), c.holds);
	}
}

// An interrupt stops a -t run: the maps done stay done, the one being
// written keeps its old output, and no file is left half written.
TEST_F(CommandLine, TargetDirectoryInterrupted)
{
	// Once a map is in place the interrupts wait; with the next output
	// open they count again, or this run would ignore SIGTERM and wait
	// for more input.
	const std::string q2 = dir + "/q2";
	ASSERT_EQ(mkdir(q2.c_str(), 0755), 0);
	WriteFile(q2 + "/in", "an earlier map\n");
	BigMap big = Repeat(face + " +sky\n", face + " 0 4 0\r\n", 1u << 20);
	std::string fifo = Fifo("in");
	std::string capture = Capture();
	pid_t pid = Launch(Child{{"-q", "-t", q2, map, fifo}}, capture);
	Feed feed(fifo, pid);
	EXPECT_TRUE(feed.Write(big.sin)); // the second map is being written
	kill(pid, SIGTERM);
	Outcome o = Wait(pid, capture);
	EXPECT_EQ(o.signal, SIGTERM);
	EXPECT_EQ(o.out, banner + Notices(map) + map + ": Corrected 7 lines.\n");
	auto after = LookAll(q2);
	EXPECT_EQ(after.size(), 2u);
	EXPECT_EQ(after["sin.map"].bytes, converted);
	EXPECT_EQ(after["in"].bytes, "an earlier map\n");
}

// The count goes past what 16 bits hold.
TEST_F(CommandLine, CountsPast32767)
{
	std::string big;
	for (int i = 0; i < 40000; i++)
		big += "( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) t 0 0 0 1 1 +sky\n";
	WriteFile(map, big);
	Outcome o = Run({"-q", map, out});
	EXPECT_EQ(o.status, 0);
	EXPECT_EQ(o.out, banner + "Corrected 40000 lines.\n");
}

// The output is shorter or longer than the input; room the tool reserves
// for it up front and does not fill is given back.
TEST_F(CommandLine, OutputShorterOrLongerThanTheInput)
{
	const struct {
		const char *name;
		BigMap map;
	} cases[] = {
		{"shorter", Repeat(face + " +solid +window +fence +lava +slime +water +mist +playerclip +origin\n",
				   face + " 16842879 0 0\r\n", 2u << 20)},
		{"longer", Repeat(face + " +sky\n", face + " 0 4 0\r\n", 2u << 20)},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		WriteFile(map, c.map.sin);
		EXPECT_EQ(Run({"-q", map, out}).status, 0);
		EXPECT_TRUE(ReadFile(out) == c.map.q2);
		struct stat st;
		ASSERT_EQ(stat(out.c_str(), &st), 0);
		EXPECT_LE(st.st_blocks * 512, st.st_size + (64 << 10));
	}
}

TEST_F(CommandLine, ReadsAPipe)
{
	Child c{{"-q", "/dev/stdin", out}};
	c.in = map;
	Outcome o = Run(c);
	EXPECT_EQ(o.status, 0);
	EXPECT_EQ(o.out, banner + Report("/dev/stdin"));
	EXPECT_EQ(ReadFile(out), converted);

	ASSERT_EQ(system(("cat " + map + " | " MAPMORPH_BIN " -q /dev/stdin " + out + ".2 > /dev/null").c_str()), 0);
	EXPECT_EQ(ReadFile(out + ".2"), converted);
}

// What a run prints and writes: the notice about keywords left after the
// region, before the count and with the line that ended the region, and
// files no editor would write.
TEST_F(CommandLine, ConvertsAndReports)
{
	const std::string huge(64u << 20, 'x');
	// Large enough that threads convert it.
	const BigMap big = Repeat(face + " +sky\n", face + " 0 4 0\r\n", 5u << 20);
	const std::string lines = std::to_string(big.lines);
	const struct {
		const char *name;
		std::string input;
		std::string expected;
		std::string report;
	} files[] = {
		{"a face line, then the marker, keywords after it",
		 face + "\n// entity 0\n{\n" + face + " +sky\n" + face + " lightvalue 5\n\"message\" \"+sky\"\n}\n",
		 face + "\n// entity 0\n{\n" + face + " +sky\n" + face + " lightvalue 5\n\"message\" \"+sky\"\n}\n",
		 map + ":4: Left 2 face lines with keywords as they were: the region ends at line 2, which holds "
		       "\"// entity\". Use --whole-map to convert them too.\nCorrected 0 lines.\n"},
		{"the marker on line 1: no face line in the region",
		 "// entity 0\n{\n" + face + " +sky\n" + face + " lightvalue 5\n\"message\" \"+sky\"\n}\n",
		 "// entity 0\n{\n" + face + " 0 4 0\r\n" + face + " 0 1 5\r\n\"message\" \"+sky\"\n}\n",
		 "Converted every face line, as \"// entity\" on line 1 comes before any brush.\n"
		 "Corrected 2 lines.\n"},
		{"the marker with no keywords after it", face + " +sky\n// entity 0\n" + face + "\n",
		 face + " 0 4 0\r\n// entity 0\n" + face + "\n", "Corrected 1 lines.\n"},
		{"no marker at all", face + " +sky\n" + face + " +mist\n", face + " 0 4 0\r\n" + face + " 64 0 0\r\n",
		 "Corrected 2 lines.\n"},
		{"a large map", big.sin, big.q2, "Corrected " + lines + " lines.\n"},
		{"a large map with the marker on line 3", "{\n\"classname\" \"worldspawn\"\n// entity 0\n" + big.sin,
		 "{\n\"classname\" \"worldspawn\"\n// entity 0\n" + big.q2,
		 "Converted every face line, as \"// entity\" on line 3 comes before any brush.\n"
		 "Corrected " +
			 lines + " lines.\n"},
		{"a large map with a face line before the marker", face + "\n// entity 0\n" + big.sin,
		 face + "\n// entity 0\n" + big.sin,
		 map + ":3: Left " + lines + " face lines with keywords as they were: the region ends at line 2, " +
			 "which holds \"// entity\". Use --whole-map to convert them too.\nCorrected 0 lines.\n"},
		{"a 64 MiB line without a line end", "(" + huge + " +sky", "(" + huge + " 0 4 0\r\n",
		 "Corrected 1 lines.\n"},
		{"NUL bytes only", std::string(100000, '\0'), std::string(100000, '\0'), "Corrected 0 lines.\n"},
	};
	for (const auto &f : files) {
		SCOPED_TRACE(f.name);
		WriteFile(map, f.input);
		Outcome o = Run({"-q", map, out});
		EXPECT_EQ(o.status, 0);
		EXPECT_EQ(o.out, banner + f.report);
		EXPECT_TRUE(ReadFile(out) == f.expected);
	}
}

// Standard output as another name for the input, opened to append, by
// "-" or by /dev/stdout, is refused before anything is opened for writing,
// and said on standard error. The input under another path is a case of
// the table.
TEST_F(CommandLine, RefusesTheInputUnderAnotherName)
{
	for (const std::string name : {"/dev/stdout", "-"}) {
		SCOPED_TRACE(name);
		auto before = LookAll(dir);
		Child child{{"-q", map, name}};
		child.out = open(map.c_str(), O_WRONLY | O_APPEND);
		Outcome o = Run(child);
		close(child.out);
		EXPECT_EQ(o.status, 255);
		EXPECT_EQ(o.err, banner + std::string("Output-file ").append(name).append(" is the input-file.\n"));
		EXPECT_EQ(LookAll(dir), before);
	}
}

// A SiN map that the run would convert is never replaced by another map's
// conversion, as "mapmorph -q *.map" would replace b.map with a.map's:
// the message names the line with keywords, and nothing is touched.
// --force replaces it; an earlier output of mapmorph, or a map whose
// keywords all stand after its region, is replaced as any output is. The
// first keyword of a real map may stand 9 KB in.
// --strict fails a map that has a notice, or face lines left after the
// region: the old output stays, the last line says why, the status is 1,
// and the later maps of -t are still converted. A failure of the tool
// outweighs it: 255.
TEST_F(CommandLine, StrictFailsAMapWithNotices)
{
	const std::string clean = dir + "/clean.map", noticed = dir + "/noticed.map", left = dir + "/left.map";
	const std::string q2 = dir + "/q2";
	ASSERT_EQ(mkdir(q2.c_str(), 0755), 0);
	WriteFile(clean, face + " +sky\n");
	WriteFile(noticed, face + " +sky\n" + face + " +skyy\n");
	WriteFile(left, face + "\n// entity 1\n" + face + " +sky\n");
	const std::string earlier = "an earlier map\n";
	const std::string skyy = noticed + ":2: \"+skyy\" is not a keyword: it was read as \"+sky\".\n";
	const struct {
		const char *name;
		std::vector<std::string> args;
		int status;
		std::string said;
		std::string output, holds; // a file and what it holds afterwards
	} cases[] = {
		{"a notice",
		 {"-q", "--strict", noticed, out},
		 1,
		 skyy + "Didn't write output-file " + out + ": with --strict, the notices above fail the map.\n",
		 out,
		 earlier},
		{"face lines left after the region",
		 {"-q", "--strict", left, out},
		 1,
		 left +
			 ":3: Left 1 face line with keywords as they were: the region ends at line 2, which holds "
			 "\"// entity\". Use --whole-map to convert them too.\nDidn't write output-file " +
			 out + ": with --strict, the notices above fail the map.\n",
		 out,
		 earlier},
		{"--whole-map converts them",
		 {"-q", "--strict", "--whole-map", left, out},
		 0,
		 "Corrected 1 lines.\n",
		 out,
		 face + "\n// entity 1\n" + face + " 0 4 0\r\n"},
		{"no notice", {"-q", "--strict", clean, out}, 0, "Corrected 1 lines.\n", out, face + " 0 4 0\r\n"},
		{"without --strict the map is written",
		 {"-q", noticed, out},
		 0,
		 skyy + "Corrected 2 lines.\n",
		 out,
		 face + " 0 4 0\r\n" + face + " 0 4 0\r\n"},
		{"-t goes on to the next map",
		 {"-q", "--strict", "-t", q2, noticed, clean},
		 1,
		 skyy + noticed + ": Didn't write output-file " + q2 +
			 "/noticed.map: with --strict, the notices above " + "fail the map.\n" + clean +
			 ": Corrected 1 lines.\n",
		 q2 + "/clean.map",
		 face + " 0 4 0\r\n"},
		{"a failure outweighs it",
		 {"-q", "--strict", "-t", q2, noticed, dir + "/missing.map"},
		 255,
		 skyy + noticed + ": Didn't write output-file " + q2 +
			 "/noticed.map: with --strict, the notices above " + "fail the map.\n" + dir +
			 "/missing.map: Couldn't open input-file " + dir + "/missing.map.\n" + dir +
			 "/missing.map: No such file or directory\n",
		 q2 + "/noticed.map",
		 earlier},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		WriteFile(out, earlier);
		WriteFile(q2 + "/noticed.map", earlier);
		unlink((q2 + "/clean.map").c_str());
		Outcome o = Run(c.args);
		EXPECT_EQ(o.status, c.status);
		EXPECT_EQ(o.out, banner + c.said);
		EXPECT_EQ(ReadFile(c.output), c.holds);
	}

	// On standard output the map has gone out as it was read: the status
	// tells, and the messages on standard error say why.
	Outcome o = Run({"-q", "--strict", noticed, "-"});
	EXPECT_EQ(o.status, 1);
	EXPECT_EQ(o.out, face + " 0 4 0\r\n" + face + " 0 4 0\r\n");
	EXPECT_EQ(o.err, banner + skyy + "With --strict, the notices above fail the map on standard output.\n");
}

// A notice shows the words as the map has them, but a byte that would end
// the text or steer the terminal shows as "?".
TEST_F(CommandLine, NoticesShowNoControlBytes)
{
	WriteFile(map, face + " +sk" + std::string(1, '\0') + "y +a\x1b[1mb\n");
	Outcome o = Run({"-q", map, out});
	EXPECT_EQ(o.status, 0);
	const std::string stays =
		"\" is not a keyword: it stays in the face line, where a Q2 compiler cannot read it.\n";
	EXPECT_EQ(o.out, banner + map + ":1: \"+sk?y" + stays + map + ":1: \"+a?[1mb" + stays + "Corrected 0 lines.\n");
}

TEST_F(CommandLine, NeverReplacesASinMapToConvert)
{
	const std::string sin = ReadFile(MAPMORPH_DATA "/region.map");
	std::string deep = "{\n\"classname\" \"worldspawn\"\n{\n";
	while (deep.size() < 9000)
		deep += face + "\n";
	const uint64_t deep_line = static_cast<uint64_t>(std::count(deep.begin(), deep.end(), '\n')) + 1;
	deep += face + " +sky\n}\n}\n";
	const std::string after_region = face + "\n// entity 1\n" + face + " +sky\n";
	const std::string b = dir + "/b.map";
	const struct {
		const char *name;
		std::vector<std::string> args;
		std::string old; // what b.map holds before
		int status;
		std::string said;
		std::string left; // what b.map holds after
	} cases[] = {
		{"a SiN map",
		 {"-q", map, b},
		 sin,
		 255,
		 "Output-file " + b + " is a SiN map to convert: line 6 has keywords. Use --force to replace it.\n",
		 sin},
		{"its first keyword 9 KB in",
		 {"-q", map, b},
		 deep,
		 255,
		 "Output-file " + b + " is a SiN map to convert: line " + std::to_string(deep_line) +
			 " has keywords. Use --force to replace it.\n",
		 deep},
		{"with --force", {"-q", "--force", map, b}, sin, 0, Report(map), converted},
		{"an earlier output", {"-q", map, b}, converted, 0, Report(map), converted},
		{"keywords only after the region", {"-q", map, b}, after_region, 0, Report(map), converted},
		{"after the region, with --whole-map",
		 {"-q", "--whole-map", map, b},
		 after_region,
		 255,
		 "Output-file " + b + " is a SiN map to convert: line 3 has keywords. Use --force to replace it.\n",
		 after_region},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		WriteFile(b, c.old);
		auto before = LookAll(dir);
		Outcome o = Run(c.args);
		EXPECT_EQ(o.status, c.status);
		EXPECT_EQ(o.out, banner + c.said);
		if (c.status != 0) {
			EXPECT_EQ(LookAll(dir), before);
		}
		EXPECT_TRUE(ReadFile(b) == c.left) << ReadFile(b).size() << " bytes";
	}

	// With -t, the map whose output is a SiN map fails, and the others
	// are converted.
	const std::string folder = dir + "/q2", other = dir + "/other.map";
	ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
	WriteFile(folder + "/sin.map", sin);
	WriteFile(other, sin);
	Outcome o = Run({"-q", "-t", folder, map, other});
	EXPECT_EQ(o.status, 255);
	EXPECT_EQ(o.out, banner + map + ": Output-file " + folder +
				 "/sin.map is a SiN map to convert: line 6 has keywords. "
				 "Use --force to replace it.\n" +
				 Notices(other) + other + ": Corrected 7 lines.\n");
	EXPECT_EQ(ReadFile(folder + "/sin.map"), sin);
	EXPECT_EQ(ReadFile(folder + "/other.map"), converted);
}

// What a successful run leaves, for every kind of output: the map under
// the output's name or in the file its link names, with the old file's
// permissions and owner; every other name as it was, and nothing more.
TEST_F(CommandLine, ReplacesTheOutput)
{
	std::string target = dir + "/target.map";
	std::string backup = dir + "/backup.map";
	bool root = geteuid() == 0;
	const struct {
		const char *name;
		std::function<void()> make; // the old output
		std::string holder;         // where the map ends up
		mode_t mask;
		mode_t mode; // of the holder afterwards
	} cases[] = {
		{"a regular file",
		 [&] {
			 WriteFile(out, "an earlier map\n");
			 EXPECT_EQ(chmod(out.c_str(), 0604), 0);
			 // As sed -i does: the owner stays, where we may set it.
			 if (root) {
				 EXPECT_EQ(chown(out.c_str(), nobody, nobody), 0);
			 }
		 },
		 out, 022, 0604},
		{"a file with another name",
		 [&] {
			 WriteFile(out, "an earlier map\n");
			 EXPECT_EQ(chmod(out.c_str(), 0644), 0);
			 EXPECT_EQ(link(out.c_str(), backup.c_str()), 0);
		 },
		 out, 022, 0644},
		{"a symbolic link",
		 [&] {
			 WriteFile(target, "an earlier map\n");
			 EXPECT_EQ(chmod(target.c_str(), 0600), 0);
			 EXPECT_EQ(symlink("target.map", out.c_str()), 0);
		 },
		 target, 022, 0600},
		{"a dangling link", [&] { EXPECT_EQ(symlink("target.map", out.c_str()), 0); }, target, 027, 0640},
		{"no file yet", [] {}, out, 077, 0600},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		for (const std::string &name : {out, target, backup})
			unlink(name.c_str());
		c.make();
		auto before = LookAll(dir);
		State old = Look(c.holder);
		Child child{{"-q", map, out}};
		child.mask = c.mask;
		Outcome o = Run(child);
		EXPECT_EQ(o.status, 0);
		EXPECT_EQ(o.out, banner + Report(map));

		auto after = LookAll(dir);
		std::string name = c.holder.substr(dir.size() + 1);
		State now = after[name];
		EXPECT_EQ(now.bytes, converted);
		EXPECT_EQ(now.mode, S_IFREG | c.mode);
		EXPECT_NE(now.inode, old.inode); // a new file: the old one is never written
		if (old.mode != 0) {
			EXPECT_EQ(now.owner, old.owner);
			EXPECT_EQ(now.group, old.group);
		}
		after.erase(name);
		before.erase(name);
		EXPECT_EQ(after, before);
	}
}

struct Failure {
	const char *name;
	std::string input;
	rlim_t fsize;
	std::string message; // what follows the banner
};

// A failed conversion says so, prints no count and leaves every file as it
// was: an old output with its bytes, inode, mode and links, through a
// symbolic link too, or no output if there was none. No temporary file is
// left. The file size limit comes without the tool's SIGXFSZ ignored for
// it: the tool ignores it itself, or it is killed.
TEST_F(CommandLine, FailuresKeepTheOldOutput)
{
	BigMap big = Repeat(face + " +sky\n{\n}\n", face + " 0 4 0\r\n{\n}\n", 4u << 20);
	WriteFile(map, big.sin);
	std::string target = dir + "/target.map";
	std::string backup = dir + "/backup.map";
	const Failure failures[] = {
		{"the disk fills up early", map, 4096, "Couldn't write output-file " + out + ".\nFile too large\n"},
		{"the disk fills up late", map, 3u << 20, "Couldn't write output-file " + out + ".\nFile too large\n"},
		{"a line without end", "/dev/zero", RLIM_INFINITY,
		 "Not enough memory to convert input-file /dev/zero.\n"},
	};
	const struct {
		const char *name;
		std::function<void()> make;
	} outputs[] = {
		{"none", [] {}},
		{"a file with another name",
		 [&] {
			 WriteFile(out, "an earlier map\n");
			 EXPECT_EQ(chmod(out.c_str(), 0640), 0);
			 EXPECT_EQ(link(out.c_str(), backup.c_str()), 0);
		 }},
		{"a symbolic link",
		 [&] {
			 WriteFile(target, "an earlier map\n");
			 EXPECT_EQ(symlink(target.c_str(), out.c_str()), 0);
		 }},
	};
	for (const auto &output : outputs) {
		for (const std::string &name : {out, target, backup})
			unlink(name.c_str());
		output.make();
		for (const Failure &f : failures) {
			SCOPED_TRACE(std::string(f.name) + ", output: " + output.name);
			auto before = LookAll(dir);
			Child c{{"-q", f.input, out}};
			c.fsize = f.fsize;
			Outcome o = Run(c);
			EXPECT_EQ(o.status, 255);
			EXPECT_EQ(o.out, banner + f.message);
			EXPECT_EQ(o.err, "");
			EXPECT_EQ(LookAll(dir), before);
		}
	}
}

// The first failure ends the run whatever the input does: a writer that
// keeps its pipe open, and sends no more, does not hold the report back.
TEST_F(CommandLine, FailureEndsTheRunWhileTheInputWaits)
{
	const BigMap big = Repeat(face + " +sky\n", face + " 0 4 0\r\n", 3u << 20);
	int ends[2];
	ASSERT_EQ(pipe(ends), 0);
	close(ends[0]); // nobody reads it
	const struct {
		const char *name;
		std::string output;
		int out; // standard output
		std::string message;
	} cases[] = {
		{"a full device", "/dev/full", Child::captured,
		 banner + "Couldn't write output-file /dev/full.\nNo space left on device\n"},
		{"a pipe nobody reads", "-", ends[1], ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string fifo = Fifo(c.name[2] == 'f' ? "full" : "pipe");
		Child child{{"-q", fifo, c.output}};
		child.out = c.out;
		std::string capture = Capture();
		pid_t pid = Launch(child, capture);
		Feed feed(fifo, pid);
		feed.Write(big.sin); // stops where the run stops reading
		// The feed stays open: the run must end on its own.
		int status = 0;
		pid_t done = 0;
		for (int waited = 0; waited < 2000 && done == 0; waited++) {
			done = waitpid(pid, &status, WNOHANG);
			if (done == 0)
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		if (done == 0) {
			kill(pid, SIGKILL);
			waitpid(pid, &status, 0);
		}
		ASSERT_EQ(done, pid) << "the run waited for the input";
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255);
		if (!c.message.empty()) {
			EXPECT_EQ(ReadFile(capture + ".out"), c.message);
		}
	}
	close(ends[1]);
}

// Where no thread can be had, or no memory for one, the map is converted
// in the calling thread all the same.
TEST_F(CommandLine, ConvertsWithoutThreads)
{
	const BigMap big = Repeat(face + " +sky\n", face + " 0 4 0\r\n", 5u << 20);
	const std::string open_dir = dir + "/open";
	ASSERT_EQ(mkdir(open_dir.c_str(), 0777), 0);
	ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
	const std::string input = open_dir + "/sin.map";
	const std::string output = open_dir + "/q2.map";
	WriteFile(input, big.sin);
	ASSERT_EQ(chmod(input.c_str(), 0644), 0);
	if (sanitized)
		GTEST_SKIP() << "a sanitizer needs threads and address space of its own";
	const struct {
		const char *name;
		rlim_t threads;
		rlim_t memory;
	} cases[] = {
		// The tool itself is the one process its user may have.
		{"at the process limit", 1, RLIM_INFINITY},
		// Too little room for the stacks of threads.
		{"in 40 MiB of address space", RLIM_INFINITY, rlim_t{40} << 20},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		unlink(output.c_str());
		for (const std::string &in : {input, std::string("-")}) {
			Child child{{"-q", in, output}};
			child.in = input;
			child.unprivileged = true;
			// A user no other test runs as: the process limit counts
			// every process of the user, and another test's would
			// keep the tool from starting at all.
			child.user = 64999;
			child.threads = c.threads;
			child.memory = c.memory;
			Outcome o = Run(child);
			EXPECT_EQ(o.status, 0) << in;
			EXPECT_EQ(o.out, banner + "Corrected " + std::to_string(big.lines) + " lines.\n") << in;
			EXPECT_TRUE(ReadFile(output) == big.q2) << in;
		}
	}
}

// A line too long for the memory there is: reported, not a crash, and the
// old output is kept.
TEST_F(CommandLine, LineTooLongForMemory)
{
	if (sanitized)
		GTEST_SKIP() << "a sanitizer needs more address space than the limit leaves";
	WriteFile(map, "a +sky\n" + std::string(300u << 20, 'x'));
	WriteFile(out, "an earlier map\n");
	auto before = LookAll(dir);
	Child c{{"-q", map, out}};
	c.memory = rlim_t{256} << 20;
	Outcome o = Run(c);
	EXPECT_EQ(o.status, 255);
	EXPECT_EQ(o.out, banner + "Not enough memory to convert input-file " + map + ".\n");
	EXPECT_EQ(o.err, "");
	EXPECT_EQ(LookAll(dir), before);
}

// The signals that end a process and that it can catch, but for the
// faults of an instruction and the two the tool makes write errors
// (SIGPIPE, SIGXFSZ): each stops a run as SIGTERM does. Of the real-time
// signals, the first two and the last.
std::vector<int> EndingSignals()
{
	std::vector<int> all = {SIGHUP,  SIGINT,    SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,
				SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGABRT};
#if defined(__linux__)
	all.insert(all.end(), {SIGIO, SIGPWR, SIGSTKFLT});
#endif
#if defined(SIGRTMIN)
	all.insert(all.end(), {SIGRTMIN, SIGRTMIN + 1, SIGRTMAX});
#endif
	return all;
}

// True when a file in `folder` holds bytes it did not hold in `before`:
// the run has begun to write there.
bool Writing(const std::string &folder, const std::map<std::string, State> &before)
{
	for (const auto &[name, now] : LookAll(folder)) {
		auto was = before.find(name);
		if (!now.bytes.empty() && (was == before.end() || was->second.bytes != now.bytes))
			return true;
	}
	return false;
}

// A run stopped by a signal while it writes: it removes its unfinished
// file and ends by that signal, so that the shell sees 128 + n. The banner
// was out before the conversion started.
TEST_F(CommandLine, SignalsKeepTheOldOutput)
{
	BigMap big = Repeat(face + " +sky\n", face + " 0 4 0\r\n", 1u << 20);
	WriteFile(out, "an earlier map\n");
	ASSERT_EQ(chmod(out.c_str(), 0640), 0);
	ASSERT_EQ(link(out.c_str(), (dir + "/backup.map").c_str()), 0);
	std::string fifo = Fifo("in");
	for (int sig : EndingSignals()) {
		SCOPED_TRACE(strsignal(sig));
		auto before = LookAll(dir);
		Child c{{"-q", fifo, out}};
		std::string capture = Capture();
		pid_t pid = Launch(c, capture);
		Feed feed(fifo, pid);
		EXPECT_TRUE(feed.Write(big.sin)); // the run is now writing, and waits for more
		kill(pid, sig);
		Outcome o = Wait(pid, capture);
		EXPECT_EQ(o.signal, sig);
		EXPECT_EQ(o.out, banner);
		EXPECT_EQ(LookAll(dir), before);
	}
}

// The two other ways a run writes, stopped by each of those signals while
// it writes: where the file system makes no file without a name, the new
// file has its temporary name from the start, and is removed; in a
// directory the run may not write in, the output is written in place, and
// emptied through its descriptor. Either way the run ends by the signal.
// As root the tool runs as nobody in place, where root's rights would let
// it make a new file.
TEST_F(CommandLine, SignalsRemoveANamedNewFileAndEmptyAFileWrittenInPlace)
{
	// More than a pipe holds, so that the run writes while it waits for
	// the rest.
	BigMap big = Repeat(face + " +sky\n", face + " 0 4 0\r\n", 4u << 20);
	std::string locked = dir + "/locked";
	ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
	std::string fifo = Fifo("in");
	const struct {
		const char *name;
		std::string folder; // where the output stands
		bool in_place;      // the run may not write in folder
	} ways[] = {
		{"a new file named from the start", dir, false},
		{"written in place", locked, true},
	};
	for (const auto &way : ways) {
		if (!way.in_place && !CanStartWith(RefuseFilesWithoutNames))
			continue; // no seccomp filter to be had here
		std::string output = way.folder + "/q2.map";
		for (int sig : EndingSignals()) {
			SCOPED_TRACE(std::string(way.name) + ", " + strsignal(sig));
			ASSERT_EQ(chmod(way.folder.c_str(), 0755), 0);
			WriteFile(output, "an earlier map\n");
			ASSERT_EQ(chmod(output.c_str(), way.in_place ? 0666 : 0640), 0);
			ASSERT_EQ(chmod(way.folder.c_str(), way.in_place ? 0555 : 0755), 0);
			auto before = LookAll(way.folder);
			Child c{{"-q", fifo, output}};
			c.no_tmpfile = !way.in_place;
			c.unprivileged = way.in_place;
			Outcome o = Interrupt(c, fifo, big.sin, sig, [&] { return Writing(way.folder, before); });
			EXPECT_EQ(o.signal, sig);
			EXPECT_EQ(o.out, banner);
			if (way.in_place)
				before["q2.map"].bytes.clear(); // the same file, emptied
			EXPECT_EQ(LookAll(way.folder), before);
		}
	}
}

// The threads of process pid, but for its first one.
std::vector<pid_t> OtherThreads(pid_t pid)
{
	std::vector<pid_t> tids = Threads(pid);
	tids.erase(std::remove(tids.begin(), tids.end(), pid), tids.end());
	return tids;
}

// True when thread tid of process pid holds signal sig back.
bool Blocks(pid_t pid, pid_t tid, int sig)
{
	std::istringstream status(
		ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status"));
	for (std::string line; std::getline(status, line);)
		if (line.rfind("SigBlk:", 0) == 0)
			return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1) & 1) != 0;
	return false;
}

// A signal sent to any thread of a run, as kill(1) sends it to a thread's
// id, has the effect of one sent to the process: the thread that writes
// the output takes it, so the cleanup never runs while a write goes on.
// Here the output is written in place, as nobody, while the map keeps
// coming: the file is left empty, and the run ends by the signal, sent to
// each thread in turn and then to the process. Every thread but the
// first holds the interrupts back.
TEST_F(CommandLine, SignalsSentToAnyThreadOfTheRun)
{
	if (mapmorph::sys::UsableCpus() < 2)
		GTEST_SKIP() << "on one processor the run starts no thread";
	const BigMap big = Repeat(face + " +sky\n", face + " 0 4 0\r\n", 4u << 20);
	const std::string locked = dir + "/locked", output = locked + "/q2.map";
	ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
	const std::string fifo = Fifo("in");
	for (unsigned target = 0;; target++) {
		SCOPED_TRACE("thread " + std::to_string(target + 1) + " of the pipeline");
		ASSERT_EQ(chmod(locked.c_str(), 0755), 0);
		WriteFile(output, "an earlier map\n");
		ASSERT_EQ(chmod(output.c_str(), 0666), 0);
		ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
		const auto before = LookAll(locked);
		Child c{{"-q", fifo, output}};
		c.unprivileged = true;
		const std::string capture = Capture();
		const pid_t pid = Launch(c, capture);
		// The map comes until the run ends, or for a bounded time after
		// the signal.
		std::atomic<bool> stop{false};
		std::thread feeder([&] {
			Feed feed(fifo, pid);
			while (!stop && feed.Write(big.sin))
				;
		});
		struct stat st;
		for (int waited = 0; waited < 2000 && !(stat(output.c_str(), &st) == 0 && st.st_size > (8 << 20));
		     waited++)
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		EXPECT_GT(st.st_size, 8 << 20) << "the run has not begun to write";
		const std::vector<pid_t> others = OtherThreads(pid);
		EXPECT_FALSE(others.empty()) << "the run started no thread";
		for (pid_t tid : others)
			for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1})
				EXPECT_TRUE(Blocks(pid, tid, sig)) << "thread " << tid << " takes " << strsignal(sig);
		const bool more = target + 1 < others.size();
		kill(target < others.size() ? others[target] : pid, SIGTERM);
		for (int waited = 0; waited < 1000 && Alive(pid); waited++)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		stop = true;
		Outcome o = Wait(pid, capture);
		feeder.join();
		EXPECT_EQ(o.signal, SIGTERM);
		EXPECT_EQ(o.out, banner);
		EXPECT_EQ(Look(output).bytes.size(), 0u);
		if (!more)
			break;
	}
}

// A signal that was ignored when the run started, as under nohup, stays
// ignored: the run goes on and puts the whole map in place.
TEST_F(CommandLine, SignalsIgnoredAtTheStartStayIgnored)
{
	BigMap big = Repeat(face + " +sky\n", face + " 0 4 0\r\n", 4u << 20);
	std::string locked = dir + "/locked";
	std::string output = locked + "/q2.map";
	ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
	WriteFile(output, "an earlier map\n");
	ASSERT_EQ(chmod(output.c_str(), 0666), 0);
	ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
	auto before = LookAll(locked);
	// Written in place, where the run sets up its cleanup before it
	// writes.
	Child c{{"-q", Fifo("in"), output}};
	c.unprivileged = true;
	c.ignored = {SIGHUP, SIGTERM, SIGUSR1};
#if defined(SIGRTMIN)
	c.ignored.push_back(SIGRTMIN);
#endif
	std::string capture = Capture();
	pid_t pid = Launch(c, capture);
	{
		Feed feed(c.args[1], pid);
		EXPECT_TRUE(feed.Write(big.sin));
		for (int waited = 0; waited < 2000 && !Writing(locked, before); waited++)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		EXPECT_TRUE(Writing(locked, before)) << "the run has not begun to write";
		for (int sig : c.ignored)
			kill(pid, sig);
	}
	Outcome o = Wait(pid, capture);
	EXPECT_EQ(o.signal, 0);
	EXPECT_EQ(o.status, 0);
	EXPECT_EQ(o.out, banner + "Corrected " + std::to_string(big.lines) + " lines.\n");
	EXPECT_TRUE(ReadFile(output) == big.q2);
}

// A CPU-time limit (ulimit -t) that runs out while the run writes ends it
// by SIGXCPU, with its new file removed, here one named from the start.
// The process has spent more than a second before the tool starts, and the
// limit, one second, is set once the run writes: the kernel sends SIGXCPU
// as soon as the run uses a processor again, which the rest of the map
// makes it do. The tool runs as the test's own user, who may set its
// limit.
TEST_F(CommandLine, CpuTimeLimitRemovesTheNewFile)
{
#if defined(__linux__)
	if (!CanStartWith(RefuseFilesWithoutNames))
		GTEST_SKIP() << "no seccomp filter to be had here: the new file would have no name, which shows "
				"nothing of whether it is removed";
	BigMap big = Repeat(face + " +sky\n", face + " 0 4 0\r\n", 4u << 20);
	WriteFile(out, "an earlier map\n");
	auto before = LookAll(dir);
	std::string fifo = Fifo("in");
	Child c{{"-q", fifo, out}};
	c.no_tmpfile = true;
	c.busy = 1.2;
	std::string capture = Capture();
	pid_t pid = Launch(c, capture);
	{
		Feed feed(fifo, pid);
		EXPECT_TRUE(feed.Write(big.sin));
		for (int waited = 0; waited < 2000 && !Writing(dir, before); waited++)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		EXPECT_TRUE(Writing(dir, before)) << "the run has not begun to write";
		struct rlimit limit = {1, RLIM_INFINITY};
		EXPECT_EQ(prlimit(pid, RLIMIT_CPU, &limit, nullptr), 0) << strerror(errno);
		// Until the run stops reading; at most 16 maps more.
		for (int more = 0; more < 16 && feed.Write(big.sin); more++)
			;
	}
	Outcome o = Wait(pid, capture);
	EXPECT_EQ(o.signal, SIGXCPU);
	EXPECT_EQ(o.out, banner);
	EXPECT_EQ(LookAll(dir), before);
#else
	GTEST_SKIP() << "no way here to set the CPU-time limit of a running process";
#endif
}

// True where a test may take /proc away in a mount namespace of its own:
// as root, where namespaces can be made. A sanitizer reads /proc as it
// works, so a sanitized build may not (sanitized).
bool CanTakeProcAway()
{
	return geteuid() == 0 && system("unshare -m true 2>/dev/null") == 0;
}

// True where the tests can start the tool on a kernel that links no file
// by its descriptor.
bool CanRefuseLinkingByDescriptor()
{
	return CanStartWith(RefuseLinkingByDescriptor);
}

// The new file has no name until the map is all in it, whether the kernel
// links it by its descriptor or only /proc can: a run killed while it
// writes, by SIGKILL, which nothing catches, leaves the directory as it
// was, and a whole run replaces the output.
TEST_F(CommandLine, NewFileHasNoNameUntilItIsDone)
{
	// More than a pipe holds, so that the run has begun to write when
	// the feed is done.
	BigMap big = Repeat(face + " +sky\n", face + " 0 4 0\r\n", 4u << 20);
	std::string fifo = Fifo("in");
	for (bool by_descriptor : {true, false}) {
		SCOPED_TRACE(by_descriptor ? "linked by its descriptor" : "linked through /proc");
		if (!by_descriptor && !CanRefuseLinkingByDescriptor())
			continue; // no seccomp filter to be had here
		WriteFile(out, "an earlier map\n");
		auto before = LookAll(dir);
		Child killed{{"-q", fifo, out}};
		killed.links_no_descriptor = !by_descriptor;
		std::string capture = Capture();
		pid_t pid = Launch(killed, capture);
		{
			Feed feed(fifo, pid);
			EXPECT_TRUE(feed.Write(big.sin)); // the run is now writing
			kill(pid, SIGKILL);
			EXPECT_EQ(Wait(pid, capture).signal, SIGKILL);
		}
		EXPECT_EQ(LookAll(dir), before);

		Child whole{{"-q", map, out}};
		whole.links_no_descriptor = !by_descriptor;
		Outcome o = Run(whole);
		EXPECT_EQ(o.status, 0);
		EXPECT_EQ(o.out, banner + Report(map));
		EXPECT_EQ(ReadFile(out), converted);
		EXPECT_EQ(LookAll(dir).size(), before.size());
	}
}

// A new output takes its own name at the end, and no other name is ever
// left; a file that took that name while the run wrote is replaced, as an
// old output is. Both ways, whether the kernel links the new file by its
// descriptor or /proc does.
TEST_F(CommandLine, NewOutputTakesItsNameOrReplacesOneMadeMeanwhile)
{
	// Three quarters of it fed, the run has read more than its pipe
	// holds: its output is open, and the name was free then.
	BigMap big = Repeat(face + " +sky\n", face + " 0 4 0\r\n", 4u << 20);
	size_t fed = big.sin.size() / 4 * 3;
	std::string fifo = Fifo("in");
	for (bool by_descriptor : {true, false}) {
		if (!by_descriptor && !CanRefuseLinkingByDescriptor())
			continue; // no seccomp filter to be had here
		for (bool made_meanwhile : {false, true}) {
			SCOPED_TRACE(std::string(by_descriptor ? "by its descriptor" : "through /proc") +
				     (made_meanwhile ? ", a file made meanwhile" : ", the name free"));
			unlink(out.c_str());
			Child c{{"-q", fifo, out}};
			c.links_no_descriptor = !by_descriptor;
			std::string capture = Capture();
			pid_t pid = Launch(c, capture);
			{
				Feed feed(fifo, pid);
				EXPECT_TRUE(feed.Write(big.sin.substr(0, fed)));
				if (made_meanwhile)
					WriteFile(out, "someone else's map\n");
				EXPECT_TRUE(feed.Write(big.sin.substr(fed)));
			}
			Outcome o = Wait(pid, capture);
			EXPECT_EQ(o.status, 0);
			EXPECT_EQ(o.out, banner + "Corrected " + std::to_string(big.lines) + " lines.\n");
			auto after = LookAll(dir);
			EXPECT_EQ(after.size(), 2u); // the input and the output
			EXPECT_EQ(after["q2.map"].bytes, big.q2);
		}
	}
}

#if defined(__linux__) && defined(__x86_64__) && defined(SECCOMP_FILTER_FLAG_NEW_LISTENER) &&                          \
	defined(SECCOMP_USER_NOTIF_FLAG_CONTINUE) && defined(SYS_pidfd_getfd)
// Every close the process and what it starts make waits for `listener`,
// whose number is sent down `tell`, and the process goes on once `go`
// says so: SECCOMP_RET_USER_NOTIF, kept across exec.
bool HandCloses(int tell, int go)
{
	struct sock_filter code[] = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close, 0, 1),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	struct sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
		return false;
	long listener = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
	if (listener < 0)
		return false;
	int fd = static_cast<int>(listener);
	char ok = 0;
	return write(tell, &fd, sizeof fd) == sizeof fd && read(go, &ok, 1) == 1;
}

// A new output's close is tried before it is linked at its name, so that
// a close that fails there leaves no name. Should its last close fail
// after the link, the name stays: a run that replaced it in the meantime,
// and said so, keeps its map. The tool's closes of a regular file open
// for writing wait for the test, which makes one of them fail: the first
// while the file has no name yet, or the first once it has one, with
// another run finishing over that name just before.
TEST_F(CommandLine, AFailedCloseTakesAwayNoOtherRunsMap)
{
	BigMap other = Repeat(face + " +sky\n", face + " 0 4 0\r\n", 1000);
	WriteFile(dir + "/other.map", other.sin);
	for (bool named : {false, true}) {
		SCOPED_TRACE(named ? "the close after the link fails" : "the close before the link fails");
		unlink(out.c_str());
		int tell[2], go[2];
		ASSERT_EQ(pipe2(tell, O_CLOEXEC), 0);
		ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
		Child c{{"-q", map, out}};
		c.before_exec = [&] { return HandCloses(tell[1], go[0]); };
		std::string capture = Capture();
		pid_t pid = Launch(c, capture);
		close(tell[1]);
		close(go[0]);
		int theirs = -1;
		bool reported = read(tell[0], &theirs, sizeof theirs) == sizeof theirs;
		close(tell[0]);
		long pidfd = reported ? syscall(SYS_pidfd_open, pid, 0) : -1;
		long listener = pidfd >= 0 ? syscall(SYS_pidfd_getfd, static_cast<int>(pidfd), theirs, 0) : -1;
		if (listener < 0) {
			close(go[1]);
			Wait(pid, capture);
			GTEST_SKIP() << "no seccomp notifications to be had here";
		}
		ASSERT_EQ(write(go[1], "", 1), 1);
		close(go[1]);
		Outcome second{};
		bool failed_one = false;
		for (;;) {
			struct pollfd p = {static_cast<int>(listener), POLLIN, 0};
			if (poll(&p, 1, -1) < 0 || (p.revents & POLLIN) == 0)
				break; // the run has ended
			struct seccomp_notif req = {};
			if (ioctl(static_cast<int>(listener), SECCOMP_IOCTL_NOTIF_RECV, &req) != 0)
				continue;
			struct seccomp_notif_resp resp = {};
			resp.id = req.id;
			resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
			// The output: a regular file open for writing, with a
			// name or without one.
			std::string fd = std::to_string(static_cast<int>(req.data.args[0]));
			std::string proc = "/proc/" + std::to_string(req.pid);
			std::string fdinfo = proc;
			std::string link = proc;
			fdinfo.append("/fdinfo/").append(fd);
			link.append("/fd/").append(fd);
			std::istringstream info(ReadFile(fdinfo));
			std::string field;
			unsigned long flags = 0;
			while (info >> field && field != "flags:")
				;
			info >> std::oct >> flags;
			struct stat closing;
			bool output = field == "flags:" && (flags & O_ACCMODE) == O_WRONLY &&
				      stat(link.c_str(), &closing) == 0 && S_ISREG(closing.st_mode) &&
				      (closing.st_nlink > 0) == named;
			if (!failed_one && output) {
				if (named)
					second = Run({"-q", "other.map", "q2.map"});
				failed_one = true;
				resp.flags = 0;
				resp.error = -EIO;
			}
			(void)ioctl(static_cast<int>(listener), SECCOMP_IOCTL_NOTIF_SEND, &resp);
		}
		close(static_cast<int>(listener));
		close(static_cast<int>(pidfd));
		Outcome first = Wait(pid, capture);
		ASSERT_TRUE(failed_one) << "the output was never closed so";
		EXPECT_EQ(first.status, 255);
		EXPECT_EQ(first.out, banner + "Couldn't write output-file " + out + ".\nInput/output error\n");
		auto after = LookAll(dir);
		if (!named) {
			EXPECT_EQ(after.size(), 2u); // both inputs: no name is left
			continue;
		}
		EXPECT_EQ(second.status, 0);
		EXPECT_EQ(after.size(), 3u); // both inputs and the second run's map
		ASSERT_EQ(after.count("q2.map"), 1u) << "the second run's map is gone";
		EXPECT_EQ(after["q2.map"].bytes, other.q2);
	}
}
#endif

// What keeping the new file under a name answers, on the system itself:
// EEXIST for a name that is taken, so that the caller takes another, and
// the system's own reason for any failure, whether the kernel links the
// file by its descriptor or /proc does, and also where no /proc is
// mounted. Each case runs in a child of its own, which may take /proc
// away for itself.
TEST_F(CommandLine, KeepingTheNewFileTellsWhyItFailed)
{
	const std::string taken = "q2.map.taken";
	WriteFile(dir + "/" + taken, "someone else's file\n");
	const struct {
		const char *name;
		bool proc;          // /proc is there
		bool by_descriptor; // the kernel links a file by its descriptor
		std::string temp;
		int error;
	} cases[] = {
		{"a free name", true, true, "q2.map.free1", 0},
		{"a taken name", true, true, taken, EEXIST},
		{"a taken name, through /proc", true, false, taken, EEXIST},
		{"a free name, no /proc", false, true, "q2.map.free2", 0},
		{"a taken name, no /proc", false, true, taken, EEXIST},
	};
	// The child's answers besides an error code.
	constexpr int skipped = 200, unexpected = 201;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		if (!c.proc && (sanitized || !CanTakeProcAway()))
			continue;
		if (!c.by_descriptor && !CanRefuseLinkingByDescriptor())
			continue;
		pid_t pid = fork();
		if (pid == 0) {
			if (!c.proc && (unshare(CLONE_NEWNS) != 0 ||
					mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
					umount2("/proc", MNT_DETACH) != 0))
				_exit(skipped);
			// The filter is there only on x86-64 Linux, which
			// cppcheck does not take this build for.
			// cppcheck-suppress knownConditionTrueFalse
			if (!c.by_descriptor && !RefuseLinkingByDescriptor())
				_exit(skipped);
			namespace sys = mapmorph::sys;
			sys::Place place;
			sys::Handle h = sys::no_handle;
			bool vanishes = false;
			if (sys::LocateNew(out.c_str(), &place, &h) != 0 || h != sys::no_handle ||
			    sys::CreateTemp(place, "q2.map.unused", 0600, &h, &vanishes) != 0)
				_exit(unexpected);
			if (!vanishes)
				_exit(skipped); // a named file: nothing is left to keep
			_exit(sys::Persist(h, place, c.temp));
		}
		int status = 0;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		ASSERT_TRUE(WIFEXITED(status));
		if (WEXITSTATUS(status) == skipped)
			continue;
		EXPECT_EQ(WEXITSTATUS(status), c.error) << strerror(WEXITSTATUS(status));
		EXPECT_EQ(ReadFile(dir + "/" + taken), "someone else's file\n");
		if (c.error == 0) {
			EXPECT_TRUE(Exists(dir + "/" + c.temp));
		}
	}
}

// A run that fails while someone else puts a new file under the output's
// name removes nothing but its own file.
TEST_F(CommandLine, FailureSparesAFileMovedInMeanwhile)
{
	BigMap big = Repeat(face + " +sky\n", face + " 0 4 0\r\n", 1u << 20);
	WriteFile(out, "an earlier map\n");
	std::string fresh = dir + "/fresh.map";
	WriteFile(fresh, "the user's new map\n");
	State moved = Look(fresh);
	std::string fifo = Fifo("in");
	Child c{{"-q", fifo, out}};
	c.fsize = 2u << 20;
	std::string capture = Capture();
	pid_t pid = Launch(c, capture);
	{
		Feed feed(fifo, pid);
		EXPECT_TRUE(feed.Write(big.sin));
		ASSERT_EQ(rename(fresh.c_str(), out.c_str()), 0);
		while (feed.Write(big.sin)) // until the run fails and stops reading
			;
	}
	Outcome o = Wait(pid, capture);
	EXPECT_EQ(o.status, 255);
	EXPECT_EQ(o.out, banner + "Couldn't write output-file " + out + ".\nFile too large\n");
	auto after = LookAll(dir);
	EXPECT_EQ(after.size(), 2u); // the input and the moved file
	EXPECT_EQ(after["q2.map"], moved);
}

// Where no new file can be made beside the output, or none may be renamed
// over it, but the output itself may be written, it is written in place,
// as it always was, and emptied through its descriptor after a failure.
// Root may write anywhere, so as root the tool runs as nobody here.
TEST_F(CommandLine, WritesInPlaceInADirectoryItCannotWrite)
{
	std::string locked = dir + "/locked";
	std::string file = locked + "/q2.map";
	ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
	BigMap big = Repeat(face + " +sky\n", face + " 0 4 0\r\n", 1u << 20);
	WriteFile(map, big.sin);
	const bool root = geteuid() == 0;
	const struct {
		const char *name;
		mode_t folder; // the directory's mode
		mode_t mode;   // the old output's; 0: none
		rlim_t fsize;
		int status;
		std::string message;
		std::string left; // what the output holds afterwards
	} cases[] = {
		{"done", 0555, 0666, RLIM_INFINITY, 0, "Corrected " + std::to_string(big.lines) + " lines.\n", big.q2},
		{"the disk fills up", 0555, 0666, 4096, 255,
		 "Couldn't write output-file " + file + ".\nFile too large\n", ""},
		{"a file it may not write", 0555, 0444, RLIM_INFINITY, 255,
		 "Couldn't write output-file " + file + ".\nPermission denied\n", "an earlier map\n"},
		{"no file", 0555, 0, RLIM_INFINITY, 255,
		 "Couldn't write output-file " + file + ".\nPermission denied\n", ""},
		// Like /tmp: anyone may make a file there, but only root may
		// rename one over a file of root's.
		{"another user's file in a shared directory", 01777, 0666, RLIM_INFINITY, 0,
		 "Corrected " + std::to_string(big.lines) + " lines.\n", big.q2},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		if ((c.folder & S_ISVTX) != 0 && !root)
			continue; // every file here is the user's own
		ASSERT_EQ(chmod(locked.c_str(), 0755), 0);
		unlink(file.c_str());
		if (c.mode != 0) {
			WriteFile(file, "an earlier map\n");
			ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
		}
		ASSERT_EQ(chmod(locked.c_str(), c.folder), 0);
		State old = Look(file);
		Child child{{"-q", map, file}};
		child.fsize = c.fsize;
		child.unprivileged = true;
		Outcome o = Run(child);
		EXPECT_EQ(o.status, c.status);
		EXPECT_EQ(o.out, banner + c.message);
		auto after = LookAll(locked);
		if (c.mode == 0) {
			EXPECT_TRUE(after.empty());
			continue;
		}
		EXPECT_EQ(after.size(), 1u);
		State now = after["q2.map"];
		EXPECT_EQ(now.inode, old.inode);
		EXPECT_EQ(now.mode, old.mode);
		EXPECT_TRUE(now.bytes == c.left);
	}

	// Stopped by a signal, the file written in place is emptied too.
	ASSERT_EQ(chmod(locked.c_str(), 0755), 0);
	WriteFile(file, "an earlier map\n");
	ASSERT_EQ(chmod(file.c_str(), 0666), 0);
	ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
	State old = Look(file);
	std::string fifo = Fifo("in");
	Child child{{"-q", fifo, file}};
	child.unprivileged = true;
	std::string capture = Capture();
	pid_t pid = Launch(child, capture);
	Feed feed(fifo, pid);
	EXPECT_TRUE(feed.Write(big.sin));
	kill(pid, SIGTERM);
	EXPECT_EQ(Wait(pid, capture).signal, SIGTERM);
	State now = Look(file);
	EXPECT_EQ(now.inode, old.inode);
	EXPECT_EQ(now.bytes, "");
}

// Two runs to one output at the same time: each finishes its own file,
// and the output is one of the two complete maps.
TEST_F(CommandLine, ConcurrentRunsLeaveOneWholeMap)
{
	BigMap a = Repeat(face + " +sky\n", face + " 0 4 0\r\n", 2u << 20);
	BigMap b = Repeat(face + " +water\n", face + " 32 0 0\r\n", 2u << 20);
	WriteFile(out, "an earlier map\n");
	std::string fifo_a = Fifo("a"), fifo_b = Fifo("b");
	std::string capture_a = Capture(), capture_b = Capture();
	pid_t pid_a = Launch(Child{{"-q", fifo_a, out}}, capture_a);
	pid_t pid_b = Launch(Child{{"-q", fifo_b, out}}, capture_b);
	{
		Feed feed_a(fifo_a, pid_a), feed_b(fifo_b, pid_b);
		// Both are writing before either ends.
		constexpr size_t piece = 256u << 10;
		for (size_t at = 0; at < a.sin.size() || at < b.sin.size(); at += piece) {
			if (at < a.sin.size()) {
				EXPECT_TRUE(feed_a.Write(a.sin.substr(at, piece)));
			}
			if (at < b.sin.size()) {
				EXPECT_TRUE(feed_b.Write(b.sin.substr(at, piece)));
			}
		}
	}
	EXPECT_EQ(Wait(pid_a, capture_a).status, 0);
	EXPECT_EQ(Wait(pid_b, capture_b).status, 0);
	auto after = LookAll(dir);
	EXPECT_EQ(after.size(), 2u); // the input and the output
	std::string result = after["q2.map"].bytes;
	EXPECT_TRUE(result == a.q2 || result == b.q2) << result.size() << " bytes";
}

// Runs a shell command, its words joined by blanks; true when it exits
// with 0.
bool Shell(std::initializer_list<std::string_view> words)
{
	std::string command;
	for (std::string_view word : words) {
		command += word;
		command += ' ';
	}
	return system(command.c_str()) == 0;
}

// A file system mounted for a test. However the test ends, it is
// unmounted and its loop device detached, so that no test leaves a mount
// behind: an umount that finds it busy is tried again for a while, and at
// last done lazily, which ends once nothing uses it.
class Mount {
public:
	Mount() = default;
	~Mount() { (void)Unmount(); }
	Mount(const Mount &) = delete;
	Mount &operator=(const Mount &) = delete;
	// Mounts `source` at `at` with mount's own words for it (-o ...,
	// -t ...); true when it could.
	bool Make(const std::string &source, const std::string &at, const std::string &how)
	{
		at_ = at;
		source_ = source;
		mounted_ = Shell({"mount", how, source, at, ">/dev/null 2>&1"});
		return mounted_;
	}
	// Unmounts it; true when the first umount succeeded.
	bool Unmount()
	{
		if (!mounted_)
			return true;
		mounted_ = false;
		bool first = Shell({"umount", at_, "2>/dev/null"});
		bool done = first;
		for (int tries = 0; !done && tries < 50; tries++) {
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
			done = Shell({"umount", at_, "2>/dev/null"});
		}
		if (!done)
			(void)Shell({"umount -l", at_, "2>/dev/null"});
		// A loop device that mount set up clears itself as the file
		// system goes; one left over from a failure does not.
		struct stat st;
		if (stat(source_.c_str(), &st) == 0 && S_ISREG(st.st_mode))
			(void)Shell({"losetup -j", source_, "| cut -d: -f1 | xargs -r -n1 losetup -d 2>/dev/null"});
		return first;
	}

private:
	std::string source_, at_;
	bool mounted_ = false;
};

// A power cut just after a run that replaced a map leaves the old map or
// the whole new one, on every file system a map is likely to sit on; one
// just after a run that made a new output leaves a start of the map, or
// none of it, but never a file of the map's size that holds NUL bytes. The
// cut is what a copy of the disk's image holds once the file system's
// journal has committed the rename: another program's fsync commits it on
// ext4 and XFS at once, btrfs commits within a second of its own. The data
// of the new map is on that copy only where the tool, or the file system,
// wrote it before the rename (ext4 does not for room reserved up front).
TEST_F(CommandLine, PowerCutLeavesOneMapOrTheOther)
{
	if (geteuid() != 0 || !Shell({"test -e /dev/loop-control"}))
		GTEST_SKIP() << "loop devices need root";
	const BigMap large = Repeat(face + " +sky\n", face + " 0 4 0\r\n", 9u << 20);
	const std::string old_map(1000000, 'o');
	const struct {
		const char *fs;
		const char *mount;  // options, besides loop
		const char *copied; // options for mounting the copy
		unsigned wait;      // seconds for the journal to commit after the fsync
	} systems[] = {
		{"ext4", "commit=1", "", 0},
		{"xfs", "", ",nouuid", 0},
		{"btrfs", "commit=1", "", 3},
	};
	const std::string image = io + "/disk.img", cut = io + "/cut.img", live = io + "/live", after = io + "/after";
	ASSERT_EQ(mkdir(live.c_str(), 0755), 0);
	ASSERT_EQ(mkdir(after.c_str(), 0755), 0);
	std::vector<std::string> missing;
	for (const auto &fs : systems) {
		const std::string mkfs = std::string("mkfs.") + fs.fs;
		if (!Shell({"command -v", mkfs, ">/dev/null"})) {
			missing.push_back(fs.fs);
			continue;
		}
		for (const auto *m : {&large, static_cast<const BigMap *>(nullptr)})
			for (const bool replaces : {true, false}) {
				SCOPED_TRACE(std::string(fs.fs) + (m != nullptr ? ", 9 MiB" : ", the test map") +
					     (replaces ? ", over an old map" : ", a new output"));
				const std::string sin = m != nullptr ? io + "/large.map" : map;
				const std::string q2 = m != nullptr ? m->q2 : converted;
				if (m != nullptr)
					WriteFile(sin, m->sin);
				unlink(image.c_str());
				ASSERT_TRUE(
					Shell({"truncate -s 512M", image, "&&", mkfs, "-q", image, ">/dev/null 2>&1"}));
				const std::string options =
					*fs.mount != '\0' ? std::string("loop,") + fs.mount : "loop";
				ASSERT_TRUE(Shell({"mount -o", options, image, live}));
				if (replaces)
					WriteFile(live + "/q2.map", old_map);
				ASSERT_TRUE(Shell({"sync"}));
				Outcome o = Run({"-q", sin, live + "/q2.map"});
				EXPECT_EQ(o.status, 0);
				const std::string other = "of=" + live + "/other";
				EXPECT_TRUE(
					Shell({"dd if=/dev/zero", other, "bs=4096 count=1 conv=fsync status=none"}));
				sleep(fs.wait);
				EXPECT_TRUE(Shell({"cp --sparse=always", image, cut}));
				EXPECT_TRUE(Shell({"umount", live}));
				if (std::string(fs.fs) == "btrfs")
					(void)Shell({"btrfs device scan --forget >/dev/null 2>&1"});
				const std::string copied = std::string("loop") + fs.copied;
				ASSERT_TRUE(Shell({"mount -o", copied, cut, after}));
				std::string left = ReadFile(after + "/q2.map");
				// A new output may be missing, empty or cut short, but
				// holds nothing the map does not.
				bool start_of_map = left.size() <= q2.size() && q2.compare(0, left.size(), left) == 0;
				EXPECT_TRUE(replaces ? left == old_map || left == q2 : start_of_map)
					<< left.size() << " bytes, " << std::count(left.begin(), left.end(), '\0')
					<< " of them NUL";
				EXPECT_TRUE(Shell({"umount", after}));
				if (std::string(fs.fs) == "btrfs")
					(void)Shell({"btrfs device scan --forget >/dev/null 2>&1"});
				unlink(cut.c_str());
			}
	}
	unlink(image.c_str());
	if (!missing.empty())
		GTEST_SKIP() << "no mkfs for " << testing::PrintToString(missing);
}

// A map that goes to standard output, by "-" or by another name of it, is
// written through it as it is, appending when it was opened to append,
// and every message goes to standard error. "-" as the input, and a file
// named "-", are cases of the table.
TEST_F(CommandLine, StandardInputAndOutput)
{
	std::string log = dir + "/log.txt";
	for (const std::string name : {"-", "/dev/stdout"}) {
		SCOPED_TRACE(name + " as the output");
		WriteFile(log, "log\n");
		Child child{{"-q", map, name}};
		child.out = open(log.c_str(), O_WRONLY | O_APPEND);
		Outcome o = Run(child);
		close(child.out);
		EXPECT_EQ(o.status, 0);
		EXPECT_EQ(o.out, "");
		EXPECT_EQ(o.err, banner + Report(map));
		EXPECT_EQ(ReadFile(log), "log\n" + converted);
	}
}

// True once the pipe that `w` writes has no room: a writer that opened it
// without blocking is then told to wait (EAGAIN).
bool PipeIsFull(int w)
{
	struct pollfd p = {w, POLLOUT, 0};
	return poll(&p, 1, 0) == 0;
}

// Standard output opened without blocking (O_NONBLOCK), as some parents
// leave it, and read slowly: the run waits for room, as it does on any
// pipe, and it all comes out. The map sent there is whole, with the
// messages on standard error; messages sent there wait too, behind what
// the pipe held already. Nothing is read until the pipe is full and has
// stayed full a while, so that the run has had to wait.
TEST_F(CommandLine, StandardOutputThatDoesNotBlock)
{
	const BigMap big = Repeat(face + " +sky\n", face + " 0 4 0\r\n", 4u << 20);
	WriteFile(map, big.sin);
	const std::string said = banner + "Corrected " + std::to_string(big.lines) + " lines.\n";
	const struct {
		const char *name;
		std::string output;
		bool filled;          // the pipe is full before the run starts
		std::string got, err; // what the pipe and standard error get, after what it held
		std::string holds;    // the output afterwards
	} cases[] = {
		{"the map", "-", false, big.q2, said, ""},
		{"the messages", out, true, said, "", big.q2},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		unlink(out.c_str());
		int ends[2];
		ASSERT_EQ(pipe(ends), 0);
		ASSERT_EQ(fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK), 0);
		std::string held;
		for (const std::string piece(4096, '#'); c.filled && write(ends[1], piece.data(), piece.size()) > 0;)
			held += piece;
		Child child{{"-q", map, c.output}};
		child.out = ends[1];
		std::string capture = Capture();
		pid_t pid = Launch(child, capture);
		for (int waited = 0; waited < 2000 && !PipeIsFull(ends[1]); waited++)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		EXPECT_TRUE(PipeIsFull(ends[1]));
		close(ends[1]);
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
		std::string got;
		char buf[65536];
		for (ssize_t n; (n = read(ends[0], buf, sizeof buf)) > 0;) {
			got.append(buf, static_cast<size_t>(n));
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		close(ends[0]);
		Outcome o = Wait(pid, capture);
		EXPECT_EQ(o.status, 0);
		EXPECT_TRUE(got == held + c.got) << got.size() << " bytes, " << (held + c.got).size() << " expected";
		EXPECT_EQ(o.err, c.err);
		EXPECT_TRUE(ReadFile(out) == c.holds);
	}
}

// A signal that comes once the map is in place, while the report waits
// for room on a full standard output, ends the run at once, by that
// signal, and the map stays: there is nothing left to undo. The pipe has
// room for the banner and no more.
TEST_F(CommandLine, SignalAfterTheCommitEndsTheRunAtOnce)
{
	int ends[2];
	ASSERT_EQ(pipe(ends), 0);
	ASSERT_EQ(fcntl(ends[1], F_SETPIPE_SZ, 65536), 65536);
	ASSERT_EQ(fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK), 0);
	const std::string held(65536 - banner.size(), '#');
	ASSERT_EQ(write(ends[1], held.data(), held.size()), static_cast<ssize_t>(held.size()));
	Child child{{"-q", map, out}};
	child.out = ends[1];
	const std::string capture = Capture();
	const pid_t pid = Launch(child, capture);
	close(ends[1]);
	for (int waited = 0; waited < 2000 && ReadFile(out) != converted; waited++)
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	ASSERT_EQ(ReadFile(out), converted) << "the map was not put in place";
	kill(pid, SIGTERM);
	for (int waited = 0; waited < 500 && Alive(pid); waited++)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	EXPECT_FALSE(Alive(pid)) << "the run waits for standard output";
	std::string got;
	char buf[65536];
	for (ssize_t n; (n = read(ends[0], buf, sizeof buf)) > 0;)
		got.append(buf, static_cast<size_t>(n));
	close(ends[0]);
	Outcome o = Wait(pid, capture);
	EXPECT_EQ(o.signal, SIGTERM);
	EXPECT_TRUE(got == held + banner) << got.size() - held.size() << " bytes after what the pipe held";
	EXPECT_EQ(ReadFile(out), converted);
	EXPECT_EQ(LookAll(dir).size(), 2u); // the input and the output
}

// Standard input as the shell leaves it: a file that was read from
// already is the map from there on, on both paths, and a closed one is no
// map at all, so that the old output stays. Whatever the path, the run
// leaves standard input at the end of what it converted, for whatever
// reads it next.
TEST_F(CommandLine, StandardInputAsTheShellLeavesIt)
{
	const std::string skipped = std::string(99, '#') + "\n"; // what dd reads first
	const BigMap small = Repeat(face + " +sky\n", face + " 0 4 0\r\n", 64u << 10);
	const BigMap large = Repeat(face + " +sky\n", face + " 0 4 0\r\n", 5u << 20);
	const std::string tool = MAPMORPH_BIN " -q - " + out + " >/dev/null 2>&1";
	const std::string rest = "wc -c > " + io + "/rest";
	const struct {
		const char *name;
		std::string input;
		std::string command; // run by the shell, in the test's directory
		int status;
		std::string holds; // the output afterwards
		std::string left;  // the bytes of standard input left for the next reader
	} cases[] = {
		{"a small file read from already", skipped + small.sin,
		 "{ dd bs=100 count=1 of=/dev/null status=none; " + tool + "; " + rest + "; } < " + map, 0, small.q2,
		 "0\n"},
		{"a large file read from already", skipped + large.sin,
		 "{ dd bs=100 count=1 of=/dev/null status=none; " + tool + "; " + rest + "; } < " + map, 0, large.q2,
		 "0\n"},
		{"a large file", large.sin, "{ " + tool + "; " + rest + "; } < " + map, 0, large.q2, "0\n"},
		{"a closed standard input", small.sin, tool + " <&-", 255, "an earlier map\n", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		WriteFile(map, c.input);
		WriteFile(out, "an earlier map\n");
		unlink((io + "/rest").c_str());
		int status = system(c.command.c_str());
		ASSERT_TRUE(WIFEXITED(status));
		EXPECT_EQ(WEXITSTATUS(status), c.status);
		EXPECT_TRUE(ReadFile(out) == c.holds);
		EXPECT_EQ(ReadFile(io + "/rest"), c.left);
	}
}

// Messages that cannot be written are a failure too, said on standard
// error. The map is in place by then.
TEST_F(CommandLine, MessagesThatCannotBeWritten)
{
	int ends[2];
	ASSERT_EQ(pipe(ends), 0);
	close(ends[0]);
	int full = open("/dev/full", O_WRONLY);
	const struct {
		const char *name;
		int out;
		std::string reason;
	} cases[] = {
		{"a full device", full, "No space left on device"},
		{"a pipe nobody reads", ends[1], "Broken pipe"},
		{"closed", Child::closed, "Bad file descriptor"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		unlink(out.c_str());
		Child child{{"-q", map, out}};
		child.out = c.out;
		Outcome o = Run(child);
		EXPECT_EQ(o.status, 255);
		EXPECT_EQ(o.err, "Couldn't write the messages to standard output.\n" + c.reason + "\n");
		EXPECT_EQ(ReadFile(out), converted);
	}
	close(full);
	close(ends[1]);
}

// What is not a regular file is written as it is and stays what it is. A
// folder as the output is a case of the table.
TEST_F(CommandLine, OutputsThatAreNotFiles)
{
	Outcome full = Run({"-q", map, "/dev/full"});
	EXPECT_EQ(full.status, 255);
	EXPECT_EQ(full.out, banner + "Couldn't write output-file /dev/full.\nNo space left on device\n");
	struct stat st;
	EXPECT_TRUE(stat("/dev/full", &st) == 0 && S_ISCHR(st.st_mode));

	// A FIFO gets the map through it.
	std::string fifo = dir + "/fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
	std::string capture = Capture();
	pid_t pid = Launch(Child{{"-q", map, fifo}}, capture);
	int fd = OpenFifo(fifo, O_RDONLY, pid);
	std::string got;
	char buf[4096];
	for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
		got.append(buf, static_cast<size_t>(n));
	close(fd);
	EXPECT_EQ(Wait(pid, capture).status, 0);
	EXPECT_EQ(got, converted);
	EXPECT_TRUE(lstat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
}

// Where the system cannot tell a file's name through /proc, or the name is
// longer than a path may be, the output is still replaced, not written in
// place: the name given is used where it leads back to the file itself.
// The shell goes down where no path of that length could take it.
TEST_F(CommandLine, ReplacesWhereTheSystemShowsNoName)
{
	const std::string part(200, 'd');
	const std::string step = " && mkdir " + part + " && cd " + part;
	std::string down = "cd " + dir;
	for (int i = 0; i < 25; i++)
		down += step;
	// Prints the inode before and after, then whether the map is right.
	const std::string check = "echo 'an earlier map' > q2.map && ls -i q2.map && " MAPMORPH_BIN " -q " + map +
				  " q2.map >/dev/null && ls -i q2.map && cmp -s q2.map " MAPMORPH_DATA "/region.q2.map";
	const struct {
		const char *name;
		std::string command;
		bool needs_root;
	} cases[] = {
		{"a path longer than PATH_MAX", down + " && " + check, false},
		{"no /proc", "cd " + dir + " && unshare -m sh -c \"umount -l /proc && " + check + "\"", true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		if (c.needs_root && (sanitized || !CanTakeProcAway()))
			continue;
		std::string inodes = io + "/inodes";
		WriteFile(io + "/script", c.command + "\n");
		// bash: dash will not cd where the path grows past PATH_MAX.
		int status = system(("bash " + io + "/script > " + inodes).c_str());
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
		std::istringstream lines(ReadFile(inodes));
		std::string before, after, name;
		lines >> before >> name >> after;
		EXPECT_FALSE(before.empty());
		EXPECT_NE(before, after); // a new file, not the old one written
	}
}

// A file mounted over the output's name can be written but not renamed
// over: it is written in place, and the mount stays.
TEST_F(CommandLine, WritesInPlaceOverAMount)
{
	std::string source = dir + "/source.map";
	WriteFile(source, "an earlier map\n");
	WriteFile(out, "");
	if (geteuid() != 0 || system(("mount --bind " + source + " " + out + " 2>/dev/null").c_str()) != 0)
		GTEST_SKIP() << "no bind mount can be made here";
	Outcome o = Run({"-q", map, out});
	EXPECT_EQ(o.status, 0);
	EXPECT_EQ(o.out, banner + Report(map));
	EXPECT_EQ(ReadFile(source), converted);
	EXPECT_EQ(system(("umount " + out).c_str()), 0);
}

// An overlay whose upper layer lies on another file system than the
// lower, as in a container: its files show the upper layer's device, not
// the overlay's, yet a rename over them works. The output is replaced
// there, not written in place: its other name keeps the old map, and a
// run stopped while it writes leaves the old map as it was.
TEST_F(CommandLine, ReplacesOnAnOverlayOverTwoFileSystems)
{
	const std::string layers = dir + "/layers", merged = dir + "/merged";
	ASSERT_EQ(mkdir(layers.c_str(), 0755), 0);
	ASSERT_EQ(mkdir(merged.c_str(), 0755), 0);
	ASSERT_EQ(mkdir((dir + "/lower").c_str(), 0755), 0);
	if (geteuid() != 0 || system(("mount -t tmpfs tmpfs " + layers + " 2>/dev/null").c_str()) != 0)
		GTEST_SKIP() << "no file system can be mounted here";
	bool overlay = system(("mkdir " + layers + "/upper " + layers +
			       "/work && mount -t overlay overlay -o lowerdir=" + dir + "/lower,upperdir=" + layers +
			       "/upper,workdir=" + layers + "/work " + merged + " 2>/dev/null")
				      .c_str()) == 0;
	if (overlay) {
		const std::string q2 = merged + "/q2.map", other = merged + "/other.map";
		WriteFile(q2, "an earlier map\n");
		ASSERT_EQ(link(q2.c_str(), other.c_str()), 0);
		struct stat file, folder;
		ASSERT_EQ(stat(q2.c_str(), &file), 0);
		ASSERT_EQ(stat(merged.c_str(), &folder), 0);
		EXPECT_NE(file.st_dev, folder.st_dev); // what made the overlay look like a mount
		Outcome o = Run({"-q", map, q2});
		EXPECT_EQ(o.status, 0);
		EXPECT_EQ(ReadFile(q2), converted);
		EXPECT_EQ(ReadFile(other), "an earlier map\n");

		BigMap big = Repeat(face + " +sky\n", face + " 0 4 0\r\n", 1u << 20);
		std::string fifo = Fifo("in");
		auto before = LookAll(merged);
		std::string capture = Capture();
		pid_t pid = Launch(Child{{"-q", fifo, q2}}, capture);
		Feed feed(fifo, pid);
		EXPECT_TRUE(feed.Write(big.sin));
		kill(pid, SIGTERM);
		EXPECT_EQ(Wait(pid, capture).signal, SIGTERM);
		EXPECT_EQ(LookAll(merged), before);
		EXPECT_EQ(system(("umount " + merged).c_str()), 0);
	}
	EXPECT_EQ(system(("umount " + layers).c_str()), 0);
	if (!overlay)
		GTEST_SKIP() << "no overlay can be mounted here";
}

// A file of an overlay's upper layer, by its path in the overlay and by
// its path in the layer, is one file with one inode number on two
// devices: refused either way round, as root and, in a folder it cannot
// write, as nobody, where the map would be written in place over the SiN
// map. Two files that only share an inode number, on two file systems of
// their own, are two files: the map is converted.
TEST_F(CommandLine, RefusesTheInputThroughAnOverlay)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "mounting an overlay needs root";
	const std::string lower = dir + "/lower", upper = dir + "/upper", work = dir + "/work",
			  merged = dir + "/merged";
	for (const std::string &d : {lower, upper, work, merged})
		ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
	const std::string sin = ReadFile(MAPMORPH_DATA "/region.map");
	{
		Mount overlay;
		if (!overlay.Make("overlay", merged,
				  "-t overlay -o lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work))
			GTEST_SKIP() << "no overlay can be mounted here";
		const std::string in_layer = upper + "/sin.map", in_overlay = merged + "/sin.map";
		const struct {
			const char *name;
			std::string input, output;
			bool unprivileged;
		} cases[] = {
			{"the overlay's path to the layer's", in_overlay, in_layer, false},
			{"the layer's path to the overlay's", in_layer, in_overlay, false},
			{"as nobody, written in place", in_overlay, in_layer, true},
		};
		for (const auto &c : cases) {
			SCOPED_TRACE(c.name);
			ASSERT_EQ(chmod(upper.c_str(), 0755), 0);
			WriteFile(in_layer, sin);
			ASSERT_EQ(chmod(in_layer.c_str(), 0666), 0);
			if (c.unprivileged) {
				ASSERT_EQ(chmod(upper.c_str(), 0555), 0);
			}
			struct stat a, b;
			ASSERT_EQ(stat(c.input.c_str(), &a), 0);
			ASSERT_EQ(stat(c.output.c_str(), &b), 0);
			EXPECT_NE(a.st_dev, b.st_dev); // what made them look like two files
			Child child{{"-q", c.input, c.output}};
			child.unprivileged = c.unprivileged;
			Outcome o = Run(child);
			EXPECT_EQ(o.status, 255);
			EXPECT_EQ(o.out, banner + "Output-file " + c.output + " is the input-file.\n");
			EXPECT_EQ(ReadFile(in_layer), sin);
		}
		ASSERT_EQ(chmod(upper.c_str(), 0755), 0);
	}

	if (!Shell({"test -e /dev/loop-control"}))
		GTEST_SKIP() << "no loop devices here";
	const std::string one = dir + "/one", two = dir + "/two", seed = io + "/seed";
	for (const std::string &d : {one, two, seed})
		ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
	WriteFile(seed + "/sin.map", sin);
	Mount first, second;
	for (const auto &[image, at, mount] :
	     {std::tuple{io + "/one.img", one, &first}, {io + "/two.img", two, &second}}) {
		ASSERT_TRUE(Shell({"truncate -s 16M", image, "&& mkfs.ext4 -q -d", seed, image, ">/dev/null 2>&1"}));
		ASSERT_TRUE(mount->Make(image, at, "-o loop"));
	}
	struct stat a, b;
	ASSERT_EQ(stat((one + "/sin.map").c_str(), &a), 0);
	ASSERT_EQ(stat((two + "/sin.map").c_str(), &b), 0);
	ASSERT_EQ(a.st_ino, b.st_ino) << "the two images gave their files different inode numbers";
	// The other file is a SiN map too, to be replaced all the same.
	Outcome o = Run({"-q", "--force", one + "/sin.map", two + "/sin.map"});
	EXPECT_EQ(o.status, 0);
	EXPECT_EQ(o.out, banner + Report(one + "/sin.map"));
	EXPECT_EQ(ReadFile(two + "/sin.map"), converted);
	EXPECT_EQ(ReadFile(one + "/sin.map"), sin);
}

// An output named through an open descriptor is written to that file
// itself, as standard output is, whatever the file is: a pipe, or a file
// that has no name any more. Nothing is made under the text the system
// shows for it ("pipe:[12]", "gone (deleted)").
TEST_F(CommandLine, OutputsNamedThroughDescriptors)
{
	const std::string got = io + "/got";
	const std::string tool = MAPMORPH_BIN " -q " + map;
	const struct {
		const char *name;
		std::string command; // run by bash in the test's directory
		std::string said;    // on its standard output
	} cases[] = {
		{"a pipe by process substitution", tool + " >(cat > " + got + ") > " + io + "/said; wait $!",
		 banner + Report(map)},
		{"/dev/stderr on a pipe", "{ " + tool + " /dev/stderr 2>&1 >" + io + "/said; } | cat > " + got,
		 banner + Report(map)},
		{"/proc/self/fd/3 on a pipe", tool + " /proc/self/fd/3 3>&1 >" + io + "/said | cat > " + got,
		 banner + Report(map)},
		{"a file removed since it was opened",
		 "exec 3>gone; rm gone; " + tool + " /dev/fd/3 > " + io + "/said && cat /dev/fd/3 > " + got,
		 banner + Report(map)},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		unlink(got.c_str());
		auto before = LookAll(dir);
		std::string command = "cd " + dir + " && bash -c '" + c.command + "'";
		int status = system(command.c_str());
		ASSERT_TRUE(WIFEXITED(status));
		EXPECT_EQ(WEXITSTATUS(status), 0);
		EXPECT_EQ(ReadFile(io + "/said"), c.said);
		EXPECT_EQ(ReadFile(got), converted);
		EXPECT_EQ(LookAll(dir), before);
	}
}

// An input that changes while it is read is a read failure, on every path:
// what was read of it may be neither version. It may shrink, or be cut
// short and grown back to its old size with its time of change set back,
// as touch -d, cp -p and rsync leave a file: the time of its last status
// change tells then, which no program can set back. The output is a FIFO,
// so that the run waits on it while the input changes; the check comes
// after the last read, which comes after the last write.
TEST_F(CommandLine, InputThatChangesWhileRead)
{
	const BigMap small = Repeat(face + " +sky\n", face + " 0 4 0\r\n", 2u << 20);
	const BigMap large = Repeat(face + " +sky\n", face + " 0 4 0\r\n", 6u << 20);
	constexpr off_t grown_back = -1;
	const struct {
		const char *name;
		const BigMap &map;
		off_t cut_to; // or grown_back
	} cases[] = {
		{"read in one thread", small, 1500000},
		{"mapped, whole pages gone", large, 1u << 20},
		{"mapped, cut inside the last page", large, static_cast<off_t>(large.sin.size() - 51)},
		{"read in one thread, grown back, its time set back", small, grown_back},
		{"mapped, grown back, its time set back", large, grown_back},
	};
	std::string fifo = Fifo("out");
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		WriteFile(map, c.map.sin);
		struct stat st;
		ASSERT_EQ(stat(map.c_str(), &st), 0);
		std::string capture = Capture();
		pid_t pid = Launch(Child{{"-q", map, fifo}}, capture);
		int fd = OpenFifo(fifo, O_RDONLY, pid);
		ASSERT_GE(fd, 0);
		char buf[65536];
		EXPECT_GT(read(fd, buf, sizeof buf), 0);
		if (c.cut_to != grown_back) {
			ASSERT_EQ(truncate(map.c_str(), c.cut_to), 0);
		} else {
			ASSERT_EQ(truncate(map.c_str(), 1000), 0);
			ASSERT_EQ(truncate(map.c_str(), st.st_size), 0);
			const struct timespec times[2] = {st.st_atim, st.st_mtim};
			ASSERT_EQ(utimensat(AT_FDCWD, map.c_str(), times, 0), 0);
		}
		while (read(fd, buf, sizeof buf) > 0)
			;
		close(fd);
		Outcome o = Wait(pid, capture);
		EXPECT_EQ(o.status, 255);
		EXPECT_EQ(o.out,
			  banner + "Couldn't read input-file " + map + ".\nThe file changed while it was read\n");
	}
}

// A map of about `size` bytes whose lines all differ, so that the blocks
// of a compressed image differ too.
BigMap Numbered(size_t size)
{
	BigMap m;
	for (; m.sin.size() < size; m.lines++) {
		std::string points = "( " + std::to_string(m.lines) + " 0 0 ) ( 1 0 0 ) ( 0 1 0 ) t 0 0 0 1 1";
		m.sin += points + " +sky\n";
		m.q2 += points + " 0 4 0\r\n";
	}
	return m;
}

// A map the disk cannot give whole is a read failure, read or mapped: a
// compressed squashfs image with bytes overwritten in the middle of its
// data gives Input/output error for the pages they held, though the file
// keeps its size. The old output stays. With -t, the map after it, mapped
// too, is converted as if nothing had happened before it.
TEST_F(CommandLine, InputTheDiskCannotGive)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "mounting a loop image needs root";
	if (system("command -v mksquashfs >/dev/null 2>&1") != 0)
		GTEST_SKIP() << "mksquashfs is not installed (squashfs-tools)";
	const struct {
		const char *name;
		size_t size;
		bool target; // with -t, and a good map after it
	} cases[] = {
		{"mapped", 3u << 20, false},
		{"read in one thread", 1u << 20, false},
		{"mapped, with -t", 3u << 20, true},
	};
	const std::string source = io + "/source";
	const std::string image = io + "/map.sqfs";
	const std::string mount = dir + "/mnt";
	const std::string q2 = dir + "/q2";
	const std::string good = dir + "/good.map";
	ASSERT_EQ(mkdir(source.c_str(), 0755), 0);
	ASSERT_EQ(mkdir(mount.c_str(), 0755), 0);
	ASSERT_EQ(mkdir(q2.c_str(), 0755), 0);
	const std::string input = mount + "/sin.map";
	const std::string make = "mksquashfs " + source + " " + image + " -noappend -quiet -no-progress >/dev/null";
	const std::string read_it = "cat " + input + " >/dev/null 2>&1";
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const BigMap m = Numbered(c.size);
		WriteFile(source + "/sin.map", m.sin);
		ASSERT_EQ(system(make.c_str()), 0);
		int fd = open(image.c_str(), O_RDWR);
		ASSERT_GE(fd, 0);
		struct stat st;
		ASSERT_EQ(fstat(fd, &st), 0);
		const std::string junk(64, '\xff');
		EXPECT_EQ(pwrite(fd, junk.data(), junk.size(), st.st_size / 2), 64);
		close(fd);
		Mount mounted;
		if (!mounted.Make(image, mount, "-o loop,ro"))
			GTEST_SKIP() << "no loop image can be mounted here";
		ASSERT_NE(system(read_it.c_str()), 0) << "the image reads whole";
		const std::string output = c.target ? q2 + "/sin.map" : out;
		WriteFile(output, "an earlier map\n");
		WriteFile(good, m.sin);
		unlink((q2 + "/good.map").c_str());
		auto before = LookAll(dir);
		auto before_q2 = LookAll(q2);
		Outcome o = Run(c.target ? Child({"-q", "-t", q2, input, good}) : Child({"-q", input, out}));
		// With -t every line about a map begins with its path.
		const std::string prefix = c.target ? input + ": " : "";
		std::string said = prefix;
		said += "Couldn't read input-file " + input + ".\n";
		said += prefix;
		said += "Input/output error\n";
		if (c.target)
			said += good + ": Corrected " + std::to_string(m.lines) + " lines.\n";
		EXPECT_EQ(o.status, 255);
		EXPECT_EQ(o.out, banner + said);
		EXPECT_EQ(o.err, "");
		EXPECT_EQ(ReadFile(output), "an earlier map\n");
		if (c.target) {
			EXPECT_TRUE(ReadFile(q2 + "/good.map") == m.q2);
			unlink((q2 + "/good.map").c_str());
		}
		EXPECT_EQ(LookAll(dir), before);
		EXPECT_EQ(LookAll(q2), before_q2);
	}
}

// Once the run has ended, it holds nothing on the input's file system: a
// script that converts a map from a stick and unmounts the stick at once
// works, for a map large enough to be mapped by several threads.
TEST_F(CommandLine, InputFileSystemIsFreeOnceTheRunEnds)
{
	if (geteuid() != 0 || !Shell({"test -e /dev/loop-control"}))
		GTEST_SKIP() << "mounting a loop image needs root and loop devices";
	const BigMap m = Numbered(3u << 20);
	const std::string source = io + "/source", image = io + "/disk.img", mount = dir + "/mnt";
	ASSERT_EQ(mkdir(source.c_str(), 0755), 0);
	ASSERT_EQ(mkdir(mount.c_str(), 0755), 0);
	WriteFile(source + "/sin.map", m.sin);
	const struct {
		const char *fs;
		std::string make; // makes `image` hold sin.map
		const char *how;  // mount's options
	} systems[] = {
		{"ext4",
		 "truncate -s 64M " + image + " && mkfs.ext4 -q -d " + source + " " + image + " >/dev/null 2>&1",
		 "-o loop"},
		{"squashfs", "mksquashfs " + source + " " + image + " -noappend -quiet -no-progress >/dev/null 2>&1",
		 "-o loop,ro"},
	};
	std::vector<std::string> missing;
	for (const auto &fs : systems) {
		SCOPED_TRACE(fs.fs);
		unlink(image.c_str());
		if (!Shell({fs.make})) {
			missing.push_back(fs.fs);
			continue;
		}
		for (int run = 0; run < 10; run++) {
			SCOPED_TRACE("run " + std::to_string(run));
			Mount mounted;
			ASSERT_TRUE(mounted.Make(image, mount, fs.how));
			Outcome o = Run({"-q", mount + "/sin.map", out});
			EXPECT_EQ(o.status, 0) << o.out;
			EXPECT_TRUE(ReadFile(out) == m.q2);
			EXPECT_TRUE(mounted.Unmount()) << "the file system was busy after the run";
		}
	}
	unlink(image.c_str());
	if (!missing.empty())
		GTEST_SKIP() << "no image could be made for " << testing::PrintToString(missing);
}

// A file that cannot be mapped is read as a stream, as a pipe of it is;
// one that cannot be read either says why. Standard input opened for
// writing only is such a file, whatever its size.
TEST_F(CommandLine, InputThatCannotBeMapped)
{
	const std::string large = Numbered(3u << 20).sin;
	const std::string tool = MAPMORPH_BIN " -q ";
	const std::string said = io + "/said";
	const std::string btf = "/sys/kernel/btf/vmlinux";
	const struct {
		const char *name;
		std::string needs;   // a file the row needs, which some systems lack
		std::string input;   // written to the map first, where not empty
		std::string command; // run by the shell in the test's directory
		std::string like;    // the same file through a pipe, whose run this one must equal; or
		int status;          // the status and
		std::string message; // what follows the banner
	} cases[] = {
		{"a file of the kernel's that cannot be mapped", btf, "", tool + btf + " " + out,
		 "cat " + btf + " | " + tool + "- " + out, 0, ""},
		{"standard input open for writing only, large", "", large, tool + "- " + out + " 0>>" + map, "", 255,
		 "Couldn't read input-file -.\nBad file descriptor\n"},
		{"standard input open for writing only, small", "", large.substr(0, 64u << 10),
		 tool + "- " + out + " 0>>" + map, "", 255, "Couldn't read input-file -.\nBad file descriptor\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		if (!c.needs.empty() && !Exists(c.needs)) {
			std::printf("Not run: %s (%s is not on this system)\n", c.name, c.needs.c_str());
			continue;
		}
		if (!c.input.empty())
			WriteFile(map, c.input);
		std::string want_said = banner + c.message;
		std::string want_out = "an earlier map\n";
		int want_status = c.status;
		if (!c.like.empty()) {
			int status = system(("cd " + dir + " && { " + c.like + "; } > " + said).c_str());
			ASSERT_TRUE(WIFEXITED(status));
			want_status = WEXITSTATUS(status);
			want_said = ReadFile(said);
			want_out = ReadFile(out);
			ASSERT_EQ(want_status, 0) << want_said;
		}
		WriteFile(out, "an earlier map\n");
		int status = system(("cd " + dir + " && { " + c.command + "; } > " + said).c_str());
		ASSERT_TRUE(WIFEXITED(status));
		EXPECT_EQ(WEXITSTATUS(status), want_status);
		EXPECT_EQ(ReadFile(said), want_said);
		EXPECT_TRUE(ReadFile(out) == want_out);
	}
}

// A page of a window that the file no longer holds reads as zeros, and is
// no read error; a fault anywhere else, even where a window stood before
// it was unmapped, ends the process as it would without the tool.
TEST_F(CommandLine, FaultsOutsideTheWindowsEndTheProcess)
{
	namespace sys = mapmorph::sys;
	const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
	WriteFile(map, std::string(2 * page, 'x'));
	constexpr int unexpected = 200;
	pid_t pid = fork();
	if (pid == 0) {
		int fd = open(map.c_str(), O_RDWR);
		const char *ours = nullptr;
		if (fd < 0 || sys::Map(fd, 0, 2 * page, &ours) != 0 || ftruncate(fd, 0) != 0)
			_exit(unexpected);
		if (ours[0] != 0 || ours[page] != 0 || sys::MapReadErrors() != 0)
			_exit(unexpected);
		sys::Unmap(ours, 2 * page);
		void *theirs = mmap(nullptr, 2 * page, PROT_READ, MAP_SHARED, fd, 0);
		if (theirs == MAP_FAILED)
			_exit(unexpected);
		_exit(static_cast<volatile const char *>(theirs)[page]);
	}
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS)
		<< (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status)) : "another signal");
}

// The system follows the output's link, with its protections: where a
// shell's redirection may not follow another user's link in a shared
// folder, mapmorph may not either, and the file it names stays as it was.
TEST_F(CommandLine, LinksAreFollowedByTheSystem)
{
	if (ReadFile("/proc/sys/fs/protected_symlinks") != "1\n" || geteuid() != 0)
		GTEST_SKIP() << "the system protects no links here (fs.protected_symlinks is off, or not root), so "
				"there is no refusal to match";
	std::string shared = dir + "/shared";
	std::string victim = dir + "/victim.map";
	std::string link = shared + "/q2.map";
	ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
	ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
	WriteFile(victim, "another user's file\n");
	ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
	ASSERT_EQ(lchown(link.c_str(), nobody, nobody), 0);
	// The shell is refused first: the protection is on.
	ASSERT_NE(system(("sh -c 'echo x > " + link + "' 2>/dev/null").c_str()), 0);
	auto before = LookAll(dir);
	Outcome o = Run({"-q", map, link});
	EXPECT_EQ(o.status, 255);
	EXPECT_EQ(o.out, banner + "Couldn't write output-file " + link + ".\nPermission denied\n");
	EXPECT_EQ(LookAll(dir), before);
	EXPECT_EQ(ReadFile(victim), "another user's file\n");
}

} // namespace
