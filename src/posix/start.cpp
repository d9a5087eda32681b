// The program's start on POSIX: the shell has expanded the patterns, no
// word but -h and --help asks for help, and no console window is the
// program's own.
#include "startup.h"

namespace mapmorph {
namespace sys {

bool Expand(const char *path, std::vector<std::string> *paths)
{
	(void)path;
	(void)paths;
	return false;
}

bool AsksForHelp(const char *word)
{
	(void)word;
	return false;
}

bool OwnConsole()
{
	return false;
}

void WaitForKey(void (*prompt)())
{
	(void)prompt;
}

} // namespace sys
} // namespace mapmorph
