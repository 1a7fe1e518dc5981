// Time values over the C library's calendar functions and a monotonic clock.
#include "ToolsModule/XTime.h"

#include <cerrno>
#include <climits>

#include "ToolsModule/XArchive.h"
#include "ToolsModule/XException.h"

namespace kelvane {

namespace {

constexpr size_t kFormatBufferSize = 256;

// One field of the local broken-down time, shifted by offset; invalid when
// the time does not convert (a negative time) or the shifted field does not
// fit an int (the years of times billions of years ahead).
int localField(long seconds, int tm::*field, int offset, int invalid) {
    tm record{};
    if (localtime_s(&record, &seconds) != 0)
        return invalid;
    int64_t const value = int64_t(record.*field) + offset;
    return value > INT_MAX ? invalid : static_cast<int>(value);
}

long makeLocalTime(tm& record) {
    time_t const seconds = mktime(&record);
    if (seconds == -1)
        XThrow<CXInvalidArgException>();
    return static_cast<long>(seconds);
}

CXTString<char> formatTime(long seconds, char const* format, int (*convert)(tm*, long const*)) {
    if (!format)
        return CXTString<char>();
    tm record{};
    if (convert(&record, &seconds) != 0)
        return CXTString<char>(format);
    char buffer[kFormatBufferSize];
    size_t const length = strftime(buffer, sizeof(buffer), format, &record);
    if (length == 0)
        return CXTString<char>();
    return CXTString<char>(buffer);
}

}  // namespace

int gmtime_s(tm* record, long const* time) {
    if (!record || !time || *time < 0)
        return EINVAL;
    time_t const seconds = *time;
    return gmtime_r(&seconds, record) ? 0 : EINVAL;
}

int localtime_s(tm* record, long const* time) {
    if (!record || !time || *time < 0)
        return EINVAL;
    time_t const seconds = *time;
    return localtime_r(&seconds, record) ? 0 : EINVAL;
}

uint64_t timeGetTick() {
    // A monotonic clock: the wall clock can jump, and a counter that wraps
    // (seconds taken modulo some period) turns a difference across the wrap
    // into garbage.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

CXTime::CXTime(tm const* record) {
    if (!record)
        return;
    tm copy = *record;
    seconds_ = makeLocalTime(copy);
}

CXTime::CXTime(int year, int month, int day, int hour, int minute, int second, int daylight) {
    tm record{};
    record.tm_year = year - 1900;
    record.tm_mon = month - 1;
    record.tm_mday = day;
    record.tm_hour = hour;
    record.tm_min = minute;
    record.tm_sec = second;
    record.tm_isdst = daylight;
    seconds_ = makeLocalTime(record);
}

CXTime CXTime::GetCurrentTime() { return CXTime(static_cast<long>(time(nullptr))); }

bool CXTime::GetUTCTm(tm* record) const {
    if (!record)
        XThrow<CXInvalidArgException>();
    return gmtime_s(record, &seconds_) == 0;
}

bool CXTime::GetLocalTm(tm* record) const {
    if (!record)
        XThrow<CXInvalidArgException>();
    return localtime_s(record, &seconds_) == 0;
}

int CXTime::GetYear() const { return localField(seconds_, &tm::tm_year, 1900, 0); }
int CXTime::GetMonth() const { return localField(seconds_, &tm::tm_mon, 1, 0); }
int CXTime::GetDay() const { return localField(seconds_, &tm::tm_mday, 0, 0); }
int CXTime::GetHour() const { return localField(seconds_, &tm::tm_hour, 0, -1); }
int CXTime::GetMinute() const { return localField(seconds_, &tm::tm_min, 0, -1); }
int CXTime::GetSecond() const { return localField(seconds_, &tm::tm_sec, 0, -1); }
int CXTime::GetDayOfWeek() const { return localField(seconds_, &tm::tm_wday, 1, 0); }

CXTString<char> CXTime::Format(char const* format) const { return formatTime(seconds_, format, localtime_s); }

CXTString<char> CXTime::FormatGmt(char const* format) const { return formatTime(seconds_, format, gmtime_s); }

void CXTime::Serialize(CXArchive& archive) {
    if (archive.IsStoring()) {
        archive << static_cast<int64_t>(seconds_);
    } else {
        int64_t seconds = 0;
        archive >> seconds;
        seconds_ = static_cast<long>(seconds);
    }
}

}  // namespace kelvane
