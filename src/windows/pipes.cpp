// Pipes on Windows: read by a thread of the reader's own, so that another
// thread can call the read off.
#include "windows/shared.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace mapmorph {
namespace sys {

void GrowPipe(Handle h)
{
	(void)h;
}

// Windows has no call that makes a read blocked on a pipe return
// everywhere (CancelSynchronousIo finds nothing to cancel under Wine), so
// a stream is read by a thread of the reader's own, which owns all it
// touches: its copy of the handle and its buffer. Read hands it a request
// and waits for the bytes, or for Stop, which leaves the thread behind,
// still in its read, until that returns or the process ends.
struct Pump {
	std::mutex m;
	std::condition_variable changed;
	HANDLE h = INVALID_HANDLE_VALUE;
	std::vector<char> buf;
	size_t want = 0; // a request waits
	bool answered = false;
	long got = 0;
	int error = 0;
	bool stopped = false;

	~Pump()
	{
		if (h != INVALID_HANDLE_VALUE)
			CloseHandle(h);
	}
};

namespace {

void Serve(const std::shared_ptr<Pump> &pump)
{
	std::unique_lock<std::mutex> lock(pump->m);
	for (;;) {
		pump->changed.wait(lock, [&] { return pump->stopped || pump->want > 0; });
		if (pump->stopped)
			return;
		size_t n = pump->want;
		lock.unlock();
		int error = 0;
		long got = sys::Read(Ours(pump->h), pump->buf.data(), n, &error);
		lock.lock();
		pump->want = 0;
		pump->got = got;
		pump->error = error;
		pump->answered = true;
		pump->changed.notify_all();
	}
}

} // namespace

struct Reader::State {
	std::shared_ptr<Pump> pump; // none: reads block as they are
};

Reader::Reader() : state_(new State) {}

Reader::~Reader()
{
	Stop();
	delete state_;
}

// The thread starts before any other could call Stop.
void Reader::Prepare(Handle h)
{
	auto pump = std::make_shared<Pump>();
	HANDLE self = GetCurrentProcess();
	try {
		pump->buf.resize(size_t{1} << 20);
		if (DuplicateHandle(self, Win(h), self, &pump->h, 0, FALSE, DUPLICATE_SAME_ACCESS) == 0)
			return; // reads block as they are
		std::thread(Serve, pump).detach();
	} catch (const std::exception &) {
		return; // no thread or no memory for one: the same
	}
	state_->pump = pump;
}

long Reader::Read(Handle h, char *buf, size_t n, int *error)
{
	if (state_->pump == nullptr)
		return sys::Read(h, buf, n, error);
	Pump &pump = *state_->pump;
	std::unique_lock<std::mutex> lock(pump.m);
	if (!pump.stopped) {
		pump.want = std::min(n, pump.buf.size());
		pump.answered = false;
		pump.changed.notify_all();
		pump.changed.wait(lock, [&] { return pump.stopped || pump.answered; });
	}
	if (pump.stopped) {
		*error = ECANCELED;
		return -1;
	}
	if (pump.got > 0)
		memcpy(buf, pump.buf.data(), static_cast<size_t>(pump.got));
	*error = pump.error;
	return pump.got;
}

void Reader::Stop()
{
	if (state_->pump == nullptr)
		return;
	std::lock_guard<std::mutex> lock(state_->pump->m);
	state_->pump->stopped = true;
	state_->pump->changed.notify_all();
}

} // namespace sys
} // namespace mapmorph
