// Renders one page from test data and prints it, for the browser tests, which
// show pages that the running program cannot reach on its own (the progress
// view once the analysis is done, the restore pages without a fingerprint).
//
//   portavex-render-page index-progress [DATA]   handleIndex before the analysis is done;
//                                                DATA: {"CurrentStage", "CurrentStep", "TotalSteps"}
//   portavex-render-page restore DATA            DATA: {"AppNames": [...], ..., "FilePaths": [...]}
//   portavex-render-page restore_complete DATA   DATA: {"Title": "...", "Errors": [...]}

#include <iostream>

#include "analysis/analysis_store.h"
#include "base/json.h"
#include "platform/read_file.h"
#include "platform/sim/sim_machine.h"
#include "web/handlers.h"
#include "web/pages.h"
#include "web/restore_pages.h"

namespace pvx {
namespace {

int failWith(const std::string& message) {
  std::cerr << "portavex-render-page: " << message << "\n";
  return 1;
}

Result<nlohmann::json> readData(int argc, char** argv) {
  if (argc < 3) return nlohmann::json::object();
  auto text = readWholeFile(argv[2]);
  if (!text) return fail(std::string("cannot open ") + argv[2]);
  return parseJsonPrefix(*text);
}

std::vector<std::string> texts(const nlohmann::json& data, const char* name) {
  auto* member = jsonMember(data, name);
  if (!member || !member->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& v : *member)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

Result<std::string> renderIndex(const PageSet& pages, const nlohmann::json& data) {
  AnalysisStore analysis;
  analysis.setProgress(data.value("TotalSteps", 0), data.value("CurrentStep", 0), data.value("CurrentStage", ""),
                       false);
  // An empty machine: no fingerprint lies in the working folder, so no redirect.
  SimMachine sim = makeSimMachine();
  AppContext ctx;
  ctx.machine = sim.machine.get();
  ctx.pages = &pages;
  ctx.analysis = &analysis;
  ctx.workDir = "/nonexistent/portavex-render-page";
  RecordingResponseWriter w;
  handleIndex(ctx, w, Request{});
  if (w.status != 200) return fail("handleIndex answered " + std::to_string(w.status) + ": " + w.body);
  return w.body;
}

int run(int argc, char** argv) {
  if (argc < 2) return failWith("usage: portavex-render-page PAGE [DATA.json]");
  auto pages = PageSet::parse(templateFiles());
  if (!pages) return failWith(pages.error().message);
  auto data = readData(argc, argv);
  if (!data) return failWith(data.error().message);
  std::string page = argv[1];
  Result<std::string> html = fail("unknown page " + page);
  if (page == "index-progress") {
    html = renderIndex(*pages, *data);
  } else if (page == "restore") {
    RestoreListing listing{texts(*data, "AppNames"), texts(*data, "SvcNames"), texts(*data, "TaskNames"),
                           texts(*data, "EnvVarKeys"), texts(*data, "FilePaths")};
    html = renderRestoreListing(*pages, listing);
  } else if (page == "restore_complete") {
    html = renderRestoreComplete(*pages, RestoreResult{data->value("Title", ""), texts(*data, "Errors")});
  }
  if (!html) return failWith(html.error().message);
  std::cout << *html;
  return 0;
}

}  // namespace
}  // namespace pvx

int main(int argc, char** argv) { return pvx::run(argc, argv); }
