// The temporary file and the undo list: a new file made beside the one it
// is to replace, kept at a name or by a rename, or discarded; and what an
// interrupt undoes, for every file that any thread of the process writes.
// This is the mechanism only: how an output uses it is output.h's.
#ifndef MAPMORPH_TEMPFILE_H
#define MAPMORPH_TEMPFILE_H

#include "system.h"

#include <cstdint>

namespace mapmorph {
namespace file {

// Held while a step changes the files together with what the undo list
// says of them, so that the cleanup of an interrupt sees both as they were
// before the step or both as they are after it. It holds back the
// interrupts of this thread and takes the lock of the undo list, which
// the cleanup takes too, whichever thread it runs in. Steps may be nested
// in one thread: a step made of steps is one step.
class Change {
public:
	Change();
	~Change();
	Change(const Change &) = delete;
	Change &operator=(const Change &) = delete;

private:
	// Constructed before the lock is taken and destroyed after it is
	// given back: an interrupt never strikes this thread while it holds
	// the lock, so the cleanup never waits for its own thread.
	sys::Hold hold_;
};

// One thing that an interrupt, or a discard, undoes: a name to remove, or
// an open file to empty. It stands in the one undo list while it has
// something to undo, and an interrupt then undoes it in the same way as
// Run does. Each call is a step of its own (Change).
class Undo {
public:
	Undo() = default;
	~Undo();
	Undo(const Undo &) = delete;
	Undo &operator=(const Undo &) = delete;

	// From now on the undo removes `name` in place's directory; place
	// must live as long as this does.
	void Remove(const sys::Place &place, const sys::Name &name);
	// From now on the undo empties the open file h.
	void Empty(sys::Handle h);
	// From now on there is nothing to undo.
	void Clear();
	// Undoes it now, as an interrupt would, and then there is nothing.
	void Run();

private:
	enum class What { nothing, remove, empty };

	static void CleanUp();
	void Set(What what);
	void Do() const;
	void Link();
	void Unlink();

	What what_ = What::nothing;
	const sys::Place *place_ = nullptr;
	sys::Name name_;
	sys::Handle file_ = sys::no_handle;
	Undo *next_ = nullptr; // the next in the undo list
};

// A new file beside another, which takes that file's place or is dropped:
// it has a name of its own only where the system cannot make it vanish by
// itself. An interrupt may strike at any point; each arrow is one step,
// after which the undo is what the state says:
//
//   none     nothing made; nothing to undo.
//   unnamed  open, without a name: it vanishes with the process by
//            itself; nothing to undo.
//   named    open, or closed, under its temporary name beside the place:
//            the undo removes that name.
//   kept     at the place's own name, open until Close: nothing to undo.
//
//   none -Create-> unnamed, or named where nothing vanishes by itself
//   unnamed -KeepAtName-> kept
//   unnamed -TakeTempName-> named
//   named -Close-> named, closed
//   named, closed -RenameOver-> kept
//   any -Discard-> none (the undo runs: a temporary name is removed)
class TempFile {
public:
	TempFile() = default;
	// Discards the file unless it was kept.
	~TempFile();
	TempFile(const TempFile &) = delete;
	TempFile &operator=(const TempFile &) = delete;

	// Makes the file beside `place`, with permissions `perm` (less the
	// umask), trying new names while one is taken. place must live as
	// long as this does.
	int Create(const sys::Place &place, uint32_t perm);
	// Gives an unnamed file place's own name, where no file has it yet
	// (EEXIST where one does; EOPNOTSUPP where the system keeps such a
	// file only under the name it was made with). What the close will
	// report is asked first, while the file has no name: once it has
	// one, a failure could be undone only by removing that name, which
	// by then may hold another run's file. EMFILE or ENFILE: there was
	// no descriptor left to ask with.
	int KeepAtName();
	// Gives an unnamed file its temporary name, trying new names while
	// one is taken; a named one keeps its own.
	int TakeTempName();
	// Closes the file, which keeps its name; a failed close has closed
	// it all the same.
	int Close();
	// Renames a named, closed file over place's own name.
	int RenameOver();
	// Drops a file not kept: removes its temporary name and closes it.
	void Discard();

	sys::Handle Handle() const { return file_; }
	bool Named() const { return state_ == State::named; }

private:
	enum class State { none, unnamed, named, kept };

	State state_ = State::none;
	const sys::Place *place_ = nullptr;
	sys::Name temp_; // the temporary name
	sys::Handle file_ = sys::no_handle;
	Undo undo_;
};

} // namespace file
} // namespace mapmorph

#endif
