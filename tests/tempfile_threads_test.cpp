// The temporary file and the undo list on the real system, from several
// threads at once: what each thread keeps stays and what it drops goes;
// and, on POSIX, an interrupt that strikes while other threads make and
// drop files leaves none of those it had to undo.
#include "system.h"
#include "tempfile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
namespace sys = mapmorph::sys;
using mapmorph::file::Change;
using mapmorph::file::TempFile;
using mapmorph::file::Undo;

constexpr int threads = 4;

// A folder of its own in the system's temporary folder, removed with all
// it holds.
class Folder {
public:
	Folder()
	{
		std::error_code ec;
		fs::path base = fs::temp_directory_path(ec);
		for (unsigned i = 0; i < 1000 && path_.empty(); i++) {
			fs::path p = base / ("mapmorph-tempfile-" + std::to_string(std::random_device()()));
			if (fs::create_directory(p, ec))
				path_ = p;
		}
	}
	~Folder()
	{
		std::error_code ec;
		if (!path_.empty())
			fs::remove_all(path_, ec);
	}
	Folder(const Folder &) = delete;
	Folder &operator=(const Folder &) = delete;
	const fs::path &Path() const { return path_; }
	std::set<std::string> Names() const
	{
		std::set<std::string> names;
		for (const auto &entry : fs::directory_iterator(path_))
			names.insert(entry.path().filename().string());
		return names;
	}

private:
	fs::path path_;
};

// Makes the file `path` through a temporary file, and keeps it or drops it.
bool MakeOne(const fs::path &path, bool keep)
{
	sys::Place place;
	sys::Handle made = sys::no_handle;
	if (sys::LocateNew(path.string().c_str(), &place, &made) != 0 || made != sys::no_handle)
		return false;
	bool ok;
	{
		TempFile temp;
		const std::string bytes = path.filename().string() + "\n";
		ok = temp.Create(place, 0666) == 0 && sys::Write(temp.Handle(), bytes.data(), bytes.size()) == 0;
		if (ok && keep)
			ok = temp.TakeTempName() == 0 && temp.Close() == 0 && temp.RenameOver() == 0;
	}
	sys::Release(place);
	return ok;
}

TEST(TempFileThreads, EachThreadKeepsWhatItKeeps)
{
	Folder folder;
	ASSERT_FALSE(folder.Path().empty());
	constexpr int rounds = 50;
	std::atomic<int> failed{0};
	std::vector<std::thread> workers;
	workers.reserve(threads);
	for (int t = 0; t < threads; t++) {
		workers.emplace_back([&, t] {
			for (int i = 0; i < rounds; i++) {
				std::string name = "t" + std::to_string(t) + "-" + std::to_string(i) + ".map";
				if (!MakeOne(folder.Path() / name, i % 2 == 0))
					failed++;
			}
		});
	}
	std::set<std::string> kept;
	for (int t = 0; t < threads; t++) {
		for (int i = 0; i < rounds; i += 2)
			kept.insert("t" + std::to_string(t) + "-" + std::to_string(i) + ".map");
	}
	for (auto &w : workers)
		w.join();
	EXPECT_EQ(failed, 0);
	EXPECT_EQ(folder.Names(), kept);
}

#if !defined(_WIN32)

// In a child: threads that make files and drop them again, each in one
// step with its record in the undo list, until a signal ends the child.
[[noreturn]] void Churn(const fs::path &dir, int ready)
{
	std::atomic<int> started{0};
	for (int t = 0; t < threads; t++) {
		std::thread([&, t] {
			sys::Place place;
			sys::Handle made = sys::no_handle;
			if (sys::LocateNew((dir / "x").c_str(), &place, &made) != 0)
				_exit(2);
			Undo undos[4];
			for (unsigned n = 0;; n++) {
				Undo &u = undos[n % 4];
				std::string name = "u" + std::to_string(t) + "-" + std::to_string(n % 4);
				Change change;
				int fd = open((dir / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
				if (fd >= 0) {
					close(fd);
					u.Remove(place, name);
				} else {
					u.Run();
				}
				if (n == 1000)
					started++;
			}
		}).detach();
	}
	while (started < threads)
		std::this_thread::yield();
	if (write(ready, "r", 1) != 1)
		_exit(2);
	for (;;)
		pause();
}

TEST(TempFileThreads, InterruptWhileThreadsChangeTheList)
{
	for (int run = 0; run < 5; run++) {
		SCOPED_TRACE("run " + std::to_string(run));
		Folder folder;
		ASSERT_FALSE(folder.Path().empty());
		int pipes[2];
		ASSERT_EQ(pipe(pipes), 0);
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			close(pipes[0]);
			Churn(folder.Path(), pipes[1]);
		}
		close(pipes[1]);
		char c = 0;
		bool ready = read(pipes[0], &c, 1) == 1;
		close(pipes[0]);
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		kill(pid, SIGTERM);
		// The cleanup waits for a step under way; a child still there
		// after this has hung.
		int status = 0;
		auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
		while (waitpid(pid, &status, WNOHANG) == 0) {
			if (std::chrono::steady_clock::now() > deadline) {
				kill(pid, SIGKILL);
				waitpid(pid, &status, 0);
				FAIL() << "the child hung";
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		ASSERT_TRUE(ready);
		ASSERT_TRUE(WIFSIGNALED(status));
		EXPECT_EQ(WTERMSIG(status), SIGTERM);
		EXPECT_EQ(folder.Names(), std::set<std::string>{});
	}
}

#endif

} // namespace
