#include "restore/reg_import.h"

#include "base/log.h"
#include "platform/temp_file.h"
#include "restore/extraction.h"
#include "restore/journal.h"
#include "restore/reg_filter.h"
#include "restore/restore_context.h"

namespace pvx {

Result<std::string> getCurrentUserSid(Machine& machine) {
  auto sid = machine.identity->currentUserSid();
  if (!sid) return fail("GetTokenUser failed: " + sid.error().message, sid.error().code);
  return sid;
}

Bytes regFileBytesForImport(std::string_view utf8Text) {
  if (utf8Text.starts_with("\xEF\xBB\xBF")) utf8Text.remove_prefix(3);
  std::string crlf;
  crlf.reserve(utf8Text.size() + utf8Text.size() / 16);
  for (size_t i = 0; i < utf8Text.size(); ++i) {
    if (utf8Text[i] == '\n' && (i == 0 || utf8Text[i - 1] != '\r')) crlf += '\r';
    crlf += utf8Text[i];
  }
  return utf16leFileBytes(crlf);
}

Status importRegFileFromZip(Machine& machine, const ZipReader& zip, const std::string& regFilePath,
                            const RegScope& scope, Refusals& refused, const PathRewrite* paths,
                            const std::function<bool(std::string& filteredText)>& adjust,
                            std::vector<std::string>* kept, Journal* journal) {
  const ZipEntry* entry = findZipFile(zip, regFilePath);
  if (!entry) return ok();
  auto text = zip.readEntry(*entry);
  if (!text) return fail("failed to read .reg bytes: " + text.error().message);

  auto sid = getCurrentUserSid(machine);
  if (!sid) {
    logLine("Warning: could not get current user SID: " + sid.error().message + ". Proceeding without replacement.");
  } else {
    std::string rewritten = replaceUserSids(*text, *sid);
    if (rewritten != *text) logLine("Replaced S-1-5-21-... with " + *sid + " in " + regFilePath);
    *text = std::move(rewritten);
  }

  // Only what the item may own reaches the registry tool.
  auto filtered = filterRegFile(*text, scope, sid.value_or(""), paths);
  if (!filtered) return fail(regFilePath + ": " + filtered.error().message);
  if (filtered->movedPathValues)
    logLine("Moved the profile folder to this user's in " + std::to_string(filtered->movedPathValues) +
            (filtered->movedPathValues == 1 ? " value of " : " values of ") + regFilePath);
  text->clear();
  text->shrink_to_fit();
  for (const auto& line : filtered->refused) {
    logLine(line + " (" + regFilePath + ")");
    refused.add(line + " (" + regFilePath + ")");
  }

  for (const auto& line : filtered->kept) {
    logLine(line + " (" + regFilePath + ")");
    if (kept) kept->push_back(line);
  }

  if (adjust && !adjust(filtered->text)) return ok();

  if (journal)
    if (auto s = journal->registryChanging(*machine.registry, filtered->text); !s)
      return fail("the restore journal could not record it: " + s.error().message);
  if (auto s = importRegText(machine, filtered->text, regFilePath); !s) return s;
  if (journal)
    if (auto s = journal->registryWritten(*machine.registry); !s)
      logLine("The restore journal could not record what " + regFilePath + " wrote: " + s.error().message);
  return ok();
}

Status importRegText(Machine& machine, std::string_view utf8Text, const std::string& name) {
  // Without a byte-order mark "reg import" reads the file in the ANSI code
  // page, which garbles non-ASCII text and the data of hex(2) and hex(7)
  // values; UTF-16 with the mark is read exactly.
  Bytes bytes = regFileBytesForImport(utf8Text);
  auto temp = createTempFile(kRegTempPrefix, ".reg");
  if (!temp) return fail(temp.error());
  if (auto s = temp->write(bytes.data(), bytes.size()); !s)
    return fail("failed to write modified .reg: " + s.error().message);
  if (auto s = temp->close(); !s) return fail("failed to write modified .reg: " + s.error().message);

  auto run = runSystemTool(machine, "reg.exe", {"import", utf8FromPath(temp->path())});
  if (!run.status)
    return fail("reg import failed for " + name + ": " + run.status.error().message + "\noutput=" + run.output);
  return ok();
}

std::string regImportReason(const Error& error) {
  std::string_view text = error.message;
  text = text.substr(0, text.find('\n'));
  constexpr std::string_view kTool = "reg import failed for ";
  if (text.starts_with(kTool)) {
    size_t colon = text.find(": ", kTool.size());
    if (colon != std::string_view::npos) return "reg.exe ended with " + std::string(text.substr(colon + 2));
  }
  return std::string(text);
}

}  // namespace pvx
