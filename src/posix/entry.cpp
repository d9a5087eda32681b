// The program's entry point on POSIX, where the arguments come as the
// bytes they are.
#include "startup.h"

int main(int argc, char **argv)
{
	return mapmorph::Main(argc, argv);
}
