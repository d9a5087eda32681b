// Pipes on POSIX: made larger, and read by a reader that another thread
// can call off.
#include "posix/shared.h"

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace mapmorph {
namespace sys {

void GrowPipe(Handle h)
{
#if defined(F_SETPIPE_SZ)
	// 1 MiB, the most an unprivileged process gets by default.
	(void)fcntl(Fd(h), F_SETPIPE_SZ, 1 << 20);
#else
	(void)h;
#endif
}

// A read waits in poll() for the file and for a pipe of its own, which
// Stop writes to; a file opened without blocking (a FIFO) is waited for
// the same way.
struct Reader::State {
	int wake[2] = {-1, -1};
	std::atomic<bool> stopped{false};
};

Reader::Reader() : state_(new State) {}

void Reader::Prepare(Handle h)
{
	(void)h;
	if (state_->wake[0] < 0 && pipe2(state_->wake, O_CLOEXEC) != 0)
		state_->wake[0] = state_->wake[1] = -1;
}

Reader::~Reader()
{
	for (int fd : state_->wake)
		if (fd >= 0)
			close(fd);
	delete state_;
}

long Reader::Read(Handle h, char *buf, size_t n, int *error)
{
	for (;;) {
		if (state_->stopped) {
			*error = ECANCELED;
			return -1;
		}
		struct pollfd fds[2] = {{Fd(h), POLLIN, 0}, {state_->wake[0], POLLIN, 0}};
		int ready = poll(fds, state_->wake[0] >= 0 ? 2 : 1, -1);
		if (ready < 0 && errno != EINTR) {
			*error = Error();
			return -1;
		}
		if (ready <= 0 || (fds[1].revents & POLLIN) != 0)
			continue;
		ssize_t r = read(Fd(h), buf, n);
		if (r >= 0)
			return static_cast<long>(r);
		if (errno != EINTR && errno != EAGAIN) {
			*error = Error();
			return -1;
		}
	}
}

void Reader::Stop()
{
	state_->stopped = true;
	if (state_->wake[1] >= 0) {
		// Should the write fail, the reader is only not woken early. The
		// fortified C library marks write's result as one to use, which a
		// cast to void does not satisfy.
		ssize_t woken = write(state_->wake[1], "", 1);
		(void)woken;
	}
}

} // namespace sys
} // namespace mapmorph
