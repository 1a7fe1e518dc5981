// Test helper: the text of a UTF-32LE log file (ASCII characters only), and
// the number of byte-order marks it holds anywhere.
#pragma once

#include <string>

#include "ScratchFolder.h"

inline const std::string kUtf32Mark("\xFF\xFE\x00\x00", 4);

// The characters of the file after its byte-order mark, one char per 32-bit unit.
inline std::string logText(const std::string& path) {
    std::string bytes = readBytes(path);
    if (bytes.compare(0, 4, kUtf32Mark) == 0)
        bytes.erase(0, 4);
    std::string text;
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4)
        text += bytes[i];
    return text;
}

inline int countMarks(const std::string& path) {
    const std::string bytes = readBytes(path);
    int count = 0;
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4)
        count += bytes.compare(i, 4, kUtf32Mark) == 0;
    return count;
}
