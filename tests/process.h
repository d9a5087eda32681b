// Runs the built tool as a child process, with the faults a test injects
// for real (a file size limit, a memory limit, an unprivileged user, a
// closed standard output, an older kernel's answer to a call), and looks
// at what it left in a directory.
#ifndef MAPMORPH_PROCESS_H
#define MAPMORPH_PROCESS_H

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#if defined(__linux__)
#include <cstddef>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

inline std::string ReadFile(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	std::ostringstream s;
	s << f.rdbuf();
	return s.str();
}

inline void WriteFile(const std::string &path, const std::string &text)
{
	std::ofstream f(path, std::ios::binary);
	f << text;
}

inline bool Exists(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

// The user the tool runs as, when root runs the tests, wherever file
// permissions have to count: root's own are not checked.
constexpr uid_t nobody = 65534;

// How long a test waits for the tool at any one point: a child that is
// still there after this has hung, and is killed.
constexpr auto patience = std::chrono::seconds(120);

// The tool as a user other than root may start it. The build may lie
// where no other user can reach, such as under /root (mode 700), so the
// tool is copied once into a folder of its own that anyone may enter, and
// removed with it when the tests end. Empty when it cannot be copied.
inline const std::string &ToolForEveryone()
{
	struct Copy {
		std::string folder, path;
		Copy()
		{
			char name[] = "/tmp/mapmorph-tool-XXXXXX";
			if (mkdtemp(name) == nullptr)
				return;
			folder = name;
			std::string to = folder + "/mapmorph";
			std::string command = "cp " MAPMORPH_BIN " " + to;
			if (chmod(name, 0755) == 0 && system(command.c_str()) == 0 && chmod(to.c_str(), 0755) == 0)
				path = to;
		}
		~Copy()
		{
			if (folder.empty())
				return;
			unlink((folder + "/mapmorph").c_str());
			rmdir(folder.c_str());
		}
	};
	static const Copy copy;
	return copy.path;
}

// True while the child pid has not ended; it is not reaped, so that Wait
// still finds it.
inline bool Alive(pid_t pid)
{
	siginfo_t info = {};
	return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// Opens the FIFO at path as the other end of the child pid's, without
// blocking, once the child has opened its own end: for writing, once it
// reads; for reading, once it has written. -1 when the child ends first,
// or has not come within `patience`.
inline int OpenFifo(const std::string &path, int flags, pid_t pid)
{
	const auto deadline = std::chrono::steady_clock::now() + patience;
	int fd = -1;
	while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
		fd = open(path.c_str(), flags | O_NONBLOCK);
		if (fd < 0 && errno != ENXIO)
			return -1;
		if (fd < 0 && !Alive(pid))
			return -1;
		if (fd < 0)
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	if (fd < 0 || (flags & O_ACCMODE) != O_RDONLY)
		return fd;
	// A FIFO opened for reading has no writer yet: it is ready once the
	// child has written, or ended.
	struct pollfd p = {fd, POLLIN, 0};
	while (poll(&p, 1, 10) == 0 && Alive(pid) && std::chrono::steady_clock::now() < deadline)
		;
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
	return fd;
}

// How to start the tool.
struct Child {
	explicit Child(std::vector<std::string> arguments) : args(std::move(arguments)) {}
	std::vector<std::string> args;
	std::string in = "/dev/null"; // opened as standard input
	int out = captured;           // standard output: a descriptor, or
	static constexpr int captured = -1;
	static constexpr int closed = -2;
	rlim_t fsize = RLIM_INFINITY;   // largest file it may write
	rlim_t memory = RLIM_INFINITY;  // its address space
	rlim_t threads = RLIM_INFINITY; // processes and threads its user may have (not for root)
	bool unprivileged = false;      // as root: run as `user`
	uid_t user = nobody;
	std::string cwd; // empty: the test's own
	mode_t mask = 022;
	bool links_no_descriptor = false;  // linkat refuses AT_EMPTY_PATH, as before Linux 6.10 without privilege
	int closes = -1;                   // a descriptor closed before the tool starts, or -1
	bool no_tmpfile = false;           // no file without a name (O_TMPFILE), as on vfat
	std::vector<int> ignored;          // signals it starts with ignored, as under nohup
	double busy = 0;                   // seconds of processor time it has spent when the tool starts
	std::function<bool()> before_exec; // run in the child last of all; false: it does not start
};

#if defined(__linux__) && defined(__x86_64__)
// Makes the system call `nr` fail with `error` for this process and what
// it starts, wherever its argument `arg` has one of `bits` set: a seccomp
// filter, which stays across exec. Only the argument's low half is looked
// at, which holds the flags.
inline bool RefuseCall(int nr, size_t arg, uint32_t bits, int error)
{
	struct sock_filter code[] = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 3),
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
			 static_cast<uint32_t>(offsetof(struct seccomp_data, args) + 8 * arg)),
		BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, bits, 0, 1),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<uint32_t>(error)),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	struct sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
	return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}
#endif

// True where this process, and what it starts, can be given a kernel that
// refuses to link a file by its descriptor alone: linkat with AT_EMPTY_PATH
// (its fifth argument holds the flags) then fails with ENOENT, as it does
// before Linux 6.10 for a process without CAP_DAC_READ_SEARCH.
inline bool RefuseLinkingByDescriptor()
{
#if defined(__linux__) && defined(__x86_64__)
	return RefuseCall(__NR_linkat, 4, AT_EMPTY_PATH, ENOENT);
#else
	return false;
#endif
}

// True where this process, and what it starts, can be given a file system
// that makes no file without a name: openat with O_TMPFILE (its third
// argument holds the flags; O_TMPFILE is O_DIRECTORY and a bit of its own)
// then fails with EOPNOTSUPP, as it does on vfat.
inline bool RefuseFilesWithoutNames()
{
#if defined(__linux__) && defined(__x86_64__) && defined(O_TMPFILE)
	return RefuseCall(__NR_openat, 2, O_TMPFILE & ~O_DIRECTORY, EOPNOTSUPP);
#else
	return false;
#endif
}

struct Outcome {
	int status; // exit status, or -1 when killed by a signal
	int signal; // the signal that killed it, or 0
	std::string out;
	std::string err;
};

// Spends `seconds` of processor time.
inline void Spend(double seconds)
{
	struct timespec t = {0, 0};
	while (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t) == 0 &&
	       static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9 < seconds)
		;
}

// Starts the tool; its standard output and error go to capture.out and
// capture.err. Signals the test process ignores or blocks are not passed
// on: the tool has to set them up itself.
inline pid_t Start(const Child &c, const std::string &capture)
{
	std::vector<std::string> args = c.args;
	std::string bin = c.unprivileged && geteuid() == 0 ? ToolForEveryone() : MAPMORPH_BIN;
	std::vector<char *> argv{bin.data()};
	for (std::string &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	std::string out = capture + ".out", err = capture + ".err";
	pid_t pid = fork();
	if (pid != 0)
		return pid;
	struct sigaction act = {};
	act.sa_handler = SIG_DFL;
	sigemptyset(&act.sa_mask);
	for (int sig = 1; sig < NSIG; sig++)
		sigaction(sig, &act, nullptr); // SIGKILL and SIGSTOP refuse; they are never changed
	sigset_t unblocked;
	sigemptyset(&unblocked);
	sigprocmask(SIG_SETMASK, &unblocked, nullptr);
	act.sa_handler = SIG_IGN;
	for (int sig : c.ignored)
		sigaction(sig, &act, nullptr);
	int in = open(c.in.c_str(), O_RDONLY);
	int o = c.out >= 0 ? c.out : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
		_exit(127);
	// What a child that cannot start the tool says, on the standard error
	// the test reads.
	auto fail = [](const char *why) {
		dprintf(2, "the test could not start the tool: %s: %s\n", why, strerror(errno));
		_exit(127);
	};
	if (c.out == Child::closed)
		close(1);
	if (c.closes >= 0)
		close(c.closes);
	umask(c.mask);
	if (!c.cwd.empty() && chdir(c.cwd.c_str()) != 0)
		fail("chdir");
	struct rlimit none = {0, 0};
	setrlimit(RLIMIT_CORE, &none); // SIGQUIT would leave a core file
	if (c.fsize != RLIM_INFINITY) {
		struct rlimit limit = {c.fsize, c.fsize};
		setrlimit(RLIMIT_FSIZE, &limit);
	}
	if (c.memory != RLIM_INFINITY) {
		struct rlimit limit = {c.memory, c.memory};
		setrlimit(RLIMIT_AS, &limit);
	}
	if (c.threads != RLIM_INFINITY) {
		struct rlimit limit = {c.threads, c.threads};
		setrlimit(RLIMIT_NPROC, &limit);
	}
	if (c.unprivileged && geteuid() == 0 &&
	    (setgroups(0, nullptr) != 0 || setgid(c.user) != 0 || setuid(c.user) != 0))
		fail("setuid");
	// The filter is there only on x86-64 Linux, which cppcheck does not
	// take this build for.
	// cppcheck-suppress knownConditionTrueFalse
	if (c.links_no_descriptor && !RefuseLinkingByDescriptor())
		fail("seccomp");
	// cppcheck-suppress knownConditionTrueFalse
	if (c.no_tmpfile && !RefuseFilesWithoutNames())
		fail("seccomp");
	if (c.before_exec && !c.before_exec())
		fail("before_exec");
	// The time spent here counts for the tool: a process keeps it
	// across exec.
	Spend(c.busy);
	execv(bin.c_str(), argv.data());
	fail(bin.c_str());
	return -1;
}

// Waits for the child to end, at most `patience`: one that is still there
// then is killed, and says so on its standard error.
inline Outcome Wait(pid_t pid, const std::string &capture)
{
	const auto deadline = std::chrono::steady_clock::now() + patience;
	while (Alive(pid) && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	bool hung = Alive(pid);
	if (hung)
		kill(pid, SIGKILL);
	int status = 0;
	waitpid(pid, &status, 0);
	std::string err = ReadFile(capture + ".err");
	if (hung)
		err += "[the test killed the tool: it had not ended after 120 seconds]\n";
	return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, WIFSIGNALED(status) ? WTERMSIG(status) : 0,
		ReadFile(capture + ".out"), err};
}

// What a name in a directory is: enough to tell that a file is the same
// one, with the same bytes and permissions, and not a new one in its place.
struct State {
	mode_t mode; // type and permission bits
	ino_t inode;
	uid_t owner;
	gid_t group;
	std::string bytes; // a link's target, a regular file's contents

	bool operator==(const State &o) const
	{
		return mode == o.mode && inode == o.inode && owner == o.owner && group == o.group && bytes == o.bytes;
	}
};

inline std::ostream &operator<<(std::ostream &os, const State &s)
{
	return os << "{mode " << std::oct << s.mode << std::dec << ", inode " << s.inode << ", owner " << s.owner << ":"
		  << s.group << ", " << s.bytes.size() << " bytes}";
}

inline State Look(const std::string &path)
{
	struct stat st;
	if (lstat(path.c_str(), &st) != 0)
		return {0, 0, 0, 0, ""};
	State s{st.st_mode, st.st_ino, st.st_uid, st.st_gid, ""};
	if (S_ISREG(st.st_mode)) {
		s.bytes = ReadFile(path);
	} else if (S_ISLNK(st.st_mode)) {
		char target[4096];
		ssize_t n = readlink(path.c_str(), target, sizeof target);
		s.bytes.assign(target, n > 0 ? static_cast<size_t>(n) : 0);
	}
	return s;
}

// Every name in a directory, and what it is. A temporary file left behind
// shows as a name more.
inline std::map<std::string, State> LookAll(const std::string &dir)
{
	std::map<std::string, State> all;
	DIR *d = opendir(dir.c_str());
	if (d == nullptr)
		return all;
	// readdir_r is obsolete; one directory is read at a time.
	// cppcheck-suppress readdirCalled
	while (const struct dirent *e = readdir(d)) {
		std::string name = e->d_name;
		if (name == "." || name == "..")
			continue;
		std::string path = dir;
		path += '/';
		all[name] = Look(path.append(name));
	}
	closedir(d);
	return all;
}

// Feeds a FIFO the tool reads from, so that a test decides when the run
// goes on and when it ends. Every wait is bounded: a tool that has ended,
// or stopped reading for longer than `patience`, makes the feed fail.
class Feed {
public:
	Feed(const std::string &path, pid_t pid) : fd_(OpenFifo(path, O_WRONLY, pid)), pid_(pid) {}
	~Feed() { Close(); }
	Feed(const Feed &) = delete;
	Feed &operator=(const Feed &) = delete;
	// Returns once the tool has read all but what the pipe holds, or
	// false when it stopped reading.
	bool Write(const std::string &bytes) const
	{
		size_t done = 0;
		auto deadline = std::chrono::steady_clock::now() + patience;
		while (fd_ >= 0 && done < bytes.size() && std::chrono::steady_clock::now() < deadline) {
			ssize_t w = write(fd_, bytes.data() + done, bytes.size() - done);
			if (w > 0) {
				done += static_cast<size_t>(w);
				deadline = std::chrono::steady_clock::now() + patience;
			} else if (w < 0 && errno == EAGAIN && Alive(pid_)) {
				struct pollfd p = {fd_, POLLOUT, 0};
				(void)poll(&p, 1, 10);
			} else {
				return false;
			}
		}
		return done == bytes.size();
	}
	void Close()
	{
		if (fd_ >= 0)
			close(fd_);
		fd_ = -1;
	}

private:
	int fd_;
	pid_t pid_;
};

// True where the tests can start the tool under the seccomp filter that
// `filter` installs.
inline bool CanStartWith(bool (*filter)())
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(filter() ? 0 : 1);
	int status = 0;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The threads of process pid.
inline std::vector<pid_t> Threads(pid_t pid)
{
	std::vector<pid_t> tids;
	DIR *d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
	if (d == nullptr)
		return tids;
	// cppcheck-suppress readdirCalled
	while (const struct dirent *e = readdir(d)) {
		pid_t tid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
		if (tid > 0)
			tids.push_back(tid);
	}
	closedir(d);
	return tids;
}

#endif
