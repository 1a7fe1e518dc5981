// Colour values: CRGBColor (four 8-bit channels, the colour of materials,
// vertex colours and lights), CGammaColor (the two lookup tables of a gamma
// curve) and CRGB32Color (an accumulator in 32-bit channels, for averaging).
#pragma once

#include <cstdint>

#include "ToolsModule/XExport.h"
#include "ToolsModule/XMemoryMacros.h"
#include "ToolsModule/XString.h"

namespace kelvane {

class CXArchive;

// A float argument is promoted to double and picks this overload. An unsigned int fits both
// overloads equally well and needs a cast.
KELVANE_API unsigned char ClipValue(double value);
KELVANE_API unsigned char ClipValue(int value);
// r, g, b in 0..1; h, s in 0..1; l is the largest component.
KELVANE_API void ConvertRGBToHSL(float r, float g, float b, float& h, float& s, float& l);
KELVANE_API void ConvertHSLToRGB(float h, float s, float l, float& r, float& g, float& b);

// The argument types decide what a call means. Integers are channel values, clamped when int, and
// a fourth one is alpha. Floats and doubles are multiplied by a scale that comes last, so in a
// call with four of them the fourth is the scale and alpha becomes 255.
class KELVANE_API CRGBColor {
public:
    CRGBColor() : red(0), green(0), blue(0), alpha(255) {}
    CRGBColor(unsigned char r, unsigned char g, unsigned char b, unsigned char a = 255)
        : red(r), green(g), blue(b), alpha(a) {}
    // With a count of 3 the colour is opaque; otherwise bytes must hold a fourth value for alpha.
    CRGBColor(const unsigned char* bytes, int count) { SetColor(bytes, count); }
    CRGBColor(int r, int g, int b) { SetColor(r, g, b); }
    CRGBColor(int r, int g, int b, int a) { SetColor(r, g, b, a); }
    CRGBColor(float r, float g, float b, float scale) { SetColor(r, g, b, scale); }
    CRGBColor(float r, float g, float b, float a, float scale) { SetColor(r, g, b, a, scale); }
    CRGBColor(double r, double g, double b, double scale) { SetColor(r, g, b, scale); }
    CRGBColor(double r, double g, double b, double a, double scale) { SetColor(r, g, b, a, scale); }
    // Explicit, so that a plain number never turns into a colour unnoticed. The value is not a
    // packed colour: the result of GetRGBA cannot be passed back through it.
    explicit CRGBColor(unsigned int value) { SetColor(value); }

    void SetColor(unsigned char r, unsigned char g, unsigned char b, unsigned char a = 255) {
        red = r;
        green = g;
        blue = b;
        alpha = a;
    }
    void SetColor(const unsigned char* bytes, int count);
    void SetColor(int r, int g, int b);
    void SetColor(int r, int g, int b, int a);
    void SetColor(float r, float g, float b, float scale);
    void SetColor(float r, float g, float b, float a, float scale);
    void SetColor(double r, double g, double b, double scale);
    void SetColor(double r, double g, double b, double a, double scale);
    // Generic code makes its zero colour from 0; any other value gives (1, 0, 0).
    void SetColor(unsigned int value);

    void SetColor4(const unsigned char* bytes) { SetColor(bytes[0], bytes[1], bytes[2], bytes[3]); }
    void SetColor4(const float* values, float scale);
    void SetColor4(const double* values, float scale);
    // Reads three values and leaves alpha as it is, while SetColor4 reads four and scales alpha
    // like the rest.
    void SetColor3(const float* values, float scale);
    void SetColor3(const double* values, float scale);

    void GetColor4(unsigned char* bytes) const;
    void GetColor4(int* values) const;
    void GetColor4(float* values, float scale) const;
    void GetColor4f(float* values, float scale) const { GetColor4(values, scale); }
    void GetColor4d(double* values, double scale) const;
    void Normalize(float& r, float& g, float& b) const;
    void Normalize(float& r, float& g, float& b, float& a) const;

    // Red is in the low byte: (1, 2, 3) gives 0x030201, and the top byte stays 0.
    uint32_t GetRGB() const { return red | (green << 8) | (blue << 16); }
    // The cast comes before the shift because an alpha of 128 or more, moved up 24 bits, does not
    // fit a signed int.
    uint32_t GetRGBA() const { return GetRGB() | (static_cast<uint32_t>(alpha) << 24); }

    float GetHue() const;
    float GetSaturation() const;
    float GetLuminance() const;
    // A hue outside 0..1 wraps round, whereas saturation and luminance are clamped to that range.
    void SetHue(float hue);
    void SetSaturation(float saturation);
    void SetLuminance(float luminance);
    void Darken(float amount);
    void Lighten(float amount);

    CRGBColor& operator*=(float factor);
    CRGBColor operator*(float factor) const;
    // An int factor converts to float and double equally well, so it must be written as one of
    // them.
    CRGBColor operator*(double factor) const;
    CRGBColor operator+(const CRGBColor& other) const;
    CRGBColor operator-(const CRGBColor& other) const;
    // Alpha counts as well: two colours that look the same but differ in alpha are not equal.
    bool operator==(const CRGBColor& other) const {
        return red == other.red && green == other.green && blue == other.blue && alpha == other.alpha;
    }
    bool operator!=(const CRGBColor& other) const { return !(*this == other); }

    // Four bytes: red, green, blue, alpha.
    void Serialize(CXArchive& archive);

    void GetRGBString(CXTString<char>& text) const;
    CXTString<char> GetRGBString() const;
    void GetRGBAString(CXTString<char>& text) const;
    CXTString<char> GetRGBAString() const;

    // The four channels as they are, without clamping.
    static CRGBColor FromChannels(unsigned char r, unsigned char g, unsigned char b, unsigned char a) {
        CRGBColor color;
        color.setChannels(r, g, b, a);
        return color;
    }

    // The order of these fields is the order in memory.
    unsigned char red;
    unsigned char green;
    unsigned char blue;
    unsigned char alpha;

private:
    // A single signature avoids an ambiguous call: three unsigned chars with a literal 255 match
    // the unsigned char and int overloads of SetColor equally well, and would not compile.
    void setChannels(unsigned char r, unsigned char g, unsigned char b, unsigned char a) {
        red = r;
        green = g;
        blue = b;
        alpha = a;
    }
    // Converts to h, s, l, lets the caller change them, converts back.
    template <class Change>
    void changeHSL(Change change);
};

// A virtual method or another field in the class would break this size.
static_assert(sizeof(CRGBColor) == 4, "colours are stored as four packed bytes");

KELVANE_API CXArchive& operator<<(CXArchive& archive, const CRGBColor& color);
KELVANE_API CXArchive& operator>>(CXArchive& archive, CRGBColor& color);

// Holds a curve worked out once for all 256 channel values, so that converting a colour is three
// table lookups. Init can be called again to rebuild both tables for another gamma value.
class KELVANE_API CGammaColor {
public:
    KELVANE_DECLARE_XALLOC
    explicit CGammaColor(float gammaValue = 1.0f) { Init(gammaValue); }
    virtual ~CGammaColor() = default;

    void Init(float gammaValue);
    CRGBColor GetGammaColor(const CRGBColor& color) const;
    CRGBColor GetDegammaColor(const CRGBColor& color) const;

    // gamma holds the power curve itself and inverse the curve of the reciprocal exponent; each is
    // indexed by a channel value.
    unsigned char gamma[256];
    unsigned char inverse[256];
};

// To average, start from the default object, add each colour with += and pass their number to
// ConvertToRGBColor: channels of 100 and 200 sum to 300, and over 2 give 150.
class KELVANE_API CRGB32Color {
public:
    // Alpha starts at 0 here, unlike in CRGBColor, so that the sum holds only what is added.
    CRGB32Color() : red(0), green(0), blue(0), alpha(0) {}
    CRGB32Color(uint32_t r, uint32_t g, uint32_t b) { SetColor(r, g, b); }
    CRGB32Color(uint32_t r, uint32_t g, uint32_t b, uint32_t a) : red(r), green(g), blue(b), alpha(a) {}

    // Alpha 0xFFFFFF when not given: an accumulator's full alpha.
    void SetColor(uint32_t r, uint32_t g, uint32_t b) {
        red = r;
        green = g;
        blue = b;
        alpha = 0xFFFFFF;
    }
    // Replaces the sums, alpha included, with the channels of one colour; it does not add to them.
    CRGB32Color& operator=(const CRGBColor& color);
    CRGB32Color& operator+=(const CRGBColor& color);
    CRGB32Color& operator-=(const CRGBColor& color);
    CRGB32Color& operator*=(float factor);
    // Keeps the low 8 bits of each quotient; nothing is clamped.
    CRGBColor ConvertToRGBColor(float divisor) const;

    uint32_t red;
    uint32_t green;
    uint32_t blue;
    uint32_t alpha;
};

}  // namespace kelvane
