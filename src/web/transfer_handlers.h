#pragma once
// The fingerprint sent from machine to machine, as the pages drive it. On the
// new machine "/receive" shows the pairing code and waits; on the old one the
// review step posts the job, the receiver's address and the code to
// "/backup/send". These routes are served on the loopback listener like every
// page; the receiver's own listener speaks only the transfer.

#include <optional>
#include <string>

#include "web/app_context.h"
#include "web/http.h"

namespace pvx {

// The receiver's address as typed: "host", "host:port", "[v6]" or
// "[v6]:port"; the port is the usual one when none is given. Nothing when the
// text is no address (blanks, an empty host, a port out of range).
struct TypedAddress {
  std::string host;
  uint16_t port = 0;
};
std::optional<TypedAddress> parseTypedAddress(const std::string& text, uint16_t defaultPort);

// "/receive": GET shows the receive page (the code, this machine's name and
// addresses, the progress); POST starts a receiver unless one is at work and
// answers 303 to GET "/receive"; 500 when it cannot listen.
void handleReceive(const AppContext& ctx, ResponseWriter& w, const Request& r);

// "/receive/state": the receiver's state as JSON: "state" ("none" before the
// first start), "code", "port", "refusedOnCode", "codesVoided", "sender",
// "declaredBytes", "receivedBytes", "elapsedSeconds", "secondsLeft", "error".
void handleReceiveState(const AppContext& ctx, ResponseWriter& w, const Request& r);

// "/receive/save": POST keeps a copy of the received fingerprint beside the
// program (see saveFingerprintCopy) and answers 303 to "/restore", which then
// lists that file; 409 when nothing was received or a fingerprint lies there
// already, 500 on a write error.
void handleReceiveSave(const AppContext& ctx, ResponseWriter& w, const Request& r);

// "/backup/send": POST with the fields "job", "address" and "code" (from the
// body only) packs the job's selection and sends it to the receiver; answers
// {"state": "done"} or 502 with the reason, 400 for a missing address or
// code, 404 for an unknown job, 409 for one handed out already.
void handleBackupSend(const AppContext& ctx, ResponseWriter& w, const Request& r);

}  // namespace pvx
