// Helpers shared by the tests of the FTP client.
#pragma once

#include <ctime>

namespace ftp_test {

// The local time of the fields (month from 0), as a listing parser builds
// it.
inline time_t local_time(int year, int mon, int day, int hour, int min, int sec = 0) {
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = mon;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  t.tm_isdst = -1;
  return mktime(&t);
}

}  // namespace ftp_test
