// The batch's threads against jobs that only take time and keep count:
// the order the jobs are finished in, and the budget they take at once.
#include "batch.h"
#include "pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using mapmorph::BatchBudget;
using mapmorph::Budget;
using mapmorph::Cost;
using mapmorph::Jobs;
using mapmorph::MapCost;
using mapmorph::RunBatch;

// Jobs of the given costs that take a random while, and check at every
// step what the batch promises.
class Counted : public Jobs {
public:
	Counted(std::vector<Cost> costs, const Budget &budget, bool in_turn, unsigned seed)
	    : costs_(std::move(costs)), budget_(budget), in_turn_(in_turn), converted_(costs_.size()), rng_(seed)
	{
		for (size_t i = 0; i < costs_.size(); i++)
			waits_.push_back(std::chrono::microseconds(rng_() % 400));
	}

	Cost CostOf(size_t i) override { return costs_[i]; }

	void Convert(size_t i, unsigned threads) override
	{
		{
			std::lock_guard<std::mutex> lock(m_);
			EXPECT_FALSE(converted_[i]) << "job " << i << " converted twice";
			// One job after the other, each may use every processor.
			EXPECT_EQ(threads, in_turn_ ? budget_.threads : std::min(costs_[i].threads, budget_.threads))
				<< "job " << i;
			threads_ += threads;
			memory_ += costs_[i].memory;
			long_ += costs_[i].long_lines ? 1 : 0;
			begun_++;
			// Beyond a job alone, the budget holds what is in flight.
			if (in_flight_++ > 0) {
				EXPECT_LE(threads_, budget_.threads) << "job " << i;
				EXPECT_LE(memory_, budget_.memory) << "job " << i;
			}
			EXPECT_LE(long_, 1u) << "job " << i;
			EXPECT_LE(begun_ - finished_, budget_.ahead) << "job " << i;
			if (std::this_thread::get_id() != caller_)
				other_threads_ = true;
		}
		std::this_thread::sleep_for(waits_[i]);
		std::lock_guard<std::mutex> lock(m_);
		threads_ -= threads;
		memory_ -= costs_[i].memory;
		long_ -= costs_[i].long_lines ? 1 : 0;
		in_flight_--;
		converted_[i] = true;
	}

	void Conclude(size_t i) override
	{
		std::lock_guard<std::mutex> lock(m_);
		EXPECT_EQ(std::this_thread::get_id(), caller_) << "job " << i;
		EXPECT_EQ(i, finished_) << "finished out of order";
		EXPECT_TRUE(converted_[i]) << "job " << i << " finished before it was converted";
		finished_++;
	}

	size_t finished_ = 0;
	bool other_threads_ = false;

private:
	const std::vector<Cost> costs_;
	const Budget budget_;
	const bool in_turn_;
	std::vector<bool> converted_;
	std::vector<std::chrono::microseconds> waits_;
	std::mt19937 rng_;
	std::thread::id caller_ = std::this_thread::get_id();
	std::mutex m_;
	unsigned threads_ = 0;
	uint64_t memory_ = 0;
	unsigned long_ = 0;
	size_t begun_ = 0;
	size_t in_flight_ = 0;
};

// Ends the test process when the batch it watches has not returned within
// a minute, so that a wake-up the batch lost fails the suite instead of
// hanging it.
class Watchdog {
public:
	Watchdog()
	    : thread_([this] {
		      std::unique_lock<std::mutex> lock(m_);
		      if (!cv_.wait_for(lock, std::chrono::seconds(60), [this] { return done_; })) {
			      fprintf(stderr, "the batch has not returned after 60 seconds\n");
			      std::_Exit(1);
		      }
	      })
	{
	}
	~Watchdog()
	{
		{
			std::lock_guard<std::mutex> lock(m_);
			done_ = true;
		}
		cv_.notify_one();
		thread_.join();
	}
	Watchdog(const Watchdog &) = delete;
	Watchdog &operator=(const Watchdog &) = delete;

private:
	std::mutex m_;
	std::condition_variable cv_;
	bool done_ = false;
	std::thread thread_;
};

// Jobs of every kind the tool makes, small maps, maps in pipelines of
// their own, maps that may hold a long line, and one that takes more than
// the budget, each finished in order within the budget, under many timings.
TEST(Batch, JobsAreFinishedInOrderWithinTheBudget)
{
	const Cost small{1, 2 << 20, false}, piped{5, 24 << 20, true}, longer{1, 4 << 20, true},
		huge{64, 1 << 30, true};
	std::vector<Cost> costs;
	costs.reserve(60);
	for (int i = 0; i < 60; i++)
		costs.push_back(i % 13 == 5 ? piped : i % 7 == 3 ? longer : i == 41 ? huge : small);
	const struct {
		const char *name;
		Budget budget;
		bool threads; // the jobs run in threads of the batch
	} cases[] = {
		{"one processor", {1, 8, 40 << 20}, false},
		{"one job ahead", {8, 1, 40 << 20}, false},
		{"two processors", {2, 4, 40 << 20}, true},
		{"many processors, few ahead", {15, 3, 40 << 20}, true},
		{"many processors, little memory", {15, 60, 6 << 20}, true},
		{"many processors", {15, 60, 40 << 20}, true},
	};
	for (const auto &c : cases) {
		for (unsigned seed = 0; seed < 4; seed++) {
			SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
			Counted jobs(costs, c.budget, !c.threads, seed);
			{
				Watchdog watchdog;
				RunBatch(costs.size(), c.budget, jobs);
			}
			EXPECT_EQ(jobs.finished_, costs.size());
			EXPECT_EQ(jobs.other_threads_, c.threads);
		}
	}
}

// What a map takes: one processor alone, a pipeline's below the threshold
// of a map converted alone, and what its lines may need.
TEST(Batch, WhatAMapTakes)
{
	const uint64_t mib = 1 << 20;
	const struct {
		uint64_t size;
		unsigned cpus;
		unsigned threads;
		bool long_lines;
	} cases[] = {
		{1, 15, 1, false},         {mib, 15, 1, false},        {mib + 1, 15, 1, true},
		{2 * mib, 15, 1, true},    {2 * mib + 1, 15, 5, true}, {2 * mib + 1, 1, 1, true},
		{2 * mib + 1, 3, 3, true}, {0, 15, 5, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.size) + " bytes on " + std::to_string(c.cpus));
		Cost cost = MapCost(c.size, c.cpus);
		EXPECT_EQ(cost.threads, c.threads);
		EXPECT_EQ(mapmorph::ThreadsFor(c.size, c.cpus), c.threads);
		EXPECT_EQ(mapmorph::DefaultPipeline(c.cpus, c.size).workers, c.threads - 1);
		EXPECT_EQ(cost.long_lines, c.long_lines);
		if (mapmorph::ConvertsAlone(c.size)) {
			EXPECT_GE(cost.memory, 2 * c.size);
		}
	}
}

// The maps in flight follow the processors and the descriptors left.
TEST(Batch, TheBudgetFollowsProcessorsAndDescriptors)
{
	const struct {
		size_t jobs;
		unsigned cpus;
		uint64_t files;
		unsigned threads;
		size_t ahead;
	} cases[] = {
		{1500, 15, 0, 15, 60}, {1500, 64, 0, 64, 64}, {3, 15, 0, 15, 3},    {1500, 1, 0, 1, 4},
		{1500, 15, 28, 15, 3}, {1500, 15, 8, 15, 1},  {1500, 15, 1, 15, 1}, {1500, 0, 0, 1, 4},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.jobs) + " jobs, " + std::to_string(c.cpus) + " processors, " +
			     std::to_string(c.files) + " descriptors");
		Budget budget = BatchBudget(c.jobs, c.cpus, c.files);
		EXPECT_EQ(budget.threads, c.threads);
		EXPECT_EQ(budget.ahead, c.ahead);
		EXPECT_LE(budget.memory, uint64_t{48} << 20);
	}
}

} // namespace
