/*
 * Checks that HelperThreads starts no threads before the first job and runs each posted job
 * exactly once through the function given at construction. That function gets the job and the lane
 * it ran on; it casts the job back to CountingJob to mark it.
 */
#include "store/helper_threads.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace kavo_nox {
namespace {

// Records how often the function ran this job and on which lane.
struct CountingJob : HelperJob {
  int runs = 0;
  std::size_t lane = 0;
};

TEST(HelperThreads, StartsNoThreadBeforeTheFirstJob) {
  // Two threads are allowed, but constructing alone starts none of them.
  HelperThreads helpers([](HelperJob&, std::size_t) {}, 2);
  EXPECT_FALSE(helpers.started());
}

TEST(HelperThreads, RunsEveryPostedJobOnceOnALaneOfItsOwnThreads) {
  constexpr std::size_t kThreads = 3;
  HelperThreads helpers(
      [](HelperJob& job, std::size_t lane) {
        auto& counting = static_cast<CountingJob&>(job);
        ++counting.runs;
        counting.lane = lane;
      },
      kThreads);
  std::vector<std::unique_ptr<CountingJob>> jobs;
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 8; ++i) {
      jobs.push_back(std::make_unique<CountingJob>());
      helpers.Post(jobs.back().get());
    }
    // Awaited in another order than posted.
    for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) helpers.Await(it->get());
    for (const auto& job : jobs) {
      EXPECT_TRUE(helpers.Done(job.get()));
      EXPECT_EQ(job->runs, 1);
      // Each job ran on a lane numbered 1 through kThreads, never 0.
      EXPECT_GE(job->lane, 1u);
      EXPECT_LE(job->lane, kThreads);
    }
    // Cleared, so each of the 50 rounds posts and awaits 8 fresh jobs.
    jobs.clear();
  }
  EXPECT_TRUE(helpers.started());
}

}  // namespace
}  // namespace kavo_nox
