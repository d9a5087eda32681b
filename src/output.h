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

#include "convert.h"
#include "system.h"

#include <cstdint>

namespace mapmorph::file {

// What an interrupt must undo for one output; the cleanup that runs on an
// interrupt walks every registered one. Set up beforehand, since the
// cleanup may only make the system calls that are safe in a handler.
struct Undo {
	enum What { nothing, remove_temp, empty_file };
	volatile What what = nothing;
	sys::Place place;                  // where the output stands
	sys::Name temp;                    // the new file's temporary name
	sys::Handle file = sys::no_handle; // the output written in place
	sys::Name created;                 // a file made through a dangling link: removed too
	Undo *next = nullptr;
};

class Output : public Sink {
public:
	Output() = default;
	// Discards the output unless Commit succeeded.
	~Output() override;
	Output(const Output &) = delete;
	Output &operator=(const Output &) = delete;

	// Takes the descriptor that path names (/dev/fd/N), if it does,
	// before the run opens any of its own that could take that number.
	// Open then writes to it. False when the descriptor is not open
	// (Error() says why): from then on path may name another file.
	bool Claim(const char *path);
	// Opens the output named by path; `size` is about what the map will
	// take. Links are followed by the system: the file they name is
	// replaced, or, for a dangling link, created.
	bool Open(const char *path, uint64_t size);
	// Writes to standard output as it is: no reopening, no truncation.
	bool OpenStandard();

	// Writes the map's next bytes. A file is written in whole pieces of
	// 128 KiB: what is left past the last whole piece is carried to the
	// next write, and the last of it is written by Commit.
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
	// True when Claim found a descriptor named by path.
	bool Claimed() const { return claimed_ != sys::no_handle; }

private:
	// The states, and what holds in each, since an interrupt may come
	// at any point:
	//
	//   closed    nothing is open; nothing to undo.
	//   direct    file_ is written as it is; nothing to undo, and
	//             nothing is closed that the process was handed.
	//   replace   file_ is the new file beside place_. Without a name
	//             (temp_named_ false) it vanishes by itself; with one,
	//             the cleanup removes temp_ (Undo::remove_temp). A file
	//             made through a dangling link is removed with it.
	//   in_place  file_ is the old output, emptied; the cleanup empties
	//             it again through file_ (Undo::empty_file).
	//
	//   closed -Open-> direct | replace | in_place
	//   replace -Commit: sync (over an old file), keep under temp_, close,
	//            rename-> closed (placed)
	//   replace, a new output that vanishes -Commit: try the close, keep
	//            under place_'s own name, close-> closed (placed); where
	//            a file took that name by then, as over an old file
	//   in_place -Commit: trim, close-> closed
	//   any -Discard or failure-> closed, the old output as it was
	enum class Mode { closed, direct, replace, in_place };

	bool Fail(int error);
	bool Direct(sys::Handle h, bool owned);
	bool OpenFile(const char *path, uint64_t size);
	bool Replace(sys::Handle old, const sys::Info &info, uint64_t size);
	bool InPlace(sys::Handle old, uint64_t size);
	void Reserve(uint64_t size);
	int Send(const char *a, size_t an, const char *b, size_t bn);
	bool Put(const char *buf, size_t n);
	bool Flush();
	bool Carry(const char *buf, size_t n);
	bool Trim();
	bool Place();
	bool Rename();
	bool NameNew();
	void SetUndo(Undo::What what);

	Mode mode_ = Mode::closed;
	sys::Handle file_ = sys::no_handle;
	bool owned_ = false;      // file_ is closed by this output
	bool temp_named_ = false; // the new file has its temporary name
	bool replaces_ = false;   // the new file takes the place of an old one
	bool synced_ = false;     // the new file has reached the disk (Complete)
	uint64_t reserved_ = 0;   // bytes asked of the file system up front
	Bytes carry_;             // the bytes past the last whole piece written
	Undo undo_;
	bool registered_ = false;
	sys::Handle claimed_ = sys::no_handle;
	int claim_error_ = 0;
	int error_ = 0;
};

// True when path, as the output, names standard output: "-", or another
// name of the file standard output is, such as /dev/stdout.
bool IsStandardOutput(const char *path);

} // namespace mapmorph::file

#endif
