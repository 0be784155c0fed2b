/*
 * Converts between Unix seconds and the packed 16-bit date and time of zip records, always in UTC.
 * Both directions go through a day count, which the two helpers turn into a calendar date and
 * back. DOS time counts in steps of two seconds, so an odd second comes back one lower.
 */
#include "zip/zip_format.h"

namespace pvx::zipfmt {
namespace {

// Days from 1970-01-01 to a civil date and back (Howard Hinnant's algorithms):
// no time zone and no C library state, so the result is the same everywhere.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end: February 2000 belongs to
  // year 1999.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

}  // namespace

DosDateTime toDosDateTime(int64_t unixSeconds) {
  const int64_t first = daysFromCivil(1980, 1, 1) * 86400;
  const int64_t last = daysFromCivil(2107, 12, 31) * 86400 + 86399;
  // Clamping first also keeps the division and remainder below non-negative and the year offset
  // within its seven bits (0 to 127).
  if (unixSeconds < first) unixSeconds = first;
  if (unixSeconds > last) unixSeconds = last;
  int64_t days = unixSeconds / 86400;
  int64_t secs = unixSeconds % 86400;
  int64_t y = 0;
  unsigned m = 0, d = 0;
  civilFromDays(days, y, m, d);
  DosDateTime out;
  out.date = static_cast<uint16_t>(((y - 1980) << 9) | (m << 5) | d);
  out.time = static_cast<uint16_t>(((secs / 3600) << 11) | (((secs / 60) % 60) << 5) | ((secs % 60) / 2));
  return out;
}

int64_t fromDosDateTime(uint16_t date, uint16_t time) {
  unsigned d = date & 0x1f, m = (date >> 5) & 0x0f;
  int64_t y = 1980 + (date >> 9);
  unsigned hh = time >> 11, mm = (time >> 5) & 0x3f, ss = (time & 0x1f) * 2;
  // The bit fields can hold more than a clock can: a seconds field of 30 would mean 60.
  if (d == 0 || m == 0 || m > 12 || hh > 23 || mm > 59 || ss > 59) return 0;
  return daysFromCivil(y, m, d) * 86400 + hh * 3600 + mm * 60 + ss;
}

}  // namespace pvx::zipfmt
