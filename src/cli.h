// The command line: what a run is asked to do, read from its words alone,
// before any file is looked at.
//
//	mapmorph -q [--whole-map] sin.map q2.map
//	mapmorph -q [--whole-map] -t DIR sin.map...
//	mapmorph -s q2.map sin.map
//	mapmorph --help | -h
//	mapmorph --version
#ifndef MAPMORPH_CLI_H
#define MAPMORPH_CLI_H

#include <string>
#include <vector>

namespace cli {

// What every command line refused for its form shows after its message,
// before a line that points to --help.
extern const char syntax[];
// What --help shows.
extern const char usage[];

enum class Mode { none, q2, sin };

// One map and the output it goes to.
struct Job {
	const char *input;
	std::string output;
};

struct Command {
	enum Action { convert, help, version, refuse };
	Action action = convert;
	std::string refusal; // for refuse: the message, the syntax text included
	Mode mode = Mode::none;
	bool whole_map = false;
	const char *directory = nullptr; // -t DIR
	// The maps and their outputs, as far as the words name them, even
	// when the command line is refused: a refusal must not go where
	// the map was to go either.
	std::vector<Job> jobs;
};

// Reads the options and the paths. The options end at the first path, at
// "--" or at a "-" alone; a word after the first path that reads as an
// option is refused, unless "--" came before it.
Command Parse(int argc, char *const argv[]);

} // namespace cli

#endif
