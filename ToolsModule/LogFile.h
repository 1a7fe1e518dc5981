// The diagnostic log: one optional text file per process into which any code
// writes printf-formatted pieces of text (timings, counts, warnings). Each
// thread has its own indentation of tab characters, and a level cuts off text
// nested too deeply. The file is UTF-32 little-endian text.
//
// Callers test IsLogFileEnabled before they format costly text: while no log
// is open that test takes no lock.
#pragma once

#include <cstdint>

#include "ToolsModule/XExport.h"
#include "ToolsModule/XString.h"

namespace kelvane {

// How SetLogFile opens the file.
enum LogFileMode : int {
    kLogFileCreate = 0,  // create or truncate; the file begins with FF FE 00 00
    kLogFileAppend = 1,  // add at the end of an existing file; no second mark
    kLogFileUnique = 2,  // an existing file is kept: the first free "name (n).ext" is used
};

// Level that writes everything.
constexpr uint32_t kLogAllLevels = 0xFFFFFFFF;

// Opens the log and writes the banner. A path without folder lands in the
// preferences folder. False when a log is open already (the level then stays
// as it was), for another mode, or when the file cannot be opened.
KELVANE_API bool SetLogFile(const CXTString<char>& path, int mode, uint32_t level);
// Whether text written now by the calling thread would reach the file.
KELVANE_API bool IsLogFileEnabled();
// Formats and writes one piece of text, after the indentation of the main
// thread when it has one, else of the calling thread. Every call flushes.
KELVANE_API void WriteToLogFile(const char* format, ...) __attribute__((format(printf, 1, 2)));
KELVANE_API void WriteToLogFile(const wchar_t* format, ...);
// One level deeper (true) or shallower (false) for the calling thread; the
// new depth. 0 while no log is open.
KELVANE_API uint32_t LogFileAddTab(bool add);
// Takes (true) or releases (false) the log's lock, so that a caller keeps
// several pieces together; calls must pair.
KELVANE_API void LogLock(bool lock);

// Closes the log and forgets the indentations (shut-down).
KELVANE_API void CloseLogFile();
// Async-signal-safe: writes the text and a line feed to the open log with
// write(2), bypassing the stream. For the fault-signal handlers.
KELVANE_API void WriteSignalToLogFile(const char* text) noexcept;

}  // namespace kelvane
