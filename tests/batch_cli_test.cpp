// A batch (-t DIR with many maps) run as a process: the order of its
// messages whatever map ends first, a failure among the maps, an interrupt
// in the middle, a tight limit on descriptors and the threads on one
// processor.
#include "pipeline.h"
#include "process.h"
#include "system.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

namespace {

const std::string banner = "mapmorph v" MAPMORPH_VERSION ", converts maps SIN <-> Q2, 11/98 by the mapmorph authors\n";
const std::string region = ReadFile(MAPMORPH_DATA "/region.map");
const std::string converted = ReadFile(MAPMORPH_DATA "/region.q2.map");
const std::string face = "( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) t 0 0 0 1 1";
const std::string earlier = "an earlier map\n";

// What a run says of the test map at `path`.
std::string RegionLines(const std::string &path)
{
	return path + ":14: \"+SKY\" is not a keyword: it was dropped.\n" + path +
	       ":16: \"+SKY\" is not a keyword: it stays in the face line, where a Q2 compiler cannot read it.\n" +
	       path +
	       ":29: Left 1 face line with keywords as they were: the region ends at line 19, which holds \"// "
	       "entity\". Use --whole-map to convert them too.\n" +
	       path + ": Corrected 7 lines.\n";
}

// A map of `lines` face lines, and what it becomes.
struct Lines {
	std::string sin, q2;
};
Lines FaceLines(size_t lines)
{
	Lines m;
	for (size_t i = 0; i < lines; i++) {
		m.sin += face + " +sky\n";
		m.q2 += face + " 0 4 0\r\n";
	}
	return m;
}

// Waits, at most `patience`, until `done` holds.
bool WaitFor(const std::function<bool()> &done)
{
	const auto deadline = std::chrono::steady_clock::now() + patience;
	while (!done() && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	return done();
}

class BatchRun : public testing::Test {
protected:
	void SetUp() override
	{
		signal(SIGPIPE, SIG_IGN);
		char name[] = "/tmp/mapmorph-batch-XXXXXX";
		ASSERT_NE(mkdtemp(name), nullptr);
		dir = name;
		// Open to the unprivileged user some tests run the tool as.
		ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
		sin = dir + "/sin";
		q2 = dir + "/q2";
		ASSERT_EQ(mkdir(sin.c_str(), 0755), 0);
		ASSERT_EQ(mkdir(q2.c_str(), 0755), 0);
	}
	void TearDown() override { ASSERT_EQ(system(("chmod -R u+w " + dir + " && rm -rf " + dir).c_str()), 0); }

	pid_t Launch(Child c, const std::string &capture)
	{
		c.cwd = dir;
		return Start(c, capture);
	}
	std::string Capture() { return dir + "/run" + std::to_string(runs++); }
	std::string Fifo(const std::string &name)
	{
		std::string path = sin + "/" + name;
		EXPECT_EQ(mkfifo(path.c_str(), 0666), 0);
		return path;
	}
	// The files in q2 and their bytes.
	std::map<std::string, std::string> Outputs() const
	{
		std::map<std::string, std::string> files;
		for (const auto &[name, state] : LookAll(q2))
			files[name] = state.bytes;
		return files;
	}

	std::string dir, sin, q2;
	int runs = 0;
};

// The lines about each map come together and in the order of the maps on
// the command line, whichever map ends first: a map that waits for its
// input (a FIFO fed late, placed first, in the middle or last) holds back
// the lines and the outputs of the maps after it, which may be converted
// meanwhile, and none of theirs is in place before its own. A map that
// fails says so in its turn and stops none of the others; the status is
// 255. Large maps, converted by pipelines of their own, stand among the
// small ones.
TEST_F(BatchRun, MessagesInTheOrderOfTheMaps)
{
	const Lines plain = FaceLines(1), big = FaceLines(60000), fed = FaceLines(20000);
	ASSERT_GT(big.sin.size(), size_t{2} << 20);
	ASSERT_EQ(mkdir((q2 + "/blocked.map").c_str(), 0755), 0); // an output that cannot be written
	WriteFile(sin + "/blocked.map", plain.sin);
	for (size_t waiting : {size_t{0}, size_t{17}, size_t{39}}) {
		SCOPED_TRACE("the FIFO is map " + std::to_string(waiting + 1));
		std::vector<std::string> args = {"-q", "-t", q2};
		std::string said = banner, before; // before: what comes before the FIFO's lines
		std::map<std::string, std::string> outputs = {{"blocked.map", ""}};
		size_t placed_before = 0; // outputs of the maps before the FIFO
		for (size_t i = 0; i < 40; i++) {
			std::string name = "m" + std::to_string(i) + ".map", path = sin + "/" + name;
			if (i < waiting && i != 23 && i != 29)
				placed_before++;
			if (i == waiting) {
				before = said;
				path = Fifo(name);
				said += path + ": Corrected 20000 lines.\n";
				outputs[name] = fed.q2;
			} else if (i == 23) {
				said.append(path).append(": Couldn't open input-file ").append(path).append(".\n");
				said.append(path).append(": No such file or directory\n");
			} else if (i == 29) {
				path = sin + "/blocked.map";
				said.append(path)
					.append(": Couldn't write output-file ")
					.append(q2)
					.append("/blocked.map.\n");
				said.append(path).append(": Is a directory\n");
			} else if (i % 9 == 4) {
				WriteFile(path, big.sin);
				said += path + ": Corrected 60000 lines.\n";
				outputs[name] = big.q2;
			} else if (i % 2 == 0) {
				WriteFile(path, region);
				said += RegionLines(path);
				outputs[name] = converted;
			} else {
				WriteFile(path, plain.sin);
				said += path + ": Corrected 1 lines.\n";
				outputs[name] = plain.q2;
			}
			args.push_back(path);
		}
		const std::string capture = Capture();
		const pid_t pid = Launch(Child(args), capture);
		{
			Feed feed(sin + "/m" + std::to_string(waiting) + ".map", pid);
			// The maps after the FIFO have had their time to run ahead.
			std::this_thread::sleep_for(std::chrono::milliseconds(300));
			EXPECT_EQ(ReadFile(capture + ".out"), before);
			size_t placed = 0;
			for (const auto &[name, bytes] : Outputs())
				placed += bytes.empty() ? 0 : 1;
			EXPECT_EQ(placed, placed_before);
			EXPECT_TRUE(feed.Write(fed.sin));
		}
		Outcome o = Wait(pid, capture);
		EXPECT_EQ(o.status, 255);
		EXPECT_EQ(o.out, said);
		EXPECT_EQ(o.err, "");
		EXPECT_EQ(Outputs(), outputs);
		for (const auto &entry : LookAll(q2))
			if (entry.first != "blocked.map")
				unlink((q2 + "/" + entry.first).c_str());
		for (const auto &entry : LookAll(sin))
			if (entry.first != "blocked.map")
				unlink((sin + "/" + entry.first).c_str());
	}
}

// An interrupt in the middle of a batch: the maps before the one being
// read are in place and their lines printed, the one being read and every
// map after it, converted ahead or not, keep their old outputs, and no
// file is left behind, named or not. The run ends by the signal.
TEST_F(BatchRun, InterruptInTheMiddle)
{
	const Lines fed = FaceLines(400000);
	for (bool named : {false, true}) {
		if (named && !CanStartWith(RefuseFilesWithoutNames))
			continue; // no seccomp filter to be had here
		SCOPED_TRACE(named ? "new files with names" : "new files without names");
		std::vector<std::string> args = {"-q", "-t", q2};
		std::string said = banner;
		std::map<std::string, std::string> outputs;
		for (size_t i = 0; i < 30; i++) {
			std::string name = "m" + std::to_string(i) + ".map", path = sin + "/" + name;
			if (i == 10) {
				path = Fifo(name);
			} else {
				WriteFile(path, region);
				if (i < 10)
					said += RegionLines(path);
			}
			WriteFile(q2 + "/" + name, earlier);
			outputs[name] = i < 10 ? converted : earlier;
			args.push_back(path);
		}
		Child c(args);
		c.no_tmpfile = named;
		const std::string capture = Capture();
		const pid_t pid = Launch(c, capture);
		{
			Feed feed(sin + "/m10.map", pid);
			EXPECT_TRUE(feed.Write(fed.sin.substr(0, fed.sin.size() / 2)));
			EXPECT_TRUE(WaitFor([&] { return ReadFile(capture + ".out") == said; }));
			std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the maps after run ahead
			kill(pid, SIGTERM);
			Outcome o = Wait(pid, capture);
			EXPECT_EQ(o.signal, SIGTERM);
			EXPECT_EQ(o.out, said);
			EXPECT_EQ(o.err, "");
		}
		EXPECT_EQ(Outputs(), outputs);
		for (const auto &entry : LookAll(sin))
			unlink((sin + "/" + entry.first).c_str());
	}
}

// A signal sent to any thread of a batch has the effect of one sent to the
// process: the calling thread takes it, as every other thread holds the
// interrupts back, and the cleanup waits until no thread is changing an
// output. Here three outputs are written in place, as nobody, in a folder
// nobody may write: the first while its map keeps coming through a FIFO,
// the two after it converted and waiting for their turn. Each is left
// empty, whichever thread the signal is sent to.
TEST_F(BatchRun, SignalsSentToAnyThreadWhileOutputsAreWrittenInPlace)
{
	// The FIFO's map takes a pipeline's processors; the two maps after it
	// are converted meanwhile only where one more processor is left for
	// each.
	const unsigned cpus = mapmorph::sys::UsableCpus();
	if (mapmorph::ThreadsFor(0, cpus) + 2 > cpus)
		GTEST_SKIP() << "needs room for a pipeline and two maps beside it: " << cpus << " processors";
	const Lines fed = FaceLines(40000), small = FaceLines(20000);
	const std::string locked = dir + "/locked";
	ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
	const std::string fifo = Fifo("a.map");
	WriteFile(sin + "/b.map", small.sin);
	WriteFile(sin + "/c.map", small.sin);
	for (size_t target = 0;; target++) {
		SCOPED_TRACE("thread " + std::to_string(target + 1));
		ASSERT_EQ(chmod(locked.c_str(), 0755), 0);
		for (const char *name : {"a.map", "b.map", "c.map"}) {
			WriteFile(locked + "/" + name, earlier);
			ASSERT_EQ(chmod((locked + "/" + name).c_str(), 0666), 0);
		}
		ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
		Child c({"-q", "-t", locked, fifo, sin + "/b.map", sin + "/c.map"});
		c.unprivileged = true;
		const std::string capture = Capture();
		const pid_t pid = Launch(c, capture);
		std::atomic<bool> stop{false};
		// The FIFO is kept open until the signal, but the map written in
		// place grows no larger than this: a run that is not stopped
		// must not fill the disk.
		const std::string fed_output = locked + "/a.map";
		std::thread feeder([&] {
			Feed feed(fifo, pid);
			struct stat out;
			while (!stop) {
				if (stat(fed_output.c_str(), &out) == 0 && out.st_size > (64 << 20))
					std::this_thread::sleep_for(std::chrono::milliseconds(2));
				else if (!feed.Write(fed.sin))
					break;
			}
		});
		struct stat st;
		auto size = [&](const char *name) {
			return stat((locked + "/" + name).c_str(), &st) == 0 ? st.st_size : 0;
		};
		EXPECT_TRUE(WaitFor([&] {
			return size("a.map") > (8 << 20) && size("b.map") == static_cast<off_t>(small.q2.size()) &&
			       size("c.map") == static_cast<off_t>(small.q2.size());
		})) << "the run has not written its three outputs";
		const std::vector<pid_t> threads = Threads(pid);
		EXPECT_GT(threads.size(), 3u) << "the batch started no threads of its own";
		const bool more = target + 1 < threads.size();
		kill(target < threads.size() ? threads[target] : pid, SIGTERM);
		EXPECT_TRUE(WaitFor([&] { return !Alive(pid); }));
		stop = true;
		Outcome o = Wait(pid, capture);
		feeder.join();
		EXPECT_EQ(o.signal, SIGTERM);
		EXPECT_EQ(o.out, banner);
		for (const char *name : {"a.map", "b.map", "c.map"})
			EXPECT_EQ(Look(locked + "/" + name).bytes, "") << name;
		if (!more)
			break;
	}
}

// 1,500 maps convert where the process may hold 32 descriptors: the maps
// in flight follow the limit, each holding several.
TEST_F(BatchRun, ManyMapsUnderATightLimitOnDescriptors)
{
	const Lines plain = FaceLines(3);
	std::vector<std::string> args = {"-q", "-t", q2};
	std::string said = banner;
	for (int i = 0; i < 1500; i++) {
		std::string path = sin + "/m" + std::to_string(i) + ".map";
		WriteFile(path, plain.sin);
		args.push_back(path);
		said += path + ": Corrected 3 lines.\n";
	}
	Child c(args);
	c.before_exec = [] {
		struct rlimit limit = {32, 32};
		return setrlimit(RLIMIT_NOFILE, &limit) == 0;
	};
	const std::string capture = Capture();
	Outcome o = Wait(Launch(c, capture), capture);
	EXPECT_EQ(o.status, 0);
	EXPECT_EQ(o.out, said);
	EXPECT_EQ(o.err, "");
	auto outputs = Outputs();
	EXPECT_EQ(outputs.size(), 1500u);
	for (const auto &[name, bytes] : outputs)
		ASSERT_EQ(bytes, plain.q2) << name;
}

// On one processor a batch starts no thread, as one map alone would not,
// even for a map large enough for a pipeline; on several it starts no more
// converting threads than there are processors.
TEST_F(BatchRun, ThreadsFollowTheProcessors)
{
	cpu_set_t mine;
	ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
	const int cpus = CPU_COUNT(&mine);
	int first = 0;
	while (!CPU_ISSET(first, &mine))
		first++;
	const Lines fed = FaceLines(100000);
	WriteFile(sin + "/a.map", region);
	WriteFile(sin + "/c.map", region);
	const std::string fifo = Fifo("b.map");
	for (bool one : {true, false}) {
		SCOPED_TRACE(one ? "one processor" : "every processor");
		Child c({"-q", "-t", q2, sin + "/a.map", fifo, sin + "/c.map"});
		if (one)
			c.before_exec = [first] {
				cpu_set_t set;
				CPU_ZERO(&set);
				CPU_SET(first, &set);
				return sched_setaffinity(0, sizeof set, &set) == 0;
			};
		const std::string capture = Capture();
		const pid_t pid = Launch(c, capture);
		size_t most = 0;
		{
			Feed feed(fifo, pid);
			// Past the first blocks of the stream, where a pipeline
			// would have started.
			for (size_t i = 0; i < 8; i++) {
				EXPECT_TRUE(feed.Write(fed.sin.substr(i * fed.sin.size() / 8, fed.sin.size() / 8)));
				most = std::max(most, Threads(pid).size());
			}
		}
		Outcome o = Wait(pid, capture);
		EXPECT_EQ(o.status, 0);
		std::string said = banner + RegionLines(sin + "/a.map");
		said.append(fifo).append(": Corrected 100000 lines.\n").append(RegionLines(sin + "/c.map"));
		EXPECT_EQ(o.out, said);
		if (one) {
			EXPECT_EQ(most, 1u);
		} else if (cpus > 1) {
			// The calling thread, a worker for each map at the most, and
			// the FIFO's pipeline beside its worker: its reader and its
			// converting threads. Workers that wait for the budget while
			// the pipeline holds it keep no processor busy.
			const auto workers = std::min<size_t>(static_cast<size_t>(cpus), 3);
			EXPECT_GT(most, 1u);
			EXPECT_LE(most, 1 + workers + mapmorph::ThreadsFor(0, static_cast<unsigned>(cpus)));
		}
	}
}

} // namespace
