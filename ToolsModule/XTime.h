// Time values: CXTime, a calendar time in whole seconds since 1970-01-01
// 00:00 UTC (negative values are invalid times), CXDuration, a signed span of
// seconds, and timeGetTick, the millisecond counter that times operations.
//
// The archive form of CXTime is its one virtual operation, Serialize: the
// seconds as a signed 64-bit little-endian value, 8 bytes.
#pragma once

#include <cstdint>
#include <ctime>

#include "ToolsModule/XExport.h"
#include "ToolsModule/XString.h"

namespace kelvane {

class CXArchive;

// Broken-down UTC / local time of *time into *record. 22 (EINVAL) when a
// pointer is null or the time is negative, then the record is untouched;
// 0 otherwise.
KELVANE_API int gmtime_s(tm* record, long const* time);
KELVANE_API int localtime_s(tm* record, long const* time);

// Milliseconds of a monotonic clock: differences between two ticks are
// elapsed times, whatever the wall clock does meanwhile. The origin is
// arbitrary.
KELVANE_API uint64_t timeGetTick();

class KELVANE_API CXDuration {
public:
    CXDuration() = default;
    CXDuration(int64_t seconds) : seconds_(seconds) {}
    CXDuration(int64_t days, int hours, int minutes, int seconds)
        : seconds_(((days * 24 + hours) * 60 + minutes) * 60 + seconds) {}

    int64_t GetDuration() const { return seconds_; }
    int64_t GetTotalSeconds() const { return seconds_; }
    int64_t GetTotalMinutes() const { return seconds_ / 60; }
    int64_t GetTotalHours() const { return seconds_ / 3600; }
    int64_t GetDays() const { return seconds_ / 86400; }
    // The parts left over by the next larger unit; they carry the sign of the
    // whole span (divisions truncate towards zero).
    int64_t GetHours() const { return GetTotalHours() - 24 * GetDays(); }
    int64_t GetMinutes() const { return GetTotalMinutes() - 60 * GetTotalHours(); }
    int64_t GetSeconds() const { return seconds_ - 60 * GetTotalMinutes(); }

    CXDuration operator+(CXDuration other) const { return CXDuration(seconds_ + other.seconds_); }
    CXDuration operator-(CXDuration other) const { return CXDuration(seconds_ - other.seconds_); }
    CXDuration& operator+=(CXDuration other) { seconds_ += other.seconds_; return *this; }
    CXDuration& operator-=(CXDuration other) { seconds_ -= other.seconds_; return *this; }
    bool operator==(CXDuration other) const { return seconds_ == other.seconds_; }
    bool operator!=(CXDuration other) const { return seconds_ != other.seconds_; }
    bool operator<(CXDuration other) const { return seconds_ < other.seconds_; }
    bool operator>(CXDuration other) const { return seconds_ > other.seconds_; }
    bool operator<=(CXDuration other) const { return seconds_ <= other.seconds_; }
    bool operator>=(CXDuration other) const { return seconds_ >= other.seconds_; }

private:
    int64_t seconds_ = 0;
};

class KELVANE_API CXTime {
public:
    CXTime() = default;
    CXTime(long seconds) : seconds_(seconds) {}
    // Plain int literals, 0 above all, would otherwise be ambiguous between
    // the seconds and the broken-down record.
    CXTime(int seconds) : seconds_(seconds) {}
    // The record read as local time (mktime normalises it); null gives 0.
    // Throws CXInvalidArgException when mktime fails.
    CXTime(tm const* record);
    // Local time from its parts: month 1 to 12; daylight flag as tm_isdst
    // (-1 lets the C library decide). Throws CXInvalidArgException when
    // mktime fails.
    CXTime(int year, int month, int day, int hour, int minute, int second, int daylight = -1);

    static CXTime GetCurrentTime();

    long GetTime() const { return seconds_; }
    CXTime& operator=(long seconds) { seconds_ = seconds; return *this; }

    bool operator==(CXTime other) const { return seconds_ == other.seconds_; }
    bool operator!=(CXTime other) const { return seconds_ != other.seconds_; }
    bool operator<(CXTime other) const { return seconds_ < other.seconds_; }
    bool operator>(CXTime other) const { return seconds_ > other.seconds_; }
    bool operator<=(CXTime other) const { return seconds_ <= other.seconds_; }
    bool operator>=(CXTime other) const { return seconds_ >= other.seconds_; }
    CXDuration operator-(CXTime other) const { return CXDuration(seconds_ - other.seconds_); }
    CXTime operator+(CXDuration span) const { return CXTime(static_cast<long>(seconds_ + span.GetDuration())); }
    CXTime operator-(CXDuration span) const { return CXTime(static_cast<long>(seconds_ - span.GetDuration())); }

    // Fill the record; false for a negative time. A null record throws
    // CXInvalidArgException.
    bool GetUTCTm(tm* record) const;
    bool GetLocalTm(tm* record) const;

    // Parts of the local time: the calendar year, month 1 to 12, day 1 to 31,
    // hour, minute, second, and day of the week 1 (Sunday) to 7. A negative
    // time gives 0 for year, month, day and weekday, -1 for the others.
    int GetYear() const;
    int GetMonth() const;
    int GetDay() const;
    int GetHour() const;
    int GetMinute() const;
    int GetSecond() const;
    int GetDayOfWeek() const;
    long GetElapsedDays() const { return seconds_ / 86400; }

    // strftime of the local (Format) or UTC (FormatGmt) time. A null format
    // gives "", a negative time the format itself, and a result longer than
    // 255 bytes "".
    CXTString<char> Format(char const* format) const;
    CXTString<char> FormatGmt(char const* format) const;

    // The seconds as a signed 64-bit value.
    virtual void Serialize(CXArchive& archive);

private:
    long seconds_ = 0;
};

}  // namespace kelvane
