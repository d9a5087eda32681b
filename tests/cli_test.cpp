// The command line, run as a process: messages, exit statuses and what
// happens to the files on every path.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::string banner = "mapmorph v" MAPMORPH_VERSION ", converts maps SIN <-> Q2, 11/98 by the mapmorph authors\n";
const std::string syntax = "syntax:\n mapmorph -s q2.map sin.map\n mapmorph -q sin.map q2.map\n";
// What a run on the test map reports: one face line with keywords stands
// after the region.
const std::string report = "Left 1 face lines with keywords as they were: the region ends at line 19, which holds "
			   "\"// entity\".\nCorrected 7 lines.\n";

struct Outcome {
	int status; // exit status, or -1 when killed by a signal
	std::string out;
	std::string err;
};

std::string ReadFile(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	std::ostringstream s;
	s << f.rdbuf();
	return s.str();
}

void WriteFile(const std::string &path, const std::string &text)
{
	std::ofstream f(path, std::ios::binary);
	f << text;
}

bool Exists(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

class CommandLine : public testing::Test {
protected:
	void SetUp() override
	{
		char name[] = "/tmp/mapmorph-test-XXXXXX";
		ASSERT_NE(mkdtemp(name), nullptr);
		dir = name;
		map = dir + "/sin.map";
		out = dir + "/q2.map";
		WriteFile(map, ReadFile(MAPMORPH_DATA "/region.map"));
	}
	void TearDown() override { ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0); }

	// Runs mapmorph with the arguments. `input` becomes its standard input;
	// `fsize` limits the size of the files it writes, `memory` its address
	// space.
	Outcome Run(std::vector<std::string> args, const std::string &input = "/dev/null", rlim_t fsize = RLIM_INFINITY,
		    rlim_t memory = RLIM_INFINITY)
	{
		std::string stdout_path = dir + "/.stdout";
		std::string stderr_path = dir + "/.stderr";
		pid_t pid = fork();
		if (pid == 0) {
			int in = open(input.c_str(), O_RDONLY);
			int o = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
			int e = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
			if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
				_exit(127);
			if (fsize != RLIM_INFINITY) {
				// A file grown past the limit gives EFBIG, as a full disk gives ENOSPC.
				signal(SIGXFSZ, SIG_IGN);
				struct rlimit limit = {fsize, fsize};
				setrlimit(RLIMIT_FSIZE, &limit);
			}
			if (memory != RLIM_INFINITY) {
				struct rlimit limit = {memory, memory};
				setrlimit(RLIMIT_AS, &limit);
			}
			std::vector<char *> argv;
			std::string bin = MAPMORPH_BIN;
			argv.push_back(bin.data());
			for (std::string &a : args)
				argv.push_back(a.data());
			argv.push_back(nullptr);
			execv(bin.c_str(), argv.data());
			_exit(127);
		}
		int status = 0;
		waitpid(pid, &status, 0);
		return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(stdout_path), ReadFile(stderr_path)};
	}

	std::string dir, map, out;
};

struct Refusal {
	const char *name;
	std::vector<std::string> args;
	std::string message; // what follows the banner
};

// Every refusal: its message, status 255, nothing on standard error and
// an existing output file left exactly as it was.
TEST_F(CommandLine, RefusalsLeaveTheOutputAlone)
{
	std::string missing = dir + "/missing.map";
	const Refusal refusals[] = {
		{"no arguments", {}, syntax},
		{"only a switch and one path", {"-q", map}, syntax},
		{"missing input", {"-q", missing, out}, "Couldn't open input-file " + missing + ".\n"},
		{"missing input comes before -s", {"-s", missing, out}, "Couldn't open input-file " + missing + ".\n"},
		{"-s", {"-s", map, out}, "Converting to SinMaps isn't implemented yet. Sorry.\n"},
		{"-S", {"-S", map, out}, "Converting to SinMaps isn't implemented yet. Sorry.\n"},
		{"unknown switch", {"-x", map, out}, "Unknown switch -x.\n" + syntax},
		{"a path as the switch", {map, map, out}, "Unknown switch " + map + ".\n" + syntax},
		{"output is the input", {"-q", map, map}, "Output-file " + map + " is the input-file.\n"},
	};
	for (const Refusal &r : refusals) {
		SCOPED_TRACE(r.name);
		WriteFile(out, "an earlier map\n");
		Outcome o = Run(r.args);
		EXPECT_EQ(o.status, 255);
		EXPECT_EQ(o.out, banner + r.message);
		EXPECT_EQ(o.err, "");
		EXPECT_EQ(ReadFile(out), "an earlier map\n");
		EXPECT_EQ(ReadFile(map), ReadFile(MAPMORPH_DATA "/region.map"));
	}
}

TEST_F(CommandLine, RefusalsCreateNoOutput)
{
	for (const char *mode : {"-s", "-x"}) {
		SCOPED_TRACE(mode);
		EXPECT_EQ(Run({mode, map, out}).status, 255);
		EXPECT_FALSE(Exists(out));
	}
}

TEST_F(CommandLine, ConvertsTheMap)
{
	for (const char *mode : {"-q", "-Q"}) {
		SCOPED_TRACE(mode);
		Outcome o = Run({mode, map, out, "ignored", "arguments"});
		EXPECT_EQ(o.status, 0);
		EXPECT_EQ(o.out, banner + report);
		EXPECT_EQ(o.err, "");
		EXPECT_EQ(ReadFile(out), ReadFile(MAPMORPH_DATA "/region.q2.map"));
	}
}

TEST_F(CommandLine, OverwritesAnExistingOutput)
{
	WriteFile(out, std::string(100000, 'o'));
	EXPECT_EQ(Run({"-q", map, out}).status, 0);
	EXPECT_EQ(ReadFile(out), ReadFile(MAPMORPH_DATA "/region.q2.map"));
}

// Keywords left after the region are reported before the count, with the
// line that ended the region; the map is written as the region rule says.
TEST_F(CommandLine, SaysWhenKeywordsAreLeft)
{
	const std::string face = "( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) t 0 0 0 1 1";
	const struct {
		const char *name;
		std::string input;
		std::string expected;
		std::string message;
	} cases[] = {
		{"the marker on line 1, keywords after it",
		 "// entity 0\n{\n" + face + " +sky\n" + face + " lightvalue 5\n\"message\" \"+sky\"\n}\n",
		 "// entity 0\n{\n" + face + " +sky\n" + face + " lightvalue 5\n\"message\" \"+sky\"\n}\n",
		 "Left 2 face lines with keywords as they were: the region ends at line 1, which holds \"// entity\".\n"
		 "Corrected 0 lines.\n"},
		{"the marker with no keywords after it", face + " +sky\n// entity 0\n" + face + "\n",
		 face + " 0 4 0\r\n// entity 0\n" + face + "\n", "Corrected 1 lines.\n"},
		{"no marker at all", face + " +sky\n" + face + " +mist\n", face + " 0 4 0\r\n" + face + " 64 0 0\r\n",
		 "Corrected 2 lines.\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		WriteFile(map, c.input);
		Outcome o = Run({"-q", map, out});
		EXPECT_EQ(o.status, 0);
		EXPECT_EQ(o.out, banner + c.message);
		EXPECT_EQ(ReadFile(out), c.expected);
	}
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
	const std::string face = "( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) t 0 0 0 1 1";
	const struct {
		const char *name;
		std::string line;
		std::string converted;
	} cases[] = {
		{"shorter", face + " +solid +window +fence +lava +slime +water +mist +playerclip +origin\n",
		 face + " 16842879 0 0\r\n"},
		{"longer", face + " +sky\n", face + " 0 4 0\r\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string input, expected;
		while (input.size() < (2u << 20)) {
			input += c.line;
			expected += c.converted;
		}
		WriteFile(map, input);
		EXPECT_EQ(Run({"-q", map, out}).status, 0);
		EXPECT_TRUE(ReadFile(out) == expected);
		struct stat st;
		ASSERT_EQ(stat(out.c_str(), &st), 0);
		EXPECT_LE(st.st_blocks * 512, st.st_size + (64 << 10));
	}
}

TEST_F(CommandLine, ReadsAPipe)
{
	Outcome o = Run({"-q", "/dev/stdin", out}, map);
	EXPECT_EQ(o.status, 0);
	EXPECT_EQ(o.out, banner + report);
	EXPECT_EQ(ReadFile(out), ReadFile(MAPMORPH_DATA "/region.q2.map"));

	ASSERT_EQ(system(("cat " + map + " | " MAPMORPH_BIN " -q /dev/stdin " + out + ".2 > /dev/null").c_str()), 0);
	EXPECT_EQ(ReadFile(out + ".2"), ReadFile(MAPMORPH_DATA "/region.q2.map"));
}

// The whole tool on files no editor would write.
TEST_F(CommandLine, ConvertsHostileFiles)
{
	const std::string huge(64u << 20, 'x');
	const struct {
		const char *name;
		std::string input;
		std::string expected;
		const char *report;
	} files[] = {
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

// Another name for the input, through either kind of link, is refused
// before anything is opened for writing.
TEST_F(CommandLine, RefusesTheInputUnderAnotherName)
{
	std::string hard = dir + "/hard.map";
	std::string soft = dir + "/soft.map";
	std::string dotted = dir + "/./sin.map";
	ASSERT_EQ(link(map.c_str(), hard.c_str()), 0);
	ASSERT_EQ(symlink(map.c_str(), soft.c_str()), 0);
	for (const std::string &name : {hard, soft, dotted}) {
		SCOPED_TRACE(name);
		Outcome o = Run({"-q", map, name});
		EXPECT_EQ(o.status, 255);
		std::string message = banner;
		message += "Output-file " + name + " is the input-file.\n";
		EXPECT_EQ(o.out, message);
		EXPECT_EQ(ReadFile(map), ReadFile(MAPMORPH_DATA "/region.map"));
	}
	// The input given through the link is the same file too.
	Outcome o = Run({"-q", soft, map});
	EXPECT_EQ(o.status, 255);
	EXPECT_EQ(ReadFile(map), ReadFile(MAPMORPH_DATA "/region.map"));
}

struct Failure {
	const char *name;
	std::vector<std::string> args;
	std::string message;
	rlim_t fsize;
};

// A failed conversion says so, prints no report and leaves no regular
// output file behind.
TEST_F(CommandLine, FailuresLeaveNoOutput)
{
	std::string big;
	while (big.size() < (4u << 20))
		big += "( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) t 0 0 0 1 1 +sky\n{\n}\n";
	WriteFile(map, big);
	const Failure failures[] = {
		{"a directory as the input",
		 {"-q", dir, out},
		 "Couldn't read input-file " + dir + ".\n",
		 RLIM_INFINITY},
		{"the disk fills up early", {"-q", map, out}, "Couldn't write output-file " + out + ".\n", 4096},
		{"the disk fills up late", {"-q", map, out}, "Couldn't write output-file " + out + ".\n", 3u << 20},
	};
	for (const Failure &f : failures) {
		SCOPED_TRACE(f.name);
		WriteFile(out, "an earlier map\n");
		Outcome o = Run(f.args, "/dev/null", f.fsize);
		EXPECT_EQ(o.status, 255);
		EXPECT_EQ(o.out, banner + f.message);
		EXPECT_EQ(o.err, "");
		EXPECT_FALSE(Exists(out));
	}
}

// A line too long for the memory there is: reported, not a crash, and no
// half-written output is left.
TEST_F(CommandLine, LineTooLongForMemory)
{
#if defined(__SANITIZE_ADDRESS__)
	GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
	GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#endif
#endif
	WriteFile(map, "a +sky\n" + std::string(300u << 20, 'x'));
	Outcome o = Run({"-q", map, out}, "/dev/null", RLIM_INFINITY, rlim_t{256} << 20);
	EXPECT_EQ(o.status, 255);
	EXPECT_EQ(o.out, banner + "Not enough memory to convert input-file " + map + ".\n");
	EXPECT_EQ(o.err, "");
	EXPECT_FALSE(Exists(out));
}

TEST_F(CommandLine, FailuresOnDevices)
{
	Outcome full = Run({"-q", map, "/dev/full"});
	EXPECT_EQ(full.status, 255);
	EXPECT_EQ(full.out, banner + "Couldn't write output-file /dev/full.\n");
	EXPECT_TRUE(Exists("/dev/full"));

	Outcome unwritable = Run({"-q", map, dir});
	EXPECT_EQ(unwritable.status, 255);
	EXPECT_EQ(unwritable.out, banner + "Couldn't write output-file " + dir + ".\n");
}

// A link as the output: the conversion writes through it; a failure
// keeps the link and empties the file it points at.
TEST_F(CommandLine, OutputThroughALink)
{
	std::string target = dir + "/target.map";
	std::string soft = dir + "/soft.map";
	WriteFile(target, "an earlier map\n");
	ASSERT_EQ(symlink(target.c_str(), soft.c_str()), 0);
	EXPECT_EQ(Run({"-q", map, soft}).status, 0);
	EXPECT_EQ(ReadFile(target), ReadFile(MAPMORPH_DATA "/region.q2.map"));

	EXPECT_EQ(Run({"-q", dir, soft}).status, 255);
	EXPECT_TRUE(Exists(soft));
	EXPECT_EQ(ReadFile(target), "");
}

} // namespace
