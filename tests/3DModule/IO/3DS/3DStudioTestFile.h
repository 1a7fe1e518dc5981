// Test helper: 3DS chunks built field by field (little-endian), so that the
// reader's and the writer's tests state their bytes the same way.
#pragma once

#include <cstdint>
#include <string>

#include "3DModule/IO/FormatTestTools.h"

namespace kelvane {
namespace three_ds_testing {

// A text and its NUL.
inline std::string str(std::string const& s) { return s + std::string(1, '\0'); }

// Header (id, length counting the header) and body.
inline std::string chunk(uint16_t id, std::string const& body) {
    return format_testing::little_endian::u16(id) + format_testing::little_endian::u32(uint32_t(body.size() + 6)) +
           body;
}

}  // namespace three_ds_testing
}  // namespace kelvane
