// A system in memory for the file layer's tests: the primitives of
// system.h over a few named files, with a failure placed at any primitive
// and an interrupt that can strike between any two steps.
#ifndef MAPMORPH_FAKE_SYSTEM_H
#define MAPMORPH_FAKE_SYSTEM_H

#include "system.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace fake {

using mapmorph::sys::Handle;

struct Node {
	std::string bytes;
	uint64_t index = 0;
	mapmorph::sys::Kind kind = mapmorph::sys::Kind::regular;
	uint32_t mode = 0644;
	uint32_t owner = 0;
	int64_t modified = 0;
	int64_t changed = 0; // moves with every change, and cannot be set back
};

struct World {
	// Files by path, "dir/name"; a path's directory is what stands
	// before its last "/".
	std::map<std::string, std::shared_ptr<Node>> files;
	// Symbolic links: path to the path they name.
	std::map<std::string, std::string> links;
	// Directories where no new file may be made.
	std::set<std::string> locked;
	// Directories where no file may be renamed over another's.
	std::set<std::string> sticky;
	// New files vanish by themselves until kept, as O_TMPFILE's do.
	bool vanishing = true;
	// The next call of each primitive named here fails with its code,
	// after as many calls as `pass` lets through.
	std::map<std::string, int> fail;
	std::map<std::string, int> pass;
	// Pages of mapped windows the disk could not give, as MapReadErrors
	// counts them.
	uint64_t map_read_errors = 0;
	// The size of every write that reached a file, in order.
	std::vector<size_t> writes;
	// Set by OnInterrupt.
	void (*cleanup)() = nullptr;
	// Hold: how deep.
	int held = 0;
	// An interrupt that came while they were held back, to strike when
	// the hold ends.
	bool pending = false;
	// An interrupt comes halfway through the next write, from a thread of
	// its own, as a console's Ctrl-C does on Windows.
	bool interrupt_in_write = false;

	struct Open {
		std::shared_ptr<Node> node;
		uint64_t pos = 0;
		bool vanishes = false; // a new file not yet kept
		bool closed = false;
	};
	std::map<Handle, Open> open;
	std::map<Handle, std::string> dirs;
	Handle next = 100;
	uint64_t next_index = 1;
};

// The world the primitives act on; Reset makes it new and empty.
World &world();
void Reset();

// Makes a regular file with these bytes.
std::shared_ptr<Node> Make(const std::string &path, const std::string &bytes);
// The bytes at path, or "(none)".
std::string Bytes(const std::string &path);
// An interrupt now: the cleanup runs, or, while the interrupts are held
// back, once the hold ends; then the process ends, which takes every file
// that vanishes.
void Interrupt();

} // namespace fake

#endif
