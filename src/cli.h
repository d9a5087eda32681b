// The command line: what a run is asked to do, read from its words alone,
// before any file is looked at.
//
//	mapmorph -q [--whole-map] [--force] [--strict] sin.map q2.map
//	mapmorph -q [--whole-map] [--force] [--strict] -t DIR sin.map...
//	mapmorph -s q2.map sin.map
//	mapmorph --help | -h | /? (Windows)
//	mapmorph --version
//	mapmorph.exe a.map b.map...    (Windows: maps dropped on it in Explorer)
#ifndef MAPMORPH_CLI_H
#define MAPMORPH_CLI_H

#include <string>
#include <vector>

namespace cli {

// What --help shows.
extern const char usage[];

// Which way a map is converted: to Q2 (-q) or to SiN (-s); none until a
// switch says.
enum class Direction { none, q2, sin };

// One map and the output it goes to.
struct Job {
	std::string input;
	std::string output;
	bool unmatched = false; // input is a pattern that matches no file
	// Why this map alone is not converted, the message and its line end;
	// empty when it is to be converted.
	std::string refusal;
};

struct Command {
	enum Action { convert, help, version, refuse };
	Action action = convert;
	std::string refusal; // for refuse: the message, the syntax text included
	Direction direction = Direction::none;
	bool whole_map = false;
	bool force = false;              // replace an output that is itself a SiN map to convert
	bool strict = false;             // a map with notices is not written, and fails with 1
	const char *directory = nullptr; // -t DIR
	// Maps dropped on the program: each goes to its own output beside
	// it, and a job's refusal stops that map alone.
	bool dropped = false;
	// The maps and their outputs, as far as the words name them, even
	// when the command line is refused: a refusal must not go where
	// the map was to go either.
	std::vector<Job> jobs;
};

// What only the system can say about paths, given by the caller, so that
// the words are read alike on every system.
struct Names {
	// Where no shell has expanded the patterns (cmd on Windows): true
	// when path is a pattern, the paths it matches put into *paths in
	// order. Null: every path stands for itself.
	bool (*expand)(const char *path, std::vector<std::string> *paths) = nullptr;
	// The name the system keeps a path's file under: paths with one key
	// are written to one file. Null: the path's bytes.
	std::string (*key)(const char *path) = nullptr;
	// The console is the program's own, as Explorer opens one for a double
	// click on the program or for files dropped on it: no word at all is
	// then a double click, and words that are all existing files are the
	// maps dropped. False: neither is ever taken so.
	bool own_console = false;
	// True when path names an existing regular file, through any links.
	// Null: none does.
	bool (*is_file)(const char *path) = nullptr;
};

// Reads the options and the paths. The options end at the first path, at
// "--" or at a "-" alone; a word after the first path that reads as an
// option is refused, unless "--" came before it. A pattern stands for the
// maps it matches; with -t each map's, without -t only the input's, which
// must then match one: a pattern never picks the file to write. -q and
// -s together are refused, whichever comes first.
//
// On a console of the program's own, words that are all existing files,
// none a switch, are maps dropped on it: each is converted to NAME.q2.map
// beside it, NAME being its file name less a final ".map" in any letter
// case. A map whose output would be another map dropped, or the output of
// one before it, is refused alone. No word at all says how to drop a map
// or run the program from a console.
Command Parse(int argc, char *const argv[], const Names &names = Names());

} // namespace cli

#endif
