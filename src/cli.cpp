// The command line, read with the C library's getopt_long (MinGW-w64 has
// it too).
#include "cli.h"
#include "startup.h"
#include "system.h"

#include "messages.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string_view>

#include <getopt.h>

namespace cli {

// The help line and the manual's place are each system's (startup.h);
// clang-format would join each to the line before it.
// clang-format off
const char usage[] = "usage:\n"
		     " mapmorph -q [--whole-map] [--force] [--strict] sin.map q2.map\n"
		     " mapmorph -q [--whole-map] [--force] [--strict] -t DIR sin.map...\n"
		     " mapmorph -s q2.map sin.map\n"
		     "options:\n"
		     " -q                         convert SiN to Q2 (-Q too)\n"
		     " -s                         convert Q2 to SiN: not implemented (-S too)\n"
		     " --whole-map                convert every face line, also those after \"// entity\"\n"
		     " --force                    replace an output that is itself a SiN map to convert\n"
		     " --strict                   write no map that a notice tells of, and exit with 1\n"
		     " -t DIR, --target-directory=DIR\n"
		     "                            write each map into DIR, under its own file name\n"
		     MAPMORPH_HELP_LINE
		     " --version                  print the version and exit\n"
		     " --                         end the options: what follows are paths\n"
		     "\"-\" as a path is standard input or standard output.\n"
		     MAPMORPH_MANUAL_LINE;
// clang-format on

namespace {

namespace msg = mapmorph::msg;

// A message of messages.h with each %s in turn replaced by the next of
// `words`.
std::string Fill(std::string_view format, std::initializer_list<std::string_view> words)
{
	std::string out;
	const std::string_view *word = words.begin();
	for (size_t at = 0; at < format.size(); at++) {
		if (format.compare(at, 2, "%s") == 0 && word != words.end()) {
			out += *word++;
			at++;
		} else {
			out += format[at];
		}
	}
	return out;
}

// The long options without a letter of their own.
constexpr int whole_map_option = 256;
constexpr int version_option = 257;
constexpr int force_option = 258;
constexpr int strict_option = 259;

const option long_options[] = {
	{"whole-map", no_argument, nullptr, whole_map_option},
	{"force", no_argument, nullptr, force_option},
	{"strict", no_argument, nullptr, strict_option},
	{"target-directory", required_argument, nullptr, 't'},
	{"help", no_argument, nullptr, 'h'},
	{"version", no_argument, nullptr, version_option},
	{nullptr, 0, nullptr, 0},
};

// "+": the options end at the first path, where glibc would otherwise go
// on looking for options among the paths. ":": a missing DIR is told
// apart from an unknown option. The mode switch in either case.
constexpr char short_options[] = "+:qQsSt:h";

// The option getopt refused, as it was written: "-x" for a letter, which
// may stand in a group such as "-qx", the whole word for a long option.
std::string Written(const char *word, int letter)
{
	if (word[0] == '-' && word[1] == '-')
		return word;
	if (letter > ' ' && letter < 0x7f)
		return std::string{'-', static_cast<char>(letter)};
	return word; // a byte of a letter that is not ASCII
}

// The option as written, without the value given to it after "=".
std::string OptionName(const char *word, int letter)
{
	std::string name = Written(word, letter);
	return name.substr(0, name.find('='));
}

// The map's own file name: what follows the last separator, trailing ones
// dropped, as cp takes it ("sin/a.map" and "sin/a.map/" give "a.map").
std::string_view FileName(std::string_view path)
{
	while (path.size() > 1 && std::strchr(mapmorph::sys::trailing_separators, path.back()) != nullptr)
		path.remove_suffix(1);
	size_t at = path.find_last_of(mapmorph::sys::separators);
	return at == std::string_view::npos ? path : path.substr(at + 1);
}

// Where -t DIR puts the map at `path`: DIR, a separator unless DIR ends in
// one, and the map's file name.
std::string TargetPath(std::string_view dir, std::string_view path)
{
	std::string out(dir);
	if (!out.empty() && std::strchr(mapmorph::sys::separators, out.back()) == nullptr)
		out += mapmorph::sys::separator;
	out += FileName(path);
	return out;
}

// The name the system keeps the file at path under.
std::string Key(const Names &names, const char *path)
{
	return names.key != nullptr ? names.key(path) : path;
}

// The first refusal is the one that counts.
void Refuse(Command &c, std::string message)
{
	if (c.action != Command::refuse) {
		c.action = Command::refuse;
		c.refusal = std::move(message);
	}
}

// A command line that is not of the syntax: the message, if any, the
// syntax text and where to learn more.
void Misuse(Command &c, const std::string &message)
{
	Refuse(c, message + msg::syntax + msg::help_pointer);
}

// A word after the first map that reads as an option, or nullptr. The
// options end at the first map, so that a name that begins with "-",
// which a shell pattern may give, never changes what the run does: such a
// word is refused rather than taken as a map or as an option. After "--"
// every word is a path, and "-" alone is standard input or output.
const char *OptionAfterMaps(const std::vector<const char *> &paths, bool after_dashes)
{
	if (after_dashes)
		return nullptr;
	for (size_t i = 1; i < paths.size(); i++)
		if (paths[i][0] == '-' && paths[i][1] != '\0')
			return paths[i];
	return nullptr;
}

// A word that asks for help wherever it stands, as "/?" does on Windows.
bool AsksForHelp(const std::vector<const char *> &paths)
{
	for (const char *path : paths)
		if (mapmorph::sys::AsksForHelp(path))
			return true;
	return false;
}

// The direction a switch asks for. The two directions conflict: the last
// one given would otherwise win without a word. The same one twice, in
// either case, is that one.
void SetDirection(Command &c, Direction direction, const std::string &written, std::string &first)
{
	if (c.direction == Direction::none) {
		c.direction = direction;
		first = written;
	} else if (c.direction != direction) {
		Misuse(c, Fill(msg::conflict, {first, written}));
	}
}

// The maps the paths name, their outputs still to be given: a path
// itself, or the files a pattern matches; a pattern that matches none
// stays, marked, to be reported as a map that is not there.
std::vector<Job> Maps(const Names &names, const std::vector<const char *> &paths)
{
	std::vector<Job> maps;
	std::vector<std::string> matched;
	for (const char *path : paths) {
		matched.clear();
		if (names.expand == nullptr || !names.expand(path, &matched))
			maps.push_back({path, "", false, ""});
		else if (matched.empty())
			maps.push_back({path, "", true, ""});
		for (std::string &name : matched)
			maps.push_back({std::move(name), "", false, ""});
	}
	return maps;
}

// Without -t: the map to read may be a pattern, which must then match
// one file; the file to write is taken as typed, so that no pattern picks
// a map to be written over.
void Single(Command &c, const Names &names, const char *input, const char *output)
{
	std::vector<Job> maps = Maps(names, {input});
	maps[0].output = output;
	c.jobs.push_back(maps[0]);
	if (maps.size() > 1)
		Misuse(c, msg::only_one);
}

// The refusal of a map whose output another map takes already.
std::string BothWritten(const std::string &first, const std::string &second, const std::string &output)
{
	return Fill(msg::both_written, {first, second, output});
}

// The maps of -t DIR: each into DIR under its own name; standard input
// has no name, and two maps whose outputs the system holds under one
// name would overwrite each other.
void Targets(Command &c, const Names &names, std::vector<Job> maps)
{
	std::map<std::string, std::string> taken; // output's key: the map that has it
	for (Job &map : maps) {
		map.output = TargetPath(c.directory, map.input);
		c.jobs.push_back(map);
		if (map.unmatched)
			continue; // written nowhere
		if (map.input == "-") {
			Refuse(c, msg::stdin_with_t);
			continue;
		}
		auto [at, fresh] = taken.emplace(Key(names, map.output.c_str()), map.input);
		if (!fresh)
			Refuse(c, BothWritten(at->second, map.input, map.output));
	}
}

// True when path ends in ".map", letter case aside.
bool EndsInMap(std::string_view path)
{
	constexpr std::string_view extension = ".map";
	if (path.size() < extension.size())
		return false;
	std::string_view end = path.substr(path.size() - extension.size());
	for (size_t i = 0; i < extension.size(); i++) {
		char letter = end[i];
		if (letter >= 'A' && letter <= 'Z')
			letter = static_cast<char>(letter - 'A' + 'a');
		if (letter != extension[i])
			return false;
	}
	return true;
}

// Where a dropped map goes: beside it, under its file name less a final
// ".map" in any letter case, with ".q2.map" after it.
std::string DroppedOutput(std::string_view path)
{
	if (EndsInMap(path))
		path.remove_suffix(4);
	return std::string(path) + ".q2.map";
}

// True when the words can only be maps dropped on the program: each one
// an existing file. Explorer gives full paths, so a word that begins with
// "-" is a switch, and the run is read as a command line.
bool AllDropped(const std::vector<const char *> &words, const Names &names)
{
	if (words.empty() || names.is_file == nullptr)
		return false;
	for (const char *word : words)
		if (word[0] == '-' || !names.is_file(word))
			return false;
	return true;
}

// The maps dropped, each to its own output. A map is never written over
// another one dropped with it, which may be a SiN map still to convert or
// one the user keeps (a.map and a.q2.map dropped together), nor over a
// map converted before it in this run.
Command Dropped(const std::vector<const char *> &maps, const Names &names)
{
	Command c;
	c.direction = Direction::q2;
	c.dropped = true;
	std::map<std::string, std::string> dropped; // each map's key: its path
	for (const char *map : maps)
		dropped.emplace(Key(names, map), map);
	std::map<std::string, std::string> taken; // output's key: the map that goes there
	for (const char *map : maps) {
		Job job{map, DroppedOutput(map), false, ""};
		std::string key = Key(names, job.output.c_str());
		if (dropped.count(key) != 0) {
			job.refusal = Fill(msg::dropped_map, {job.output});
		} else {
			auto [at, fresh] = taken.emplace(key, map);
			if (!fresh)
				job.refusal = BothWritten(at->second, map, job.output);
		}
		c.jobs.push_back(std::move(job));
	}
	return c;
}

// On a console of the program's own, as Explorer opens one: no word at
// all is a double click, and words that are all existing files are maps
// dropped on the program. True when the run is read so, c then holding it.
bool FromExplorer(int argc, char *const argv[], const Names &names, Command &c)
{
	std::vector<const char *> words(argv + std::min(argc, 1), argv + argc);
	if (words.empty()) {
		Refuse(c, msg::double_click);
		return true;
	}
	if (!AllDropped(words, names))
		return false;
	c = Dropped(words, names);
	return true;
}

// -t DIR, or --target-directory=DIR, as written in word.
void SetTarget(Command &c, const char *word, int option)
{
	// One target, as cp and mv take: a second one would leave the
	// first unused without a word.
	if (c.directory != nullptr)
		Misuse(c, Fill(msg::given_twice, {OptionName(word, option)}));
	else if (*optarg == '\0')
		Misuse(c, Fill(msg::needs_directory, {OptionName(word, option)}));
	c.directory = optarg;
}

// An option that getopt refused: -t without its directory, or a switch
// unknown as written. MinGW-w64's getopt_long answers ':' also for a
// value given to a long option that takes none ("--whole-map=yes"), which
// glibc's answers '?': only -t can lack its value.
void Misread(Command &c, int option, const char *word)
{
	if (option == ':' && optopt == 't')
		Misuse(c, Fill(msg::needs_directory, {Written(word, optopt)}));
	else
		Misuse(c, Fill(msg::unknown_switch, {Written(word, optopt)}));
}

// Takes one option that getopt has read from word. True when it answers
// the run at once, as --help and --version do unless the command line is
// refused already.
bool TakeOption(Command &c, int option, const char *word, std::string &direction_switch)
{
	switch (option) {
	case 'q':
	case 'Q':
	case 's':
	case 'S':
		SetDirection(c, option == 'q' || option == 'Q' ? Direction::q2 : Direction::sin, Written(word, option),
			     direction_switch);
		break;
	case 't':
		SetTarget(c, word, option);
		break;
	case whole_map_option:
		c.whole_map = true;
		break;
	case force_option:
		c.force = true;
		break;
	case strict_option:
		c.strict = true;
		break;
	case 'h':
	case version_option:
		if (c.action == Command::refuse)
			break;
		c.action = option == 'h' ? Command::help : Command::version;
		return true;
	default: // ':' or '?'
		Misread(c, option, word);
		break;
	}
	return false;
}

// Reads the options, up to the first path, "--" or a "-" alone; optind is
// then at the first path. True when an option answers the run at once.
// after_dashes: the options ended at "--".
bool ReadOptions(int argc, char *const argv[], Command &c, bool &after_dashes)
{
	std::string direction_switch; // the switch as written, once one is given
	opterr = 0;                   // the messages are ours
	for (;;) {
		// The word getopt is at: it moves on past a group of letters
		// only once the group is done.
		int at = optind;
		const char *word = at < argc ? argv[at] : "";
		int option = getopt_long(argc, argv, short_options, long_options, nullptr);
		if (option == -1) {
			after_dashes = optind == at + 1 && std::strcmp(word, "--") == 0;
			return false;
		}
		if (TakeOption(c, option, word, direction_switch))
			return true;
	}
}

// Without -t: the input and the output, and no more.
void InputAndOutput(Command &c, const Names &names, const std::vector<const char *> &paths)
{
	if (paths.size() == 2)
		Single(c, names, paths[0], paths[1]);
	else if (paths.size() > 2)
		c.jobs.push_back({paths[0], paths[1], false, ""});
	if (paths.size() < 2)
		Misuse(c, "");
	else if (paths.size() > 2) // "mapmorph -q *.map" would convert one map over another
		Misuse(c, msg::only_one);
}

// The words after the options: the maps, and without -t the output.
void TakePaths(Command &c, const Names &names, std::vector<const char *> paths, bool after_dashes)
{
	if (const char *late = OptionAfterMaps(paths, after_dashes))
		Misuse(c, Fill(msg::after_maps, {late}));
	// Without a direction switch, the first word stands where the
	// switch belongs ("mapmorph sin.map q2.map x.map"): the switch is
	// asked for once the number of paths is right.
	if (c.direction == Direction::none && !paths.empty())
		paths.erase(paths.begin());
	if (c.directory == nullptr)
		InputAndOutput(c, names, paths);
	else if (paths.empty())
		Misuse(c, "");
	if (c.direction == Direction::none)
		Misuse(c, msg::first_argument);
	if (c.directory != nullptr)
		Targets(c, names, Maps(names, paths));
}

} // namespace

Command Parse(int argc, char *const argv[], const Names &names)
{
	Command c;
	if (names.own_console && FromExplorer(argc, argv, names, c))
		return c;
	bool after_dashes = false;
	if (ReadOptions(argc, argv, c, after_dashes))
		return c;
	std::vector<const char *> paths(argv + optind, argv + argc);
	if (AsksForHelp(paths) && c.action != Command::refuse) {
		c.action = Command::help;
		return c;
	}
	TakePaths(c, names, paths, after_dashes);
	return c;
}

} // namespace cli
