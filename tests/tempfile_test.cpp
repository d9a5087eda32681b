// The temporary file and the undo list themselves, against a system in
// memory: what an interrupt, or a discard, leaves after each step of a
// temporary file, several records at once, and a record that was undone
// or dropped already.
#include "fake_system.h"
#include "output.h"
#include "tempfile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace {

using mapmorph::file::TempFile;
using mapmorph::file::Undo;
using mapmorph::sys::Place;

const std::string bytes = "a map\n";

// The paths in the world.
std::vector<std::string> Names()
{
	std::vector<std::string> names;
	for (const auto &entry : fake::world().files)
		names.push_back(entry.first);
	return names;
}

// The place of d/q2.map, where no file is yet.
Place NewPlace()
{
	Place place;
	mapmorph::sys::Handle made = mapmorph::sys::no_handle;
	EXPECT_EQ(mapmorph::sys::LocateNew("d/q2.map", &place, &made), 0);
	return place;
}

// The steps of a temporary file after its creation, in order, up to the
// first that fails: its error, or 0.
using Step = int (TempFile::*)();
// cppcheck-suppress constParameter ; each step changes it
int Take(TempFile &t, const std::vector<Step> &steps)
{
	for (Step step : steps) {
		if (int error = (t.*step)())
			return error;
	}
	return 0;
}

class TempFiles : public testing::Test {
protected:
	void SetUp() override { fake::Reset(); }
};

// After each step, an interrupt and a discard leave the same: nothing but
// a file that was kept at the place's own name.
TEST_F(TempFiles, InterruptAndDiscardAfterEachStep)
{
	const struct {
		const char *name;
		bool vanishing; // the system makes new files that vanish by themselves
		std::vector<Step> steps;
		bool kept; // the file stands at d/q2.map
	} cases[] = {
		{"created, vanishing", true, {}, false},
		{"created, named", false, {}, false},
		{"named", true, {&TempFile::TakeTempName}, false},
		{"named, closed", true, {&TempFile::TakeTempName, &TempFile::Close}, false},
		{"created named, named again, closed", false, {&TempFile::TakeTempName, &TempFile::Close}, false},
		{"renamed over the name",
		 true,
		 {&TempFile::TakeTempName, &TempFile::Close, &TempFile::RenameOver},
		 true},
		{"kept at the name", true, {&TempFile::KeepAtName}, true},
		{"kept at the name, closed", true, {&TempFile::KeepAtName, &TempFile::Close}, true},
	};
	for (bool interrupt : {true, false}) {
		for (const auto &c : cases) {
			SCOPED_TRACE(std::string(c.name) + (interrupt ? ", interrupted" : ", discarded"));
			fake::Reset();
			fake::world().vanishing = c.vanishing;
			Place place = NewPlace();
			auto temp = std::make_unique<TempFile>();
			ASSERT_EQ(temp->Create(place, 0600), 0);
			EXPECT_EQ(Names().size(), c.vanishing ? 0u : 1u);
			ASSERT_EQ(Take(*temp, c.steps), 0);
			mapmorph::sys::Handle h = temp->Handle();
			if (h != mapmorph::sys::no_handle) {
				ASSERT_EQ(mapmorph::sys::Write(h, bytes.data(), bytes.size()), 0);
			}
			if (interrupt) {
				fake::Interrupt();
				fake::world().open.clear(); // gone with the process
			}
			temp.reset(); // discards what was not kept
			EXPECT_EQ(Names(), c.kept ? std::vector<std::string>{"d/q2.map"} : std::vector<std::string>{});
			EXPECT_EQ(fake::world().held, 0);
			mapmorph::sys::Release(place);
		}
	}
}

// A step that fails leaves the file as it was, and its undo with it.
TEST_F(TempFiles, FailedSteps)
{
	const struct {
		const char *primitive;
		std::vector<Step> steps; // the last one fails
		size_t names;            // before the discard
	} cases[] = {
		{"Persist", {&TempFile::TakeTempName}, 0},
		{"RenameOver", {&TempFile::TakeTempName, &TempFile::Close, &TempFile::RenameOver}, 1},
		{"PersistAtName", {&TempFile::KeepAtName}, 0},
		{"TryClose", {&TempFile::KeepAtName}, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.primitive);
		fake::Reset();
		Place place = NewPlace();
		{
			TempFile temp;
			ASSERT_EQ(temp.Create(place, 0600), 0);
			fake::world().fail[c.primitive] = EIO;
			EXPECT_EQ(Take(temp, c.steps), EIO);
			EXPECT_EQ(Names().size(), c.names);
			EXPECT_EQ(temp.Named(), c.names == 1);
		}
		EXPECT_EQ(Names(), std::vector<std::string>{});
		mapmorph::sys::Release(place);
	}
}

// An interrupt undoes every record that has something to undo, and only
// those: not one cleared, run already or destroyed, whose name may by then
// be another file's.
TEST_F(TempFiles, UndoList)
{
	Place place = NewPlace();
	fake::Make("d/a", bytes);
	fake::Make("d/b", bytes);
	fake::Make("d/c", bytes);
	fake::Make("d/d", bytes);
	auto emptied = fake::Make("d/e", bytes);
	mapmorph::sys::Handle e = mapmorph::sys::no_handle;
	ASSERT_EQ(mapmorph::sys::OpenWrite("d/e", &e), 0);
	Undo a, b, c, empty;
	auto d = std::make_unique<Undo>();
	a.Remove(place, mapmorph::sys::Name{'a'});
	b.Remove(place, mapmorph::sys::Name{'b'});
	c.Remove(place, mapmorph::sys::Name{'c'});
	d->Remove(place, mapmorph::sys::Name{'d'});
	empty.Empty(e);
	b.Clear();
	c.Run();
	EXPECT_EQ(fake::Bytes("d/c"), "(none)");
	fake::Make("d/c", bytes); // another file at the name since
	d.reset();
	fake::Interrupt();
	EXPECT_EQ(Names(), (std::vector<std::string>{"d/b", "d/c", "d/d", "d/e"}));
	EXPECT_EQ(emptied->bytes, "");
	a.Clear();
	empty.Clear();
	mapmorph::sys::Release(place);
}

// A file made through a dangling link is removed by an interrupt before
// the commit, and its name, which the map then has, is kept after it.
TEST_F(TempFiles, InterruptAroundTheCommitThroughADanglingLink)
{
	for (bool commit : {false, true}) {
		SCOPED_TRACE(commit ? "committed" : "written");
		fake::Reset();
		fake::world().links["d/q2.map"] = "e/target.map";
		auto *out = new mapmorph::file::Output; // the process ends with it open
		ASSERT_TRUE(out->Open("d/q2.map", bytes.size()));
		ASSERT_TRUE(out->Write(bytes.data(), bytes.size()));
		if (commit) {
			ASSERT_TRUE(out->Commit());
		}
		fake::Interrupt();
		EXPECT_EQ(fake::Bytes("e/target.map"), commit ? bytes : "(none)");
		EXPECT_EQ(Names(), commit ? std::vector<std::string>{"e/target.map"} : std::vector<std::string>{});
		fake::world().open.clear(); // gone with the process
		delete out;
	}
}

} // namespace
