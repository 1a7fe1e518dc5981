#include "ToolsModule/ByteOutput.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kelvane {
namespace {

// A size field is filled in only when it holds the size: past 64 KiB for a
// two-byte field and past 4 GiB for a four-byte one the writer must refuse,
// and the field keeps what it had.
TEST(ByteOutputTest, PatchSizeRefusesASizeItsFieldCannotHold) {
    struct Case {
        uint64_t size;
        size_t width;
        bool bigEndian;
        bool fits;
        std::vector<uint8_t> field;
    };
    Case const cases[] = {
        {0xFFFF, 2, true, true, {0xFF, 0xFF}},
        {0x1234, 2, false, true, {0x34, 0x12}},
        {0x10000, 2, true, false, {0xAA, 0xAA}},
        {0xFFFFFFFFull, 4, false, true, {0xFF, 0xFF, 0xFF, 0xFF}},
        {0x01020304ull, 4, true, true, {0x01, 0x02, 0x03, 0x04}},
        {0x100000000ull, 4, false, false, {0xAA, 0xAA, 0xAA, 0xAA}},
        {0x180000004ull, 4, true, false, {0xAA, 0xAA, 0xAA, 0xAA}},
    };
    for (Case const& c : cases) {
        ByteOutput out;
        out.PutValue(uint8_t(0x55));
        for (size_t i = 0; i < c.width; ++i)
            out.PutValue(uint8_t(0xAA));
        EXPECT_EQ(c.fits, out.PatchSize(1, c.size, c.width, c.bigEndian)) << c.size;
        EXPECT_EQ(c.field, std::vector<uint8_t>(out.Data() + 1, out.Data() + 1 + c.width)) << c.size;
        EXPECT_EQ(0x55, out.Data()[0]);
    }
}

}  // namespace
}  // namespace kelvane
