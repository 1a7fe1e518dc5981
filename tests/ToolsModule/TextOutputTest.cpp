// The text writers' block output: numbers exactly as printf writes them in
// the C locale, and the text reaching the file whole and in order.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "ScratchFolder.h"
#include "ToolsModule/IoFile.h"
#include "ToolsModule/TextOutput.h"

namespace kelvane {
namespace {

std::string Printed(char const* format, double value) {
    char digits[400];
    std::snprintf(digits, sizeof digits, format, value);
    return digits;
}

// printf's "%f" against the output's, for the cases a hand-made formatter
// gets wrong (decimal ties, -0, the ends of the range, non-finite values)
// and for random doubles and floats of every exponent.
TEST(TextOutputTest, NumbersAreWhatPrintfWrites) {
    ScratchFolder folder;
    IoFile file(true, kIoFileText);
    ASSERT_TRUE(file.OpenFile((folder / "numbers.txt").c_str(), false));
    std::vector<double> values = {0.0078125, -0.0078125, 0.0234375, 2.5e-6, 5e-7, 4.9999995e-7, 0.5, 1.5, 999999.5,
                                  -0.0, 0.0, DBL_MAX, -DBL_MAX, DBL_MIN, DBL_TRUE_MIN, double(FLT_MAX),
                                  double(FLT_TRUE_MIN), 1e22, 1e23, 123456.7890125, HUGE_VAL, -HUGE_VAL,
                                  std::nan(""), -std::nan("")};
    for (int k = -300; k <= 300; ++k) values.push_back(double(k) / 128);
    std::mt19937_64 random(5);
    for (int i = 0; i < 200000; ++i) {
        uint64_t const bits = random();
        double value = 0;
        if (i % 2 == 0) {
            std::memcpy(&value, &bits, sizeof value);
        } else {
            uint32_t const narrow = uint32_t(bits);
            float single = 0;
            std::memcpy(&single, &narrow, sizeof single);
            value = double(single);
        }
        values.push_back(value);
    }
    TextOutput out(file);
    std::string expected;
    for (double const value : values) {
        out.Number(value);
        out.Char('\n');
        out.FlushIfFull();
        expected += Printed("%f", value) + "\n";
    }
    for (long long const value : {0LL, -1LL, 7LL, LLONG_MAX, LLONG_MIN, (long long)INT_MIN}) {
        out.Integer(value);
        out.Chars('\t', 2);
        char digits[32];
        std::snprintf(digits, sizeof digits, "%lld", value);
        expected += std::string(digits) + "\t\t";
    }
    out.Flush();
    EXPECT_FALSE(out.Failed());
    ASSERT_TRUE(file.CloseFile(false));
    std::string const text = readBytes(folder / "numbers.txt");
    ASSERT_GT(text.size(), 4 * TextOutput::kBlock);
    // The first difference, not the whole file, on failure.
    size_t same = 0;
    while (same < text.size() && same < expected.size() && text[same] == expected[same]) ++same;
    size_t const line = expected.rfind('\n', same) == std::string::npos ? 0 : expected.rfind('\n', same) + 1;
    EXPECT_TRUE(text == expected) << "at byte " << same << ": " << text.substr(line, 60) << " expected "
                                  << expected.substr(line, 60);
}

TEST(TextOutputTest, AWriteThatFailsIsRemembered) {
    IoFile closed(true, kIoFileText);
    TextOutput out(closed);
    out.Text("lost");
    EXPECT_FALSE(out.Failed());
    out.Flush();
    EXPECT_TRUE(out.Failed());
}

}  // namespace
}  // namespace kelvane
