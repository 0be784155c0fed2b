/*
 * Answers a POST with a plain 500 error after adding the fileDownload cookie; other methods get
 * 405 and no cookie.
 */
#include "backup/download.h"

namespace pvx {

// Placeholder until the builder lands.
void handleDownload(const AppContext&, ResponseWriter& w, const Request& r) {
  if (r.method != "POST") {
    writePlainError(w, 405, "Invalid method");
    return;
  }
  w.addHeader("Set-Cookie", "fileDownload=true; path=/");
  writePlainError(w, 500, "Fingerprint creation is not available in this build yet");
}

}  // namespace pvx
