// The output: how a map is written, the same on every system.
//
// A regular file, or a name where none is yet, is replaced: the map goes
// to a new file beside it, which takes the old one's place only once the
// whole map is written and closed. Until then, and after any failure or
// interrupt, the old output is as it was. Where the system lets no new
// file be made there, or none be renamed over the old one, the old file
// is written in place and emptied after a failure. Standard output, an
// open descriptor named by path, a FIFO or a device is written directly.
//
// Every failure keeps the system's error code, for sys::Reason. The
// system's calls are sys's (system.h); this layer holds the decisions.
#ifndef MAPMORPH_OUTPUT_H
#define MAPMORPH_OUTPUT_H

#include "bytes.h"
#include "stream.h"
#include "system.h"
#include "tempfile.h"

#include <cstdint>
#include <variant>

namespace mapmorph {
namespace file {

class Output : public Sink {
public:
	Output() = default;
	// Discards the output unless Commit succeeded.
	~Output() override; // NOLINT(bugprone-exception-escape): see output.cpp
	Output(const Output &) = delete;
	Output &operator=(const Output &) = delete;

	// Takes the descriptor that path names (/dev/fd/N), if it does,
	// before the run opens any of its own that could take that number.
	// Open then writes to it. False when the descriptor is not open
	// (Error() says why): from then on path may name another file.
	bool Adopt(const char *path);
	// Opens the output named by path; `size` is about what the map will
	// take. Links are followed by the system: the file they name is
	// replaced, or, for a dangling link, created.
	bool Open(const char *path, uint64_t size);
	// Writes to standard output as it is: no reopening, no truncation.
	bool OpenStandard();

	// Writes the map's next bytes. A file is written in whole pieces of
	// base_block bytes: what is left past the last whole piece is carried
	// to the next write, and the last of it is written by Commit.
	bool Write(const char *buf, size_t n) override;
	// Does what of Commit may come before the output takes its place:
	// writes what is carried, gives back the room not used and, for a
	// file that replaces another, waits for the disk. Optional; false
	// on a failure, after which only Discard is left.
	bool Complete();
	// Closes the output and puts it in place of the old one. From then on
	// an interrupt leaves it there.
	bool Commit();
	// Drops what was written: removes the new file, or empties the old one
	// written in place. What went to a direct output stays there.
	void Discard();
	int Error() const { return error_; }
	// True when Adopt found a descriptor named by path.
	bool Adopted() const { return adopted_ != sys::no_handle; }

private:
	// The ways an output is written, each with its own state. Open picks
	// one, Commit and Discard end it, and an interrupt may come at any
	// point: each step that changes what it would undo is one Change
	// (tempfile.h).
	//
	//   none -Open-> Direct | Replacing | InPlace
	//   Direct -Commit: close what this output opened-> none
	//   Replacing, over no file, unnamed -Commit: keep at the name,
	//            close-> none (placed); where a file took the name by
	//            then, as over a map
	//   Replacing -Commit: sync (over a map), name, close, rename-> none
	//            (placed; a made file's undo cleared in the same step)
	//   InPlace -Commit: trim, clear the undo, close-> none
	//   any -Discard, or a failure and then Discard-> none, the old
	//            output as it was
	//
	// Written as it is: nothing to undo, and nothing is closed that the
	// process was handed.
	struct Direct {
		sys::Handle file = sys::no_handle;
		bool owned = false; // closed by this output
	};
	// What stands at the name that a new file replaces.
	enum class Target {
		none, // nothing: a new file that vanishes takes the name itself
		made, // a file made through a dangling link for the map (made_)
		map,  // an old output, which stays whole until the new one is
	};
	// A new file beside the old output takes its place at the commit.
	struct Replacing {
		explicit Replacing(Target t) : target(t) {}
		TempFile temp;
		Target target;
		bool synced = false; // the new file has reached the disk (Complete)
	};
	// The old output written over, emptied after a failure and by an
	// interrupt.
	struct InPlace {
		sys::Handle file = sys::no_handle;
		Undo undo;
	};
	// What stands at the output's name before it is written: a file,
	// opened to see what it is, or none yet.
	struct Found {
		sys::Handle file = sys::no_handle;
		sys::Info info;
		bool made = false; // made just now, through a dangling link
	};

	bool Failed(int error);
	int Look(const char *path, Found *old);
	bool StartDirect(sys::Handle h, bool owned);
	int StartReplacing(Target target);
	bool Ready(const Found &old, int error, uint64_t size);
	bool StartInPlace(sys::Handle old, uint64_t size);
	sys::Handle File() const;
	void Reserve(uint64_t size);
	int Send(const char *a, size_t an, const char *b, size_t bn);
	bool Put(const char *buf, size_t n);
	bool Flush();
	bool Carry(const char *buf, size_t n);
	bool Trim();
	bool CloseDirect(const Direct &direct);
	bool CloseInPlace(InPlace &in_place);
	bool NameNew(Replacing &r);
	bool Rename(Replacing &r);

	std::variant<std::monostate, Direct, Replacing, InPlace> way_;
	sys::Place place_;      // where the output stands, once known
	Undo made_;             // removes a file made through a dangling link
	uint64_t reserved_ = 0; // bytes asked of the file system up front
	Bytes carry_;           // the bytes past the last whole piece written
	sys::Handle adopted_ = sys::no_handle;
	int adopt_error_ = 0;
	int error_ = 0;
};

// True when path, as the output, names standard output: "-", or another
// name of the file standard output is, such as /dev/stdout.
bool IsStandardOutput(const char *path);

} // namespace file
} // namespace mapmorph

#endif
