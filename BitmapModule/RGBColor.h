// Colour value of materials, vertex colours and lights: four 8-bit channels,
// red, green, blue, alpha, in that order in memory and in archives. The
// 32-bit packed form has red in the low byte and alpha in the high byte.
#pragma once

#include <cstdint>

#include "ToolsModule/XExport.h"

namespace kelvane {

class KELVANE_API CRGBColor {
public:
    // Black, opaque: the colour of a fresh vertex-colour point.
    constexpr CRGBColor() : red(0), green(0), blue(0), alpha(255) {}
    constexpr CRGBColor(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255)
        : red(r), green(g), blue(b), alpha(a) {}

    void SetColor(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
        red = r;
        green = g;
        blue = b;
        alpha = a;
    }

    constexpr uint32_t GetRGBA() const {
        return uint32_t(red) | uint32_t(green) << 8 | uint32_t(blue) << 16 | uint32_t(alpha) << 24;
    }

    constexpr bool operator==(CRGBColor const& other) const { return GetRGBA() == other.GetRGBA(); }
    constexpr bool operator!=(CRGBColor const& other) const { return !(*this == other); }

    uint8_t red;
    uint8_t green;
    uint8_t blue;
    uint8_t alpha;
};

static_assert(sizeof(CRGBColor) == 4, "colours are stored as four packed bytes");

}  // namespace kelvane
