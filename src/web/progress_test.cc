/*
 * Runs the background analysis to its end and reads its progress back through the progress
 * handler, comparing the JSON text byte for byte. A log sink links the two: it is called while the
 * analysis logs, so it can look at the store in the middle of a run. One test takes a simulated
 * machine through a successful run, the other hands the runner functions that return or throw a
 * failure. The sink outlives the statement that sets it and has to be removed before the test's
 * locals go.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "analysis/driver.h"
#include "base/log.h"
#include "platform/sim/sim_machine.h"
#include "web/handlers.h"

namespace pvx {
namespace {

std::string progressBody(AnalysisStore& store) {
  AppContext ctx;
  ctx.analysis = &store;
  RecordingResponseWriter w;
  handleProgress(ctx, w, Request{});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header("Content-Type"), "application/json");
  return w.body;
}

TEST(Analysis, ProgressStepsThroughItsStagesAndPublishes) {
  AnalysisStore store;
  EXPECT_EQ(progressBody(store), "{\"totalSteps\":0,\"currentStep\":0,\"currentStage\":\"\",\"done\":false}\n");
  std::vector<std::string> lines;
  std::vector<std::string> stages;
  // The sink reads the progress at the moment a line is logged, so stages[i] is the state in force
  // when lines[i] was written.
  setLogSink([&](std::string_view l) {
    lines.emplace_back(l);
    stages.push_back(progressBody(store));
  });
  SimMachine sim = makeSimMachine();
  backgroundSnapshot(*sim.machine, store);
  // The lambda refers to lines, stages and store, so it is taken out before they are destroyed.
  setLogSink(nullptr);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"Starting Portavex for Windows, please wait...",
                                      "Portavex for Windows started successfully, storing in globalAppState",
                                      "Marking progress staging indicators as done", "Portavex for Windows is ready"}));
  EXPECT_EQ(stages[1], "{\"totalSteps\":3,\"currentStep\":0,\"currentStage\":\"Starting Analysis\",\"done\":false}\n");
  EXPECT_EQ(stages[2],
            "{\"totalSteps\":3,\"currentStep\":1,\"currentStage\":\"Storing Analysis...\",\"done\":false}\n");
  EXPECT_EQ(progressBody(store), "{\"totalSteps\":3,\"currentStep\":3,\"currentStage\":\"All done!\",\"done\":true}\n");
  EXPECT_NE(store.snapshot(), nullptr);
}

// A failed analysis says so in the progress, with its log line, for good; the
// four members readers know keep their meaning.
TEST(Analysis, AFailureReachesTheProgressWithItsLogLine) {
  const std::pair<const char*, std::function<Result<std::shared_ptr<SnapshotData>>()>> cases[] = {
      {"returned", [] { return Result<std::shared_ptr<SnapshotData>>(fail("the registry is gone")); }},
      {"thrown", []() -> Result<std::shared_ptr<SnapshotData>> { throw std::runtime_error("the registry is gone"); }},
  };
  AnalysisStore store;
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    // Each case begins without a snapshot, so the null check at its end speaks for this run.
    store.publish(nullptr);
    std::vector<std::string> lines;
    setLogSink([&](std::string_view l) { lines.emplace_back(l); });
    runAnalysis(store, make);
    setLogSink(nullptr);
    EXPECT_EQ(lines, (std::vector<std::string>{"Starting Portavex for Windows, please wait...",
                                               "Error in Analysis: the registry is gone",
                                               "Background Analysis ended (error)"}));
    EXPECT_EQ(progressBody(store),
              "{\"totalSteps\":3,\"currentStep\":1,\"currentStage\":\"Analysis error\",\"done\":false,"
              "\"error\":\"Error in Analysis: the registry is gone\"}\n");
    EXPECT_EQ(store.snapshot(), nullptr);
  }
  // Setting the progress anew also drops the error: the body compared next has no "error" member.
  store.setProgress(0, 0, "", false);
  EXPECT_EQ(progressBody(store), "{\"totalSteps\":0,\"currentStep\":0,\"currentStage\":\"\",\"done\":false}\n");
}

}  // namespace
}  // namespace pvx
