// Times two commands in turn as whole processes, each started directly
// (posix_spawn, no shell), and prints one line per pair of runs:
//
//	wall-ns-A wall-ns-B peak-KiB-A peak-KiB-B
//
//	pairtime [-n pairs] [-w warm-up pairs] [-c cpu] [-s status] [-r path]... A... [--vs B...]
//
// A side is one command, or several joined by a "|" argument, each stage's
// standard output the next one's standard input; "> path" after the last
// sends its standard output to path, opened by the child as a shell opens
// a redirection (created or truncated, 0666 less the umask), inside the
// timing. Without it the last standard output is /dev/null; the first
// standard input is always /dev/null. Commands are paths, not looked up
// in PATH. "|" and ">" are arguments of their own, never shell syntax.
//
// The time runs from just before the first stage is started to just after
// the last one is reaped; the peak is the largest resident set of one
// stage. Each -r path is removed before every run, outside the timing (a
// directory is emptied of its files). The
// pairs alternate which side goes first (A B, B A, ...), so that neither
// always runs on the heels of the other. -c keeps both sides, and every
// thread they start, on that one processor. Without --vs only A runs and
// each line holds its two figures. A run whose stages do not all exit with
// 0 (or A's with -s's status, for timing a refusal) ends the timing with
// a message, since a failing command proves nothing about speed.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

struct Side {
	std::vector<std::vector<char *>> stages; // each a NULL-terminated argv
	const char *out = nullptr;               // the last stage's standard output, or /dev/null
};

struct Figures {
	int64_t wall_ns;
	long peak_kib;
};

int64_t Now()
{
	timespec t{};
	clock_gettime(CLOCK_MONOTONIC, &t);
	return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

[[noreturn]] void Die(const char *what, const char *detail)
{
	fprintf(stderr, "pairtime: %s%s%s\n", what, detail[0] != '\0' ? ": " : "", detail);
	exit(1);
}

// Cuts args[from, to) into the stages of one side.
Side ParseSide(char **args, int from, int to)
{
	Side side;
	side.stages.emplace_back();
	for (int i = from; i < to; i++) {
		if (strcmp(args[i], "|") == 0) {
			side.stages.emplace_back();
		} else if (strcmp(args[i], ">") == 0) {
			if (i + 2 != to)
				Die("\">\" takes one path and ends a side", "");
			side.out = args[++i];
		} else {
			side.stages.back().push_back(args[i]);
		}
	}
	for (std::vector<char *> &argv : side.stages) {
		if (argv.empty())
			Die("a side has an empty command", "");
		argv.push_back(nullptr);
	}
	return side;
}

// Starts one stage with `in` and `out` (or the file `path`) as its
// standard input and output.
pid_t Start(std::vector<char *> &argv, int in, int out, const char *path)
{
	posix_spawn_file_actions_t actions;
	if (posix_spawn_file_actions_init(&actions) != 0)
		Die("posix_spawn_file_actions_init", strerror(errno));
	int e = posix_spawn_file_actions_adddup2(&actions, in, 0);
	if (e == 0 && path != nullptr)
		e = posix_spawn_file_actions_addopen(&actions, 1, path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
	else if (e == 0)
		e = posix_spawn_file_actions_adddup2(&actions, out, 1);
	pid_t pid = 0;
	if (e == 0)
		e = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
	posix_spawn_file_actions_destroy(&actions);
	if (e != 0)
		Die(argv[0], strerror(e));
	return pid;
}

// One run of a side: every stage started, every stage reaped.
Figures RunSide(Side &side, int null, int expected)
{
	std::vector<pid_t> pids;
	int64_t t0 = Now();
	int in = null;
	for (size_t s = 0; s < side.stages.size(); s++) {
		bool last = s + 1 == side.stages.size();
		int pipefd[2] = {-1, -1};
		if (!last && pipe2(pipefd, O_CLOEXEC) != 0)
			Die("pipe", strerror(errno));
		pids.push_back(Start(side.stages[s], in, last ? null : pipefd[1], last ? side.out : nullptr));
		if (in != null)
			close(in);
		if (!last) {
			close(pipefd[1]);
			in = pipefd[0];
		}
	}
	long peak = 0;
	bool ok = true;
	for (pid_t pid : pids) {
		int status = 0;
		rusage usage{};
		while (wait4(pid, &status, 0, &usage) < 0) {
			if (errno != EINTR)
				Die("wait4", strerror(errno));
		}
		ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == expected;
		peak = usage.ru_maxrss > peak ? usage.ru_maxrss : peak;
	}
	int64_t t1 = Now();
	if (!ok)
		Die(side.stages[0][0], "a stage failed");
	return {t1 - t0, peak};
}

// Empties the directory at path: the files in it, not the folders.
void Empty(const char *path)
{
	DIR *d = opendir(path);
	if (d == nullptr)
		Die(path, strerror(errno));
	std::vector<std::string> names;
	// One thread reads the directory; readdir_r is deprecated.
	// cppcheck-suppress readdirCalled
	while (const dirent *e = readdir(d))
		if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
			names.push_back(std::string(path) + "/" + e->d_name);
	closedir(d);
	for (const std::string &name : names)
		if (unlink(name.c_str()) != 0 && errno != ENOENT)
			Die(name.c_str(), strerror(errno));
}

// Removes each path; a directory is emptied, as a batch writes into it.
void Remove(const std::vector<const char *> &paths)
{
	for (const char *path : paths) {
		struct stat st;
		if (stat(path, &st) == 0 && S_ISDIR(st.st_mode))
			Empty(path);
		else if (unlink(path) != 0 && errno != ENOENT)
			Die(path, strerror(errno));
	}
}

void PinTo(const char *cpu)
{
	char *end = nullptr;
	unsigned long n = strtoul(cpu, &end, 10);
	if (end == cpu || *end != '\0' || n >= CPU_SETSIZE)
		Die("-c takes a processor number", cpu);
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(n, &set);
	if (sched_setaffinity(0, sizeof set, &set) != 0)
		Die("sched_setaffinity", strerror(errno));
}

int Count(const char *arg, const char *what)
{
	char *end = nullptr;
	long n = strtol(arg, &end, 10);
	if (end == arg || *end != '\0' || n < 0 || n > 100000)
		Die(what, arg);
	return static_cast<int>(n);
}

} // namespace

int main(int argc, char **argv)
{
	int pairs = 9;
	int warmup = 1;
	int a_status = 0;
	std::vector<const char *> removed;
	int i = 1;
	for (; i + 1 < argc && argv[i][0] == '-' && argv[i][1] != '\0' && argv[i][2] == '\0'; i += 2) {
		if (argv[i][1] == 'n')
			pairs = Count(argv[i + 1], "-n takes a count");
		else if (argv[i][1] == 'w')
			warmup = Count(argv[i + 1], "-w takes a count");
		else if (argv[i][1] == 'c')
			PinTo(argv[i + 1]);
		else if (argv[i][1] == 's')
			a_status = Count(argv[i + 1], "-s takes an exit status");
		else if (argv[i][1] == 'r')
			removed.push_back(argv[i + 1]);
		else
			Die("unknown option", argv[i]);
	}
	int vs = i;
	while (vs < argc && strcmp(argv[vs], "--vs") != 0)
		vs++;
	if (i == vs || vs + 1 == argc) {
		fputs("usage: pairtime [-n pairs] [-w warm-up] [-c cpu] [-s status] [-r path]... A... [--vs B...]\n",
		      stderr);
		return 2;
	}
	Side a = ParseSide(argv, i, vs);
	bool paired = vs < argc;
	Side b = paired ? ParseSide(argv, vs + 1, argc) : Side{};

	int null = open("/dev/null", O_RDWR | O_CLOEXEC);
	if (null < 0)
		Die("/dev/null", strerror(errno));
	for (int n = 0; n < warmup + pairs; n++) {
		Figures fa{};
		Figures fb{};
		bool a_first = n % 2 == 0;
		for (int turn = 0; turn < (paired ? 2 : 1); turn++) {
			Remove(removed);
			if ((turn == 0) == a_first || !paired)
				fa = RunSide(a, null, a_status);
			else
				fb = RunSide(b, null, 0);
		}
		if (n < warmup)
			continue;
		if (paired)
			printf("%lld %lld %ld %ld\n", static_cast<long long>(fa.wall_ns),
			       static_cast<long long>(fb.wall_ns), fa.peak_kib, fb.peak_kib);
		else
			printf("%lld %ld\n", static_cast<long long>(fa.wall_ns), fa.peak_kib);
	}
	if (fflush(stdout) != 0 || ferror(stdout) != 0)
		Die("standard output", strerror(errno));
	return 0;
}
