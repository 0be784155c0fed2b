/*
 * Checks the job's state changes with made-up time points, so that the expected seconds are exact
 * and no test has to wait for them. The tests of RestoreJobs use real threads: promises hold the
 * first worker in place while a second start is tried, and waitForEnd polls until a job is over.
 */
#include "restore/restore_job.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace pvx {
namespace {

using namespace std::chrono_literals;
using Clock = RestoreJob::Clock;

ItemResult item(std::string name, ItemOutcome outcome) { return {"File", std::move(name), outcome, {}, 0, 0}; }

TEST(RestoreJob, GoesFromQueuedThroughRunningToDoneWithItsFigures) {
  const Clock::time_point t0{};
  RestoreJob job(7, {"A", "B"}, 1000, t0);
  // Queued: nothing moves yet, and nothing to estimate from.
  job.itemStarted(0);
  job.wrote(10);
  // Three seconds after creation the elapsed time is still 0, because it counts from started() and
  // not from the creation time.
  JobSnapshot s = job.snapshot(t0 + 3s);
  EXPECT_EQ(s.state, RestoreJobState::Queued);
  EXPECT_EQ(s.itemNumber, 0u);
  EXPECT_EQ(s.bytesWritten, 0u);
  EXPECT_EQ(s.elapsedSeconds, 0);
  EXPECT_FALSE(s.secondsLeft);

  job.started(t0 + 1s);
  job.itemStarted(0);
  job.wrote(100);
  // Started at 1 s and read at 1.5 s: half a second, below the one second the estimate asks for.
  s = job.snapshot(t0 + 1500ms);
  EXPECT_EQ(s.state, RestoreJobState::Running);
  EXPECT_EQ(s.itemNumber, 1u);
  EXPECT_DOUBLE_EQ(s.elapsedSeconds, 0.5);
  EXPECT_FALSE(s.secondsLeft) << "half a second is too little to tell the pace";

  job.itemStarted(1);
  job.wrote(150);
  s = job.snapshot(t0 + 3s);
  EXPECT_EQ(s.itemNumber, 2u);
  EXPECT_EQ(s.bytesWritten, 250u);
  EXPECT_EQ(s.bytesTotal, 1000u);
  EXPECT_DOUBLE_EQ(s.elapsedSeconds, 2);
  ASSERT_TRUE(s.secondsLeft);
  EXPECT_DOUBLE_EQ(*s.secondsLeft, 6);  // 250 bytes in 2 s, 750 to go
  EXPECT_FALSE(job.finishedOrFailed());

  // The report is set while the job still runs and has to survive the end.
  job.setReport("C:\\work\\portavex-restore-x.log", "");
  job.finished({item("A", ItemOutcome::Restored), item("B", ItemOutcome::Failed)}, t0 + 5s);
  // Finished is final: later calls change nothing.
  job.wrote(500);
  job.itemStarted(0);
  job.failed("late", {});
  // An accepted second end would empty the results and move the end from 5 s to 9 s.
  job.finished({}, t0 + 9s);
  s = job.snapshot(t0 + 20s);
  EXPECT_EQ(s.state, RestoreJobState::Done);
  EXPECT_TRUE(job.finishedOrFailed());
  EXPECT_EQ(s.id, 7u);
  EXPECT_EQ(s.bytesWritten, 250u);
  EXPECT_EQ(s.itemNumber, 2u);
  // From the start at 1 s to the end at 5 s, although the snapshot is taken at 20 s.
  EXPECT_DOUBLE_EQ(s.elapsedSeconds, 4);
  EXPECT_FALSE(s.secondsLeft);
  ASSERT_EQ(s.results.size(), 2u);
  EXPECT_EQ(s.results[1].outcome, ItemOutcome::Failed);
  EXPECT_EQ(s.failure, "");
  EXPECT_EQ(s.reportFile, "C:\\work\\portavex-restore-x.log");
  EXPECT_STREQ(jobStateText(s.state), "done");
}

TEST(RestoreJob, AFailedRunKeepsItsReasonAndWhatFinishedBefore) {
  struct Case {
    const char* name;
    // When false, failed() meets a job that is still queued.
    bool startedFirst;
  } cases[] = {{"failed while running", true}, {"failed before it ran", false}};
  for (const auto& c : cases) {
    const Clock::time_point t0{};
    RestoreJob job(1, {"A", "B"}, 10, t0);
    if (c.startedFirst) job.started(t0);
    job.failed("the disk went away", {item("A", ItemOutcome::Restored)}, t0 + 2s);
    // Carries two results where the failure carried one, so the size checked below shows which
    // call won.
    job.finished({item("A", ItemOutcome::Restored), item("B", ItemOutcome::Restored)}, t0 + 3s);
    job.started(t0 + 4s);
    JobSnapshot s = job.snapshot(t0 + 10s);
    EXPECT_EQ(s.state, RestoreJobState::Failed) << c.name;
    EXPECT_STREQ(jobStateText(s.state), "failed");
    EXPECT_EQ(s.failure, "the disk went away") << c.name;
    EXPECT_EQ(s.results.size(), 1u) << c.name;
    EXPECT_TRUE(job.finishedOrFailed());
    // A job that never started has no start time to measure from, hence 0 instead of 2.
    EXPECT_DOUBLE_EQ(s.elapsedSeconds, c.startedFirst ? 2 : 0) << c.name;
  }
}

// Waits until the job has ended, for at most a minute.
bool waitForEnd(RestoreJob& job) {
  // 6000 naps of 10 ms make the minute; the state is asked once more at the end, so a timeout
  // returns false.
  for (int i = 0; i < 6000 && !job.finishedOrFailed(); ++i) std::this_thread::sleep_for(10ms);
  return job.finishedOrFailed();
}

TEST(RestoreJobs, RunOneJobAtATimeAndKeepTheFinishedOnes) {
  RestoreJobs jobs;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> running;
  auto first = jobs.start({"A"}, 5, [&](RestoreJob& job) {
    running.set_value();
    released.wait();
    job.wrote(5);
    job.finished({item("A", ItemOutcome::Restored)});
  });
  ASSERT_TRUE(first.isNew);
  // The worker calls started() before work, so once this wait returns the job must be in the
  // Running state.
  running.get_future().wait();
  EXPECT_EQ(first.job->snapshot().state, RestoreJobState::Running);

  // A second start while the first runs starts nothing: it names the running job.
  bool secondRan = false;
  auto second = jobs.start({"B"}, 1, [&](RestoreJob& job) {
    secondRan = true;
    job.finished({});
  });
  EXPECT_FALSE(second.isNew);
  EXPECT_EQ(second.job, first.job);

  // Only now can the first job end; until here it was sure to be running when the second start
  // came.
  release.set_value();
  ASSERT_TRUE(waitForEnd(*first.job));
  EXPECT_EQ(first.job->snapshot().state, RestoreJobState::Done);
  EXPECT_FALSE(secondRan);

  // Once it is over, the next start is a new job; the old one stays readable.
  auto third = jobs.start({"C"}, 0, [](RestoreJob& job) { job.finished({item("C", ItemOutcome::Restored)}); });
  EXPECT_TRUE(third.isNew);
  EXPECT_NE(third.job->id(), first.job->id());
  ASSERT_TRUE(waitForEnd(*third.job));
  EXPECT_EQ(jobs.find(first.job->id()), first.job);
  EXPECT_EQ(jobs.find(third.job->id()), third.job);
  // An id that was never given out yields null.
  EXPECT_EQ(jobs.find(12345), nullptr);
}

TEST(RestoreJobs, AWorkThatEndsWithoutAnOutcomeFailsItsJob) {
  RestoreJobs jobs;
  // The work returns without calling finished or failed, which leaves the ending to the worker's
  // own closing call.
  auto started = jobs.start({"A"}, 0, [](RestoreJob& job) { job.itemStarted(0); });
  ASSERT_TRUE(waitForEnd(*started.job));
  JobSnapshot s = started.job->snapshot();
  EXPECT_EQ(s.state, RestoreJobState::Failed);
  EXPECT_EQ(s.failure, "the restore ended without a result");
}

}  // namespace
}  // namespace pvx
