// The file layer itself, against a system in memory: how an output is
// written, committed and discarded, each way it falls back, a failure at
// every primitive and an interrupt at every step; and an input that
// changes while it is read.
#include "fake_system.h"
#include "input.h"
#include "output.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace {

using mapmorph::file::Input;
using mapmorph::file::Output;

const std::string old_map = "an earlier map\n";
const std::string new_map = "( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) t 0 0 0 1 1 0 4 0\r\n";

// The paths in the world, but for the input.
std::vector<std::string> Names()
{
	std::vector<std::string> names;
	for (const auto &entry : fake::world().files)
		names.push_back(entry.first);
	return names;
}

bool WriteMap(Output &out)
{
	return out.Write(new_map.data(), new_map.size());
}

class Files : public testing::Test {
protected:
	void SetUp() override { fake::Reset(); }
};

// What each way of ending leaves: the map in place, or the old output as
// it was, the same file, and no other name.
TEST_F(Files, CommitAndDiscard)
{
	const struct {
		const char *name;
		bool old;       // an old output is there
		bool vanishing; // new files vanish by themselves until kept
		bool commit;
		std::string left;
	} cases[] = {
		{"replaced", true, true, true, new_map},
		{"replaced, by a named new file", true, false, true, new_map},
		{"made", false, true, true, new_map},
		{"discarded", true, true, false, old_map},
		{"discarded, a named new file", true, false, false, old_map},
		{"discarded, none before", false, false, false, "(none)"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		fake::Reset();
		fake::world().vanishing = c.vanishing;
		uint64_t index = c.old ? fake::Make("d/q2.map", old_map)->index : 0;
		{
			Output out;
			ASSERT_TRUE(out.Open("d/q2.map", new_map.size()));
			EXPECT_EQ(fake::Bytes("d/q2.map"), c.old ? old_map : "(none)");
			ASSERT_TRUE(WriteMap(out));
			if (c.commit)
				EXPECT_TRUE(out.Commit());
			else
				out.Discard();
		}
		EXPECT_EQ(fake::Bytes("d/q2.map"), c.left);
		EXPECT_EQ(Names().size(), c.left == "(none)" ? 0u : 1u);
		if (c.old && !c.commit) {
			EXPECT_EQ(fake::world().files["d/q2.map"]->index, index);
		}
		if (c.commit) {
			EXPECT_NE(fake::world().files["d/q2.map"]->index, index); // a new file
		}
		EXPECT_TRUE(fake::world().held == 0);
	}
}

// A new output that vanishes until kept takes its own name at the commit,
// with no temporary name and no rename; where the name was taken since
// the open, or the system names new files only by renaming them, it is
// renamed into place as a replaced file is. What the close will report is
// asked before the file has a name, so that a failure leaves no name; a
// close that fails after the link keeps the name, which by then may be
// another run's map.
TEST_F(Files, NewOutputTakesItsOwnName)
{
	const struct {
		const char *name;
		std::function<void()> before_commit;
		bool renamed;     // put in place by Persist and RenameOver
		int error;        // what the commit fails with, or 0
		std::string left; // at the name afterwards
	} cases[] = {
		{"the name is free", [] {}, false, 0, new_map},
		{"a file took the name since the open", [] { fake::Make("d/q2.map", old_map); }, true, 0, new_map},
		{"a link took the name since the open", [] { fake::world().links["d/q2.map"] = "e/target.map"; }, true,
		 0, new_map},
		{"a system that names new files by renaming them",
		 [] { fake::world().fail["PersistAtName"] = EOPNOTSUPP; }, true, 0, new_map},
		{"the link fails", [] { fake::world().fail["PersistAtName"] = ENOSPC; }, false, ENOSPC, "(none)"},
		{"no descriptor left to try the close with", [] { fake::world().fail["TryClose"] = EMFILE; }, true, 0,
		 new_map},
		{"the close, tried before the link, fails", [] { fake::world().fail["TryClose"] = EIO; }, false, EIO,
		 "(none)"},
		{"the close after the link fails", [] { fake::world().fail["Close"] = EIO; }, false, EIO, new_map},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		fake::Reset();
		bool ok;
		int error;
		{
			Output out;
			ASSERT_TRUE(out.Open("d/q2.map", new_map.size()));
			ASSERT_TRUE(WriteMap(out));
			c.before_commit();
			// Persist and RenameOver would fail if they were called.
			if (!c.renamed) {
				fake::world().fail["Persist"] = EROFS;
				fake::world().fail["RenameOver"] = EROFS;
			}
			ok = out.Commit();
			error = out.Error();
		}
		EXPECT_EQ(ok, c.error == 0);
		EXPECT_EQ(error, c.error);
		EXPECT_EQ(fake::Bytes("d/q2.map"), c.left);
		EXPECT_EQ(Names(),
			  c.left == "(none)" ? std::vector<std::string>{} : std::vector<std::string>{"d/q2.map"});
		EXPECT_TRUE(fake::world().held == 0);
	}
}

// A file is written in whole pieces of 128 KiB, whatever sizes the map
// comes in, the last of it at the commit; the bytes are the map's. What is
// not a file gets every byte as it comes.
TEST_F(Files, WritesAFileInWholePieces)
{
	constexpr size_t piece = size_t{128} << 10;
	std::string map;
	for (size_t i = 0; map.size() < 5 * piece / 2; i++)
		map += new_map.substr(0, i % new_map.size()) + "\n";
	const struct {
		const char *name;
		bool device;
		std::vector<size_t> sizes; // of the writes asked for, the rest in one
	} cases[] = {
		{"a file, in small writes", false, std::vector<size_t>(300, 1000)},
		{"a file, a write of a piece and a byte, then smaller", false, {piece + 1, piece - 1, 5}},
		{"a file, in one write", false, {}},
		{"a file, in a write of two pieces", false, {2 * piece}},
		{"a device", true, {70000, 70000}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		fake::Reset();
		auto old = fake::Make("d/q2.map", old_map);
		if (c.device)
			old->kind = mapmorph::sys::Kind::other;
		std::vector<size_t> asked;
		{
			Output out;
			ASSERT_TRUE(out.Open("d/q2.map", map.size()));
			size_t at = 0;
			for (size_t n : c.sizes) {
				ASSERT_TRUE(out.Write(map.data() + at, n));
				asked.push_back(n);
				at += n;
			}
			ASSERT_TRUE(out.Write(map.data() + at, map.size() - at));
			asked.push_back(map.size() - at);
			ASSERT_TRUE(out.Commit());
		}
		EXPECT_EQ(fake::Bytes("d/q2.map"), map);
		const std::vector<size_t> &writes = fake::world().writes;
		ASSERT_FALSE(writes.empty());
		if (c.device) {
			EXPECT_EQ(writes, asked);
			continue;
		}
		for (size_t i = 0; i + 1 < writes.size(); i++)
			EXPECT_EQ(writes[i] % piece, 0u) << "write " << i << " of " << writes[i] << " bytes";
		EXPECT_LT(writes.back(), piece); // the carried tail
	}
}

// Where no new file can be made or renamed over the old one, the old one
// is written in place and emptied after a failure; what is not a file is
// written as it is; a dangling link gets its file.
TEST_F(Files, Fallbacks)
{
	const struct {
		const char *name;
		std::function<void()> make;
		bool commit;
		std::string path; // where the map ends up
		std::string left; // what is there afterwards
		bool same_file;   // the old file itself holds it
	} cases[] = {
		{"a folder where no file may be made",
		 [] {
			 fake::Make("d/q2.map", old_map);
			 fake::world().locked.insert("d");
		 },
		 true, "d/q2.map", new_map, true},
		{"the same, failed",
		 [] {
			 fake::Make("d/q2.map", old_map);
			 fake::world().locked.insert("d");
		 },
		 false, "d/q2.map", "", true},
		{"another user's file in a sticky folder",
		 [] {
			 fake::Make("d/q2.map", old_map)->owner = 1000;
			 fake::world().sticky.insert("d");
		 },
		 true, "d/q2.map", new_map, true},
		{"my own file in a sticky folder",
		 [] {
			 fake::Make("d/q2.map", old_map);
			 fake::world().sticky.insert("d");
		 },
		 true, "d/q2.map", new_map, false},
		{"a file with no name of its own left",
		 [] {
			 fake::Make("d/q2.map", old_map);
			 fake::world().fail["Locate"] = ENOENT;
		 },
		 true, "d/q2.map", new_map, true},
		{"a device, failed", [] { fake::Make("d/q2.map", old_map)->kind = mapmorph::sys::Kind::other; }, false,
		 "d/q2.map", new_map, true},
		{"a link",
		 [] {
			 fake::Make("e/target.map", old_map);
			 fake::world().links["d/q2.map"] = "e/target.map";
		 },
		 true, "e/target.map", new_map, false},
		{"a dangling link", [] { fake::world().links["d/q2.map"] = "e/target.map"; }, true, "e/target.map",
		 new_map, false},
		{"a dangling link, failed", [] { fake::world().links["d/q2.map"] = "e/target.map"; }, false,
		 "e/target.map", "(none)", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		fake::Reset();
		c.make();
		auto before = fake::world().files.count(c.path) != 0 ? fake::world().files[c.path] : nullptr;
		{
			Output out;
			ASSERT_TRUE(out.Open("d/q2.map", new_map.size()));
			ASSERT_TRUE(WriteMap(out));
			if (c.commit) {
				EXPECT_TRUE(out.Commit());
			}
		}
		EXPECT_EQ(fake::Bytes(c.path), c.left);
		if (before != nullptr && c.left != "(none)") {
			EXPECT_EQ(fake::world().files[c.path] == before, c.same_file);
		}
		for (const std::string &name : Names()) {
			EXPECT_TRUE(name == c.path || name == "e/target.map") << name;
		}
	}
}

// Outputs that are refused leave everything as it was.
TEST_F(Files, Refusals)
{
	const struct {
		const char *name;
		std::function<void()> make;
		int error;
	} cases[] = {
		{"a file the user may not write",
		 [] {
			 fake::Make("d/q2.map", old_map);
			 fake::world().fail["OpenWrite"] = EACCES;
		 },
		 EACCES},
		{"a new output in a folder where no file may be made", [] { fake::world().locked.insert("d"); },
		 EACCES},
		{"a dangling link into such a folder",
		 [] {
			 fake::world().links["d/q2.map"] = "e/target.map";
			 fake::world().locked.insert("e");
		 },
		 EACCES},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		fake::Reset();
		c.make();
		auto before = Names();
		std::string bytes = fake::Bytes("d/q2.map");
		Output out;
		EXPECT_FALSE(out.Open("d/q2.map", 10));
		EXPECT_EQ(out.Error(), c.error);
		EXPECT_EQ(Names(), before);
		EXPECT_EQ(fake::Bytes("d/q2.map"), bytes);
	}
}

// A failure at any primitive, on the way in or out, reports the system's
// code and leaves the old output as it was; written in place, the old map
// is gone once the output is open, and a failed close keeps what the
// system took.
TEST_F(Files, FailureAtEachPrimitive)
{
	const std::string empty;
	const struct {
		const char *primitive;
		std::string in_place; // what the old file holds after a failure, written in place
	} cases[] = {
		{"OpenWrite", old_map},   {"Identify", old_map}, {"CreateTemp", old_map},
		{"TakeOwnerAndMode", ""}, {"Write", empty},      {"Offset", empty},
		{"Truncate", old_map},    {"Persist", ""},       {"Close", new_map},
		{"RenameOver", ""},       {"Sync", ""},
	};
	for (bool in_place : {false, true}) {
		for (const auto &c : cases) {
			SCOPED_TRACE(std::string(c.primitive) + (in_place ? ", in place" : ""));
			fake::Reset();
			auto old = fake::Make("d/q2.map", old_map);
			if (in_place)
				fake::world().locked.insert("d");
			fake::world().fail[c.primitive] = EIO;
			// The old output, opened to see what it is, is closed
			// first, and a failure to close it changes nothing.
			if (!in_place && c.primitive == std::string("Close"))
				fake::world().pass["Close"] = 1;
			bool ok;
			int error;
			{
				Output out;
				ok = out.Open("d/q2.map", new_map.size() + 100) && WriteMap(out) && out.Commit();
				error = out.Error();
			}
			bool called = fake::world().fail.count(c.primitive) == 0;
			EXPECT_EQ(called, !in_place || !c.in_place.empty() || c.primitive == std::string("Write") ||
						  c.primitive == std::string("Offset"));
			if (!called)
				continue;
			EXPECT_FALSE(ok);
			EXPECT_EQ(error, EIO);
			EXPECT_EQ(Names(), std::vector<std::string>{"d/q2.map"});
			EXPECT_EQ(fake::world().files["d/q2.map"], old);
			EXPECT_EQ(old->bytes, in_place ? c.in_place : old_map);
		}
	}
}

// Only a new file that replaces an old map waits for the disk before it
// takes the old one's place: a power cut must leave one map or the other.
// So does a new output whose name a file took while the map was written.
// A new output, a file made through a dangling link and one written in
// place have no old map that waiting could keep.
TEST_F(Files, WaitsForTheDiskOnlyToReplaceAMap)
{
	const struct {
		const char *name;
		std::function<void()> make;
		bool waits;
		std::function<void()> meanwhile = [] {}; // between the writes and the commit
	} cases[] = {
		{"an old map replaced", [] { fake::Make("d/q2.map", old_map); }, true},
		{"a named new file over an old map",
		 [] {
			 fake::Make("d/q2.map", old_map);
			 fake::world().vanishing = false;
		 },
		 true},
		{"no output before", [] {}, false},
		{"a file made at the name while the map was written", [] {}, true,
		 [] { fake::Make("d/q2.map", old_map); }},
		{"a dangling link", [] { fake::world().links["d/q2.map"] = "d/real.map"; }, false},
		{"written in place",
		 [] {
			 fake::Make("d/q2.map", old_map);
			 fake::world().locked.insert("d");
		 },
		 false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		fake::Reset();
		c.make();
		fake::world().fail["Sync"] = EIO;
		Output out;
		ASSERT_TRUE(out.Open("d/q2.map", new_map.size()) && WriteMap(out));
		c.meanwhile();
		EXPECT_EQ(out.Commit(), !c.waits);
		EXPECT_EQ(fake::world().fail.count("Sync") == 0, c.waits);
	}
}

// An interrupt at any step between open and commit removes the new file
// or empties the one written in place; after the commit it leaves the map.
TEST_F(Files, InterruptAtEachStep)
{
	const struct {
		const char *name;
		bool vanishing;
		bool locked;
		int steps; // 1: opened, 2: written, 3: committed
		std::string left;
	} cases[] = {
		{"opened", true, false, 1, old_map},
		{"opened, a named new file", false, false, 1, old_map},
		{"written, a named new file", false, false, 2, old_map},
		{"written in place", true, true, 2, ""},
		{"committed", true, false, 3, new_map},
		{"committed in place", true, true, 3, new_map},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		fake::Reset();
		fake::Make("d/q2.map", old_map);
		fake::world().vanishing = c.vanishing;
		if (c.locked)
			fake::world().locked.insert("d");
		auto *out = new Output; // the process ends with it open
		ASSERT_TRUE(out->Open("d/q2.map", new_map.size()));
		if (c.steps >= 2) {
			ASSERT_TRUE(WriteMap(*out));
		}
		if (c.steps >= 3) {
			ASSERT_TRUE(out->Commit());
		}
		fake::Interrupt();
		EXPECT_EQ(fake::Bytes("d/q2.map"), c.left);
		EXPECT_EQ(Names(), std::vector<std::string>{"d/q2.map"});
		fake::world().open.clear(); // gone with the process
		if (c.steps < 3)
			out->Discard();
		delete out;
	}
}

// An interrupt that comes from a thread of its own while the map is being
// written in place, as a console's Ctrl-C does on Windows, strikes only
// once that write is done: the file is left empty, never with the rest of
// the write after the cleanup.
TEST_F(Files, InterruptInTheMiddleOfAWriteInPlace)
{
	const std::string pieces(300u << 10, 'p');
	const struct {
		const char *name;
		const std::string &map;
		bool commit; // the write comes at the commit, of what was carried
	} cases[] = {
		{"a write of whole pieces", pieces, false},
		{"the last write, at the commit", new_map, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		fake::Reset();
		fake::Make("d/q2.map", old_map);
		fake::world().locked.insert("d");
		auto *out = new Output; // the process ends with it open
		ASSERT_TRUE(out->Open("d/q2.map", c.map.size()));
		if (!c.commit)
			fake::world().interrupt_in_write = true;
		(void)out->Write(c.map.data(), c.map.size());
		if (c.commit) {
			fake::world().interrupt_in_write = true;
			(void)out->Commit();
		}
		EXPECT_FALSE(fake::world().interrupt_in_write) << "no write was interrupted";
		const std::string left = fake::Bytes("d/q2.map");
		EXPECT_TRUE(left.empty()) << left.size() << " bytes left";
		fake::world().open.clear(); // gone with the process
		delete out;
	}
}

// A regular input whose size, time of change or time of status change
// differs after the last read from when it was opened is reported, and so
// is one whose window met a page the disk could not give; standard input
// is left at the end of what was converted.
TEST_F(Files, InputThatChangesWhileRead)
{
	const struct {
		const char *name;
		std::function<void(fake::Node &)> change;
		int error; // what CheckRead reports, or 0
	} cases[] = {
		{"unchanged", [](fake::Node &) {}, 0},
		{"shorter", [](fake::Node &n) { n.bytes.resize(3); }, mapmorph::sys::changed_error},
		{"longer", [](fake::Node &n) { n.bytes += "more"; }, mapmorph::sys::changed_error},
		{"rewritten, same size", [](fake::Node &n) { n.modified++; }, mapmorph::sys::changed_error},
		{"rewritten, its time set back", [](fake::Node &n) { n.changed++; }, mapmorph::sys::changed_error},
		{"a page the disk could not give", [](fake::Node &) { fake::world().map_read_errors++; }, EIO},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		fake::Reset();
		auto node = fake::Make("(stdin)", old_map);
		mapmorph::sys::StandardInput();
		ASSERT_TRUE(mapmorph::sys::Seek(0, 3) == 0); // read from already
		Input at;
		ASSERT_TRUE(at.Open("-"));
		EXPECT_EQ(at.Size(), old_map.size() - 3);
		ASSERT_NE(at.Map(0, at.Size()), nullptr);
		c.change(*node);
		EXPECT_EQ(at.CheckRead(), c.error == 0);
		EXPECT_EQ(at.Error(), c.error);
		uint64_t pos = 0;
		ASSERT_EQ(mapmorph::sys::Offset(0, &pos), 0);
		EXPECT_EQ(pos, old_map.size());
	}
}

// A file the system will not map is read as a stream instead, but for a
// lack of memory, which mapping it reports again.
TEST_F(Files, InputThatCannotBeMapped)
{
	const struct {
		const char *name;
		int error; // of the first Map, or 0
		uint64_t map_size;
	} cases[] = {
		{"mapped", 0, old_map.size()},
		{"refused", EACCES, 0},
		{"no such device", ENODEV, 0},
		{"no memory", ENOMEM, old_map.size()},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		fake::Reset();
		fake::Make("sin.map", old_map);
		if (c.error != 0)
			fake::world().fail["Map"] = c.error;
		Input in;
		ASSERT_TRUE(in.Open("sin.map"));
		EXPECT_EQ(in.MapSize(), c.map_size);
		EXPECT_EQ(in.MapSize(), c.map_size); // asked of the system once
		EXPECT_EQ(in.Size(), old_map.size());
	}
}

} // namespace
