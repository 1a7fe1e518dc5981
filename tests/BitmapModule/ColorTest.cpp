/*
 * Pins the expected numbers of the colour code: RGB/HSL conversion, clamping construction,
 * saturating arithmetic, in-place HSL edits, gamma tables and the wide accumulator. The cases take
 * l as the largest channel, so pure red has l 1, and the results of the HSL edits rest on that.
 * Fractions become bytes by truncation, not rounding. The tests share no state.
 */
#include "BitmapModule/Color.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

TEST(ColorTest, RgbToHslCases) {
    struct Case {
        float r, g, b;
        float h, s, l;
    };
    // Grey and black have no spread between channels, so h and s must come out as 0, not as the
    // result of a division by zero.
    const Case cases[] = {
        {0.5f, 0.5f, 0.5f, 0, 0, 0.5f},
        {0, 1, 0, 1.0f / 3, 1, 1},
        {1, 0, 0, 0, 1, 1},
        {1, 0, 1, 5.0f / 6, 1, 1},
        {0, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        float h, s, l;
        ConvertRGBToHSL(c.r, c.g, c.b, h, s, l);
        EXPECT_NEAR(h, c.h, 1e-6) << c.r << "," << c.g << "," << c.b;
        EXPECT_NEAR(s, c.s, 1e-6);
        EXPECT_NEAR(l, c.l, 1e-6);
    }
}

TEST(ColorTest, HslToRgbCases) {
    float r, g, b;
    ConvertHSLToRGB(1.0f / 3, 1, 1, r, g, b);
    EXPECT_NEAR(r, 0, 1e-6);
    EXPECT_NEAR(g, 1, 1e-6);
    EXPECT_NEAR(b, 0, 1e-6);
    ConvertHSLToRGB(0.5f, 0.5f, 0, r, g, b);
    EXPECT_EQ(r + g + b, 0);
    ConvertHSLToRGB(1, 1, 2, r, g, b);  // hue 1 is red again, l capped at 1
    EXPECT_EQ(r, 1);
    EXPECT_EQ(g, 0);
}

TEST(ColorTest, ConstructionClampsAndScales) {
    EXPECT_EQ(CRGBColor(300, -5, 128), CRGBColor(255, 0, 128, 255));
    // With four floats the last is the scale and alpha becomes 255; with five, alpha comes before
    // the scale. 0.5 * 255 = 127.5 gives 127.
    EXPECT_EQ(CRGBColor(0.5f, 2.0f, -1.0f, 255.0f), CRGBColor(127, 255, 0, 255));
    EXPECT_EQ(CRGBColor(0.5, 0.25, 1.0, 0.5, 255.0), CRGBColor(127, 63, 255, 127));
    EXPECT_EQ(CRGBColor(0u), CRGBColor(0, 0, 0, 255));
    const unsigned char three[] = {1, 2, 3, 4};
    EXPECT_EQ(CRGBColor(three, 3), CRGBColor(1, 2, 3, 255));
    EXPECT_EQ(CRGBColor(three, 4), CRGBColor(1, 2, 3, 4));
    // Red sits in the lowest byte and alpha in the highest.
    EXPECT_EQ(CRGBColor(1, 2, 3, 4).GetRGBA(), 0x04030201u);
    EXPECT_EQ(CRGBColor(1, 2, 3, 4).GetRGB(), 0x030201u);
    CRGBColor keepsAlpha(10, 10, 10, 7);
    const float values[] = {1, 0, 0.5f};
    keepsAlpha.SetColor3(values, 100);
    EXPECT_EQ(keepsAlpha, CRGBColor(100, 0, 50, 7));
}

TEST(ColorTest, ArithmeticSaturates) {
    EXPECT_EQ(CRGBColor(200, 0, 0) + CRGBColor(100, 0, 0), CRGBColor(255, 0, 0, 255));
    // Alpha is not subtracted: 255 - 255 would leave 0, but 255 is expected.
    EXPECT_EQ(CRGBColor(10, 20, 30) - CRGBColor(20, 10, 40), CRGBColor(0, 10, 0, 255));
    CRGBColor c(100, 100, 100, 100);
    c *= 3.0f;
    EXPECT_EQ(c, CRGBColor(255, 255, 255, 255));
    // The product is opaque: scaling alpha would give 80.
    EXPECT_EQ(CRGBColor(10, 20, 30, 40) * 2.0f, CRGBColor(20, 40, 60, 255));
}

TEST(ColorTest, HslEditsKeepAlpha) {
    CRGBColor c(120, 60, 30, 9);
    c.Darken(1);
    EXPECT_EQ(c, CRGBColor(0, 0, 0, 9));

    CRGBColor red(255, 0, 0, 50);
    red.SetHue(1.0f / 3 + 1);  // hues above 1 wrap
    EXPECT_EQ(red, CRGBColor(0, 255, 0, 50));
    red.SetHue(-1.0f / 3);  // and below 0: -1/3 is blue (2/3)
    EXPECT_EQ(red, CRGBColor(0, 0, 255, 50));
    // Blue has l 1, so without saturation it turns white, not mid grey.
    red.SetSaturation(0);
    EXPECT_EQ(red, CRGBColor(255, 255, 255, 50));
    CRGBColor grey(100, 100, 100);
    grey.Lighten(0.5f);
    EXPECT_EQ(grey.red, static_cast<unsigned char>(255 * (100 / 255.0f + 0.5f)));
}

TEST(ColorTest, GammaTables) {
    CGammaColor identity(1.0f);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(identity.gamma[i], i);
        EXPECT_EQ(identity.inverse[i], i);
    }
    CGammaColor square(2.0f);
    // 255 * (128 / 255)^2 = 64.25, and the inverse 255 * sqrt(128 / 255) = 180.67; both are cut
    // down.
    EXPECT_EQ(square.gamma[128], 64);
    EXPECT_EQ(square.inverse[128], 180);
    // The source alpha 3 is dropped for 255.
    EXPECT_EQ(square.GetGammaColor(CRGBColor(128, 0, 255, 3)), CRGBColor(64, 0, 255, 255));
}

TEST(ColorTest, AccumulatorAverages) {
    CRGB32Color sum;
    sum += CRGBColor(100, 200, 50, 255);
    sum += CRGBColor(200, 100, 150, 255);
    EXPECT_EQ(sum.ConvertToRGBColor(2), CRGBColor(150, 150, 100, 255));
    EXPECT_EQ(CRGB32Color(1, 2, 3).alpha, 0xFFFFFFu);
    CRGB32Color big(600, 0, 0, 0);
    EXPECT_EQ(big.ConvertToRGBColor(1).red, 600 & 0xFF);  // low byte, no clamping
    // A count of 0 must give 0 instead of dividing by it.
    EXPECT_EQ(big.ConvertToRGBColor(0).red, 0);
}

}  // namespace
}  // namespace kelvane
