// The program's start on each system: its entry point, and what only the
// system can say about its command line and its console window. The front
// end (main.cpp, cli.cpp) reads the words alike on every system; this is
// what differs. posix/start.cpp and windows/start.cpp hold each system's
// answers, posix/entry.cpp and windows/entry.cpp its entry point.
#ifndef MAPMORPH_STARTUP_H
#define MAPMORPH_STARTUP_H

#include <string>
#include <vector>

// The lines of --help that differ between the systems: Windows asks for
// help with "/?" too, and has no man: its manual is a text beside the
// program. Macros, so that the help stays one literal.
#if defined(_WIN32)
#define MAPMORPH_HELP_LINE " -h, --help, /?             print this help and exit\n"
#define MAPMORPH_MANUAL_LINE "The manual: mapmorph.txt beside mapmorph.exe.\n"
#else
#define MAPMORPH_HELP_LINE " -h, --help                 print this help and exit\n"
#define MAPMORPH_MANUAL_LINE "The manual: man mapmorph (man -l build/mapmorph.1 after a build from source).\n"
#endif

namespace mapmorph {

// The program, which the front end defines: the system's entry point calls
// it with the arguments in UTF-8 (Windows holds them in UTF-16), and
// returns what it returns as the exit status.
int Main(int argc, char **argv);

namespace sys {

// Where no shell has expanded the patterns, as cmd does not: true when
// path holds * or ? in its last part, with the names it matches in *paths,
// sorted. False on POSIX, whose shells expand them.
bool Expand(const char *path, std::vector<std::string> *paths);

// True for a word that asks for help as -h does, wherever it stands: "/?"
// on Windows, whose programs answer it and where no file can be named so.
bool AsksForHelp(const char *word);

// True when the program has a console window of its own, as Explorer
// opens one for a double click on mapmorph.exe or for maps dropped on it.
// Never on POSIX.
bool OwnConsole();

// A console window of the program's own closes as the program ends, before
// anyone has read it: where its keys can be read, this calls prompt, then
// waits for a key pressed from then on.
void WaitForKey(void (*prompt)());

} // namespace sys
} // namespace mapmorph

#endif
