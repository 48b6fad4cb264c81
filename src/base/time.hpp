// Wall-clock times with nanoseconds, printed the way Go prints them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kirv {

// A point in wall-clock time, nanosecond resolution on every platform (the
// system clock of some C++ libraries only counts microseconds).
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;

// The system's current time. Modules keep their own replaceable clock that
// defaults to this.
Time SystemNow();

inline Time FromUnixNano(int64_t ns) { return Time(Duration(ns)); }
inline int64_t UnixNano(Time t) { return t.time_since_epoch().count(); }
inline int64_t UnixSeconds(Time t) { return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count(); }

}  // namespace kirv

namespace kirv::timefmt {

// RFC 3339 in the local time zone as Go's time.RFC3339 prints it:
// 2006-01-02T15:04:05+01:00, or ...Z when the offset is zero.
std::string RFC3339(Time t);
// time.RFC3339Nano: the same with the fraction of a second, trailing zeros
// trimmed and no fraction at all for whole seconds. This is how Go writes a
// time into JSON.
std::string RFC3339Nano(Time t);
// The same two, in UTC.
std::string RFC3339UTC(Time t);
std::string RFC3339NanoUTC(Time t);

// Reads an RFC 3339 time (with or without a fraction, "Z" or an offset), as
// Go's time.Parse(time.RFC3339, s) accepts it. Errors read like Go's:
// parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006".
Result<Time> ParseRFC3339(std::string_view s);

// Whether s is an RFC 3339 text of Go's zero time, 0001-01-01T00:00:00Z (at
// any zone offset): what a writer of times puts for a time never set. It
// lies far outside what Time holds, so ParseRFC3339 refuses it as out of
// range; readers that must tell "missing" apart ask here first.
bool IsZeroRFC3339(std::string_view s);

// The offset of the local zone at t, in seconds east of UTC.
int LocalOffset(Time t);

// "2006-01-02" of t in the local zone.
std::string Date(Time t);

}  // namespace kirv::timefmt
