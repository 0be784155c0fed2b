/*
 * Drives the transfer of a fingerprint between two machines from the web pages. The receiving side
 * starts ctx.receiving, reports its status as a page or as JSON, and can save the archive that
 * arrived in ctx.restore. The sending side checks the typed address and code, takes the selection
 * out of a backup job and sends it within the request. The restore state is shared with other
 * code, so its mutex is held while the archive pointer is read.
 */
#include "web/transfer_handlers.h"

#include "analysis/analysis_store.h"
#include "analysis/inventories.h"
#include "backup/backup_job.h"
#include "base/json.h"
#include "base/log.h"
#include "base/utf8_path.h"
#include "fingerprint/settings.h"
#include "restore/restore_state.h"
#include "transfer/receive_desk.h"
#include "transfer/received_copy.h"
#include "transfer/sender.h"
#include "web/pages.h"

namespace pvx {

// Splits the text into host and port first and checks both afterwards. For "[::1]:6000" the
// bracket closes at index 4, leaving "::1" as host and "6000" as port. The host is checked for its
// length and characters only; whether it exists shows when connecting.
std::optional<TypedAddress> parseTypedAddress(const std::string& text, uint16_t defaultPort) {
  std::string host = text;
  std::string port;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string::npos) return std::nullopt;
    std::string rest = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!rest.empty()) {
      // After the bracket only a port may follow, so "[::1]x" is refused.
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (host.find(':') != host.rfind(':')) {
    // More than one colon: an IPv6 address without a port.
  } else if (const size_t colon = host.find(':'); colon != std::string::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  // 253 characters is the longest a DNS name can be; the percent sign is let through for IPv6
  // zones such as "fe80::1%3".
  if (host.empty() || host.size() > 253 ||
      host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-:%") != std::string::npos)
    return std::nullopt;
  TypedAddress out{host, defaultPort};
  // The second test catches "host:", whose port is empty although a colon was typed; it is refused
  // instead of getting the default port.
  if (!port.empty() || text.ends_with(":")) {
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    // At most five digits get here, so the conversion cannot throw or overflow; the largest,
    // 99999, falls to the range check.
    const unsigned long n = std::stoul(port);
    if (n == 0 || n > 65535) return std::nullopt;
    out.port = static_cast<uint16_t>(n);
  }
  return out;
}

namespace {

// Writes the same keys in every state, with empty or zero values before the first start, so the
// page's script need not test for missing ones.
OrderedJson stateJson(const std::optional<ReceiveStatus>& s) {
  OrderedJson j;
  j["state"] = s ? receiveStateName(s->State) : "none";
  j["code"] = s ? s->Code : "";
  j["port"] = s ? s->Port : 0;
  j["refusedOnCode"] = s ? s->RefusedOnCode : 0;
  j["codesVoided"] = s ? s->CodesVoided : 0;
  j["sender"] = s ? s->Sender : "";
  j["declaredBytes"] = s ? s->DeclaredBytes : 0;
  j["receivedBytes"] = s ? s->ReceivedBytes : 0;
  j["elapsedSeconds"] = s ? s->ElapsedSeconds : 0.0;
  // Null says there is no estimate, which a 0 would confuse with being finished.
  j["secondsLeft"] = s && s->SecondsLeft ? OrderedJson(*s->SecondsLeft) : OrderedJson(nullptr);
  j["error"] = s ? s->Error : "";
  return j;
}

}  // namespace

void handleReceive(const AppContext& ctx, ResponseWriter& w, const Request& r) {
  if (r.method == "POST") {
    auto started = ctx.receiving->start();
    if (!started) {
      writePlainError(w, 500, "This computer cannot wait for the old one: " + started.error().message);
      return;
    }
    writeRedirect(w, "/receive", 303);
    return;
  }
  // Read once, so that the code and the port on the page belong to the same moment.
  std::optional<ReceiveStatus> s = ctx.receiving->status();
  PageData data;
  data.set("Started", s.has_value());
  data.set("Code", s ? s->Code : std::string());
  data.set("Port", std::to_string(s ? s->Port : 0));
  // The default port need not be typed on a sender whose transferPort setting is 0 or that same
  // number.
  data.set("PortShown", s && s->Port != kDefaultTransferPort);
  data.set("MachineName", computerName(*ctx.machine));
  // Listening on one address only (as the tests do), that is the one to type.
  const std::string& listen = ctx.settings->transferListenAddress;
  // A wildcard address cannot be typed as a destination, so this machine's own addresses are
  // listed in its place.
  std::vector<std::string> addresses =
      listen == "0.0.0.0" || listen == "::" ? localAddresses() : std::vector<std::string>{listen};
  data.set("NoAddress", addresses.empty());
  data.set("Addresses", textList(addresses));
  auto page = ctx.pages->render("receive.html", data);
  if (!page) {
    writePlainError(w, 500, "template error: " + page.error().message);
    return;
  }
  w.setHeader("Content-Type", "text/html; charset=utf-8");
  w.setHeader("Cache-Control", "no-store");
  w.writeHeader(200);
  w.write(*page);
}

void handleReceiveState(const AppContext& ctx, ResponseWriter& w, const Request&) {
  w.setHeader("Cache-Control", "no-store");
  writeJsonReply(w, toJsonLine(stateJson(ctx.receiving->status())));
}

void handleReceiveSave(const AppContext& ctx, ResponseWriter& w, const Request& r) {
  if (r.method != "POST") {
    writePlainError(w, 405, "Invalid method");
    return;
  }
  std::shared_ptr<PositionedFile> archive;
  {
    // The lock covers just the copy of the pointer. The shared ownership keeps the archive alive
    // during the slow save, even if the state moves on to another one.
    std::lock_guard lock(ctx.restore->mutex);
    if (ctx.restore->Received) archive = ctx.restore->Archive;
  }
  if (!archive) {
    writePlainError(w, 409, "No fingerprint was received from the old computer");
    return;
  }
  auto saved = saveFingerprintCopy(*archive, *ctx.settings, ctx.workDir);
  if (!saved) {
    // The case is recognised by the opening words of the message, so the wording in
    // saveFingerprintCopy and the text here must change together.
    const bool exists = saved.error().message.starts_with("a fingerprint lies");
    writePlainError(w, exists ? 409 : 500, "The copy was not saved: " + saved.error().message);
    return;
  }
  logLine("A copy of the received fingerprint was saved as " + utf8FromPath(*saved));
  writeRedirect(w, "/restore", 303);
}

void handleBackupSend(const AppContext& ctx, ResponseWriter& w, const Request& r) {
  if (r.method != "POST") {
    writePlainError(w, 405, "Invalid method");
    return;
  }
  // The code comes from the body alone: an address is kept in histories and logs.
  auto [form, parsed] = r.parseBodyForm();
  if (!parsed) {
    writePlainError(w, 400, "Failed to parse form");
    return;
  }
  // A missing field reads as an empty one, so the checks below handle both alike.
  auto first = [&](const char* name) {
    auto values = formValues(form, name);
    return values.empty() ? std::string() : values.front();
  };
  auto address = parseTypedAddress(first("address"),
                                   ctx.settings->transferPort == 0 ? kDefaultTransferPort : ctx.settings->transferPort);
  if (!address) {
    writePlainError(w, 400, "Type the new computer's address as its page shows it, such as 192.168.1.20");
    return;
  }
  std::string code = first("code");
  // Blanks, tabs, hyphens and dots are separators, so a code made of nothing else counts as
  // missing. Whether a code is right is for the receiver to decide.
  if (code.find_first_not_of(" \t-.") == std::string::npos) {
    writePlainError(w, 400, "Type the pairing code shown on the new computer");
    return;
  }
  std::shared_ptr<BackupJob> job = ctx.backupJobs->find(first("job"));
  if (!job) {
    writePlainError(w, 404, "No such fingerprint job; make the fingerprint again from the selection page");
    return;
  }
  // Hands out the selection once, so it comes after the checks of address and code: a typing
  // mistake there leaves the job usable for another try.
  auto selection = job->start();
  if (!selection) {
    writePlainError(w, 409, "This fingerprint has been handed out already; make a new one from the selection page");
    return;
  }
  // Held in a local so that the snapshot outlives the send, which gets only a raw pointer to it.
  std::shared_ptr<const SnapshotData> snap = ctx.analysis->snapshot();
  FingerprintRun run = sendFingerprint({*ctx.machine, ctx.folders, snap.get(), ctx.sizes, *ctx.settings, ctx.reportDir},
                                       std::move(*selection),
                                       SendTarget{address->host, address->port, std::move(code),
                                                  std::chrono::seconds(ctx.settings->transferStallSeconds)},
                                       job.get());
  // The reply waits for the end of the transfer, so a refusal by the receiver reaches the page as
  // this 502 with its reason.
  if (!run.status) {
    writePlainError(w, 502, run.status.error().message);
    return;
  }
  OrderedJson reply;
  reply["state"] = "done";
  writeJsonReply(w, toJsonLine(reply));
}

}  // namespace pvx
