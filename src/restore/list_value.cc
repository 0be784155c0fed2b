/*
 * Splits ";" lists into trimmed entries and joins two of them without repeats. Both lists go
 * through nonEmptyParts, and comparable gives the form in which entries are matched, while the
 * output takes the text as it was written. The parts are views into the arguments, so no part may
 * outlive the string it came from.
 */
#include "restore/list_value.h"

#include <set>
#include <vector>

#include "base/text.h"

namespace pvx {
namespace {

std::vector<std::string_view> nonEmptyParts(std::string_view list) {
  std::vector<std::string_view> parts;
  // A text that ends in ";" gets one last pass with start equal to its size, which finds an empty
  // part and drops it.
  for (size_t start = 0; start <= list.size();) {
    size_t end = list.find(';', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view part = list.substr(start, end - start);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (!part.empty()) parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// C:\Tools\ and c:\tools name the same folder.
std::string comparable(std::string_view part) {
  while (part.size() > 1 && (part.back() == '\\' || part.back() == '/')) part.remove_suffix(1);
  // One character is left standing, so "\" does not become empty; "D:\" turns into "d:".
  return foldCase(part);
}

}  // namespace

bool isListVariable(std::string_view key, std::string_view targetValue, std::string_view incomingValue) {
  if (key.starts_with("HKCU:")) key.remove_prefix(5);
  if (equalFold(key, "Path") || equalFold(key, "PSModulePath")) return true;
  return targetValue.find(';') != std::string_view::npos || incomingValue.find(';') != std::string_view::npos;
}

std::string mergeListValue(std::string_view target, std::string_view incoming) {
  std::set<std::string> seen;
  std::vector<std::string_view> merged;
  for (std::string_view part : nonEmptyParts(target)) {
    // The insert's result is ignored here, so repeats within the target stay; only incoming
    // entries are skipped as seen.
    seen.insert(comparable(part));
    merged.push_back(part);
  }
  bool added = false;
  for (std::string_view part : nonEmptyParts(incoming)) {
    if (!seen.insert(comparable(part)).second) continue;
    merged.push_back(part);
    added = true;
  }
  if (!added) return std::string(target);
  std::string out;
  for (std::string_view part : merged) {
    if (!out.empty()) out += ';';
    out.append(part);
  }
  return out;
}

}  // namespace pvx
