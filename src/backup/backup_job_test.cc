#include "backup/backup_job.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace pvx {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct ManualClock {
  std::chrono::steady_clock::time_point now{};
  Clock clock() {
    return [this] { return now; };
  }
};

BackupSelection oneFile() {
  BackupSelection s;
  s.Files = {"C:\\report.txt"};
  s.Passphrase = "secret words";
  return s;
}

TEST(BackupJob, StartsOnceAndHandsOutTheSelection) {
  ManualClock time;
  BackupJob job("id", oneFile(), time.clock());
  EXPECT_EQ(job.report().State, JobState::Queued);
  auto selection = job.start();
  ASSERT_TRUE(selection);
  EXPECT_EQ(selection->Files, std::vector<std::string>{"C:\\report.txt"});
  EXPECT_EQ(selection->Passphrase, "secret words");
  EXPECT_EQ(job.report().State, JobState::Running);
  // A second download of the same job gets nothing, and changes nothing.
  EXPECT_FALSE(job.start());
  EXPECT_EQ(job.report().State, JobState::Running);
}

// Each way a running job ends, and that its first end stands.
TEST(BackupJob, EndsOnceFromRunning) {
  struct Case {
    const char* name;
    std::function<void(BackupJob&)> end;
    JobState state;
    std::string error;
  };
  const Case cases[] = {
      {"finish", [](BackupJob& j) { j.finish(); }, JobState::Done, ""},
      {"fail", [](BackupJob& j) { j.fail("Packing failed: disk"); }, JobState::Failed, "Packing failed: disk"},
      {"abandon", [](BackupJob& j) { j.abandon("gone away"); }, JobState::Gone, "gone away"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock time;
    BackupJob job("id", oneFile(), time.clock());
    // Ending a job that never started leaves it queued.
    c.end(job);
    EXPECT_EQ(job.report().State, JobState::Queued);
    ASSERT_TRUE(job.start());
    c.end(job);
    EXPECT_EQ(job.report().State, c.state);
    EXPECT_EQ(job.report().Error, c.error);
    for (const auto& other : cases) other.end(job);
    EXPECT_EQ(job.report().State, c.state);
    EXPECT_EQ(job.report().Error, c.error);
    EXPECT_FALSE(job.start());
  }
}

TEST(BackupJob, ReportsTimesAndTheEstimateLeft) {
  ManualClock time;
  BackupJob job("id", oneFile(), time.clock());
  time.now += 5s;  // waiting in the queue does not count
  ASSERT_TRUE(job.start());
  job.setFileName("fingerprint.dat");
  job.setItem("Contoso Notes");
  time.now += 2s;
  JobReport r = job.report();
  EXPECT_EQ(r.Item, "Contoso Notes");
  EXPECT_EQ(r.FileName, "fingerprint.dat");
  EXPECT_DOUBLE_EQ(r.ElapsedSeconds, 2);
  EXPECT_FALSE(r.SecondsLeft) << "nothing read yet, and no estimate";

  job.setEstimate(1000);
  EXPECT_FALSE(job.report().SecondsLeft) << "nothing read yet";
  job.bytesRead() += 250;
  r = job.report();
  EXPECT_EQ(r.BytesRead, 250u);
  ASSERT_EQ(r.EstimatedBytes, 1000u);
  ASSERT_TRUE(r.SecondsLeft);
  EXPECT_DOUBLE_EQ(*r.SecondsLeft, 6);  // 250 bytes took 2 s; 750 are left

  // More read than estimated: nothing left to wait for, never a negative time.
  job.bytesRead() += 2000;
  EXPECT_DOUBLE_EQ(*job.report().SecondsLeft, 0);

  job.sentBytes() += 4096;
  time.now += 1s;
  job.finish();
  time.now += 60s;  // the elapsed time stops with the job
  r = job.report();
  EXPECT_EQ(r.State, JobState::Done);
  EXPECT_EQ(r.SentBytes, 4096u);
  EXPECT_DOUBLE_EQ(r.ElapsedSeconds, 3);
  EXPECT_FALSE(r.SecondsLeft);
  EXPECT_EQ(r.Item, "") << "a finished job packs nothing";
}

TEST(BackupJobs, FindsJobsByUnguessableIdsAndKeepsOnlyTheRecentOnes) {
  BackupJobs jobs(std::chrono::steady_clock::now, 3);
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(jobs.create(oneFile())->id());
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 4u);
  for (const auto& id : ids) EXPECT_EQ(id.size(), 32u) << id;
  EXPECT_EQ(jobs.find(ids[0]), nullptr) << "the oldest was dropped";
  for (int i = 1; i < 4; ++i) {
    ASSERT_NE(jobs.find(ids[i]), nullptr);
    EXPECT_EQ(jobs.find(ids[i])->id(), ids[i]);
  }
  EXPECT_EQ(jobs.find(""), nullptr);
  EXPECT_EQ(jobs.find("nope"), nullptr);
}

}  // namespace
}  // namespace pvx
