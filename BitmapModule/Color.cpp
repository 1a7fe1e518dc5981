// Colour conversions. Channel values from floats are truncated after scaling
// and clamped to 0..255; HSL here is the hexcone model with l the largest
// component (what the rest of the system calls luminance).
#include "BitmapModule/Color.h"

#include <algorithm>
#include <cmath>

#include "ToolsModule/XArchive.h"
#include "ToolsModule/posix/XStringTools.h"

namespace kelvane {

namespace {

// Truncates a scaled component into a channel; NaN counts as 0.
unsigned char scaledChannel(double value) { return std::isnan(value) ? 0 : ClipValue(value); }

// The argument order matters: std::max returns its first argument when the comparison with NaN
// fails, so NaN becomes 0.
float clamp01(float value) { return std::min(1.0f, std::max(0.0f, value)); }

// A quotient as a channel accumulator's low 8 bits; what has no finite value
// gives 0.
unsigned char lowByteOf(double value) {
    // Casting a negative number, or one of 2^64 and above, to uint64_t is undefined, so these are
    // turned away before the cast.
    if (!std::isfinite(value) || value < 0 || value >= 18446744073709551616.0)
        return 0;
    // Higher bits are dropped, not clamped: 300 gives 44.
    return static_cast<unsigned char>(static_cast<uint64_t>(value) & 0xFF);
}

}  // namespace

// The fraction is cut off, so 254.9 gives 254. NaN fails both comparisons and would reach the
// cast, which is why scaledChannel filters it first.
unsigned char ClipValue(double value) {
    if (value < 0)
        return 0;
    if (value > 255)
        return 255;
    return static_cast<unsigned char>(value);
}

unsigned char ClipValue(int value) { return static_cast<unsigned char>(std::min(255, std::max(0, value))); }

void ConvertRGBToHSL(float r, float g, float b, float& h, float& s, float& l) {
    const float largest = std::max(r, std::max(g, b));
    const float smallest = std::min(r, std::min(g, b));
    l = largest;
    // Black would divide by zero in s, and a grey would in the three quotients by d. Both get hue
    // and saturation 0, while l is already set and keeps the brightness.
    if (largest == 0 || smallest == largest) {
        h = s = 0;
        return;
    }
    s = 1 - smallest / largest;
    const float d = largest - smallest;
    // Distance of each component from the largest, in units of the spread: 0 for the largest, 1
    // for the smallest.
    const float rd = (largest - r) / d;
    const float gd = (largest - g) / d;
    const float bd = (largest - b) / d;
    float sixfold;
    // Exact comparison works here because largest and smallest are copies of the inputs. On a tie
    // the earlier branch wins: yellow (1, 1, 0) takes the red one with gd = 0 and gets sixfold 1.
    if (r == largest)
        sixfold = (g == smallest) ? 5 + bd : 1 - gd;
    else if (g == largest)
        sixfold = (b == smallest) ? 1 + rd : 3 - bd;
    else
        sixfold = (r == smallest) ? 3 + gd : 5 - rd;
    h = sixfold / 6;
    // Pure red has g as smallest and bd = 1, so sixfold is 6 and h is 1; it is brought back to 0.
    if (h >= 1)
        h -= 1;
}

void ConvertHSLToRGB(float h, float s, float l, float& r, float& g, float& b) {
    h = clamp01(h);
    s = clamp01(s);
    // Written as a negation so that NaN also ends up black.
    if (!(l > 0)) {
        r = g = b = 0;
        return;
    }
    const float v = std::min(l, 1.0f);
    // Hue 1 gives sector 6 with f = 0, which the default case turns into the same red as hue 0.
    const int i = static_cast<int>(std::floor(6 * h));
    const float f = 6 * h - i;
    // p is the smallest component of the result; across a sector q falls from v to p while t rises
    // from p to v.
    const float p = (1 - s) * v;
    const float q = v - (v - p) * f;
    const float t = p + (v - p) * f;
    switch (i) {
        case 1: r = q, g = v, b = p; break;
        case 2: r = p, g = v, b = t; break;
        case 3: r = p, g = q, b = v; break;
        case 4: r = t, g = p, b = v; break;
        case 5: r = v, g = p, b = q; break;
        default: r = v, g = t, b = p; break;  // 0 and 6
    }
}

// ---- CRGBColor ------------------------------------------------------------------

void CRGBColor::SetColor(const unsigned char* bytes, int count) {
    // Only a count of 3 leaves the fourth byte unread; with any other count the array must hold
    // four bytes.
    setChannels(bytes[0], bytes[1], bytes[2], count == 3 ? 255 : bytes[3]);
}

void CRGBColor::SetColor(int r, int g, int b) { SetColor(r, g, b, 255); }

void CRGBColor::SetColor(int r, int g, int b, int a) {
    setChannels(ClipValue(r), ClipValue(g), ClipValue(b), ClipValue(a));
}

// The fourth float is the scale, not alpha, and the colour becomes opaque: (0.5, 0.25, 1) with
// scale 255 gives 127, 63, 255.
void CRGBColor::SetColor(float r, float g, float b, float scale) {
    setChannels(scaledChannel(r * scale), scaledChannel(g * scale), scaledChannel(b * scale), 255);
}

void CRGBColor::SetColor(float r, float g, float b, float a, float scale) {
    setChannels(scaledChannel(r * scale), scaledChannel(g * scale), scaledChannel(b * scale), scaledChannel(a * scale));
}

// Narrows to float before scaling, so the result can differ from the double array setters:
// 0.999999999999 with scale 255 rounds to 1 and gives 255 here, but 254 in SetColor4.
void CRGBColor::SetColor(double r, double g, double b, double scale) {
    SetColor(static_cast<float>(r), static_cast<float>(g), static_cast<float>(b), static_cast<float>(scale));
}

void CRGBColor::SetColor(double r, double g, double b, double a, double scale) {
    SetColor(static_cast<float>(r), static_cast<float>(g), static_cast<float>(b), static_cast<float>(a),
             static_cast<float>(scale));
}

void CRGBColor::SetColor(unsigned int value) {
    setChannels(value ? 1 : 0, 0, 0, 255);
}

void CRGBColor::SetColor4(const float* values, float scale) {
    SetColor(values[0], values[1], values[2], values[3], scale);
}

void CRGBColor::SetColor4(const double* values, float scale) {
    setChannels(scaledChannel(values[0] * scale), scaledChannel(values[1] * scale), scaledChannel(values[2] * scale),
             scaledChannel(values[3] * scale));
}

// Keeps the present alpha, whereas SetColor with three components and a scale resets it to 255.
void CRGBColor::SetColor3(const float* values, float scale) {
    setChannels(scaledChannel(values[0] * scale), scaledChannel(values[1] * scale), scaledChannel(values[2] * scale),
             alpha);
}

void CRGBColor::SetColor3(const double* values, float scale) {
    setChannels(scaledChannel(values[0] * scale), scaledChannel(values[1] * scale), scaledChannel(values[2] * scale),
             alpha);
}

void CRGBColor::GetColor4(unsigned char* bytes) const {
    bytes[0] = red, bytes[1] = green, bytes[2] = blue, bytes[3] = alpha;
}

void CRGBColor::GetColor4(int* values) const {
    values[0] = red, values[1] = green, values[2] = blue, values[3] = alpha;
}

// Divides by the scale the setters multiply by: with scale 255 a channel of 51 gives 0.2. The
// scale must not be 0.
void CRGBColor::GetColor4(float* values, float scale) const {
    values[0] = red / scale, values[1] = green / scale, values[2] = blue / scale, values[3] = alpha / scale;
}

void CRGBColor::GetColor4d(double* values, double scale) const {
    values[0] = red / scale, values[1] = green / scale, values[2] = blue / scale, values[3] = alpha / scale;
}

void CRGBColor::Normalize(float& r, float& g, float& b) const {
    r = red / 255.0f, g = green / 255.0f, b = blue / 255.0f;
}

void CRGBColor::Normalize(float& r, float& g, float& b, float& a) const {
    Normalize(r, g, b);
    a = alpha / 255.0f;
}

float CRGBColor::GetHue() const {
    float h, s, l;
    ConvertRGBToHSL(red / 255.0f, green / 255.0f, blue / 255.0f, h, s, l);
    return h;
}

float CRGBColor::GetSaturation() const {
    float h, s, l;
    ConvertRGBToHSL(red / 255.0f, green / 255.0f, blue / 255.0f, h, s, l);
    return s;
}

// The largest channel over 255, not a weighted brightness: (10, 200, 30) gives 0.784.
float CRGBColor::GetLuminance() const {
    float h, s, l;
    ConvertRGBToHSL(red / 255.0f, green / 255.0f, blue / 255.0f, h, s, l);
    return l;
}

// Hue and saturation are not stored but worked out afresh on each call, so whatever the channels
// cannot express is lost between calls. Red set to luminance 0 is black with saturation 0, and
// setting luminance 1 afterwards gives white, not red. Alpha is kept.
template <class Change>
void CRGBColor::changeHSL(Change change) {
    float h, s, l;
    ConvertRGBToHSL(red / 255.0f, green / 255.0f, blue / 255.0f, h, s, l);
    change(h, s, l);
    float r, g, b;
    ConvertHSLToRGB(h, s, l, r, g, b);
    setChannels(scaledChannel(r * 255.0f), scaledChannel(g * 255.0f), scaledChannel(b * 255.0f), alpha);
}

// A grey stays grey, since with saturation 0 the hue has no influence on the components.
void CRGBColor::SetHue(float hue) {
    // Hues wrap into 0..1 from either side; exactly 1 stays (it is red again).
    if (hue > 1 || hue < 0)
        hue -= std::floor(hue);
    changeHSL([hue](float& h, float&, float&) { h = hue; });
}

// The largest channel sets the brightness and the others move away from it or towards it. A grey
// has hue 0, so raising its saturation turns it red.
void CRGBColor::SetSaturation(float saturation) {
    changeHSL([saturation](float&, float& s, float&) { s = clamp01(saturation); });
}

void CRGBColor::SetLuminance(float luminance) {
    changeHSL([luminance](float&, float&, float& l) { l = clamp01(luminance); });
}

void CRGBColor::Darken(float amount) {
    changeHSL([amount](float&, float&, float& l) { l = std::max(0.0f, l - amount); });
}

void CRGBColor::Lighten(float amount) {
    changeHSL([amount](float&, float&, float& l) { l = std::min(1.0f, l + amount); });
}

// Scales alpha too, unlike operator*, which returns an opaque colour. (100, 200, 50, 128) times
// 1.5 gives (150, 255, 75, 192).
CRGBColor& CRGBColor::operator*=(float factor) {
    setChannels(scaledChannel(red * factor), scaledChannel(green * factor), scaledChannel(blue * factor),
             scaledChannel(alpha * factor));
    return *this;
}

CRGBColor CRGBColor::operator*(float factor) const {
    return CRGBColor::FromChannels(scaledChannel(red * factor), scaledChannel(green * factor), scaledChannel(blue * factor), 255);
}

CRGBColor CRGBColor::operator*(double factor) const {
    return CRGBColor::FromChannels(scaledChannel(red * factor), scaledChannel(green * factor), scaledChannel(blue * factor), 255);
}

// The channels are added as int, so 200 + 100 reaches ClipValue as 300 and saturates at 255
// instead of wrapping. Alpha is not added; the result is opaque.
CRGBColor CRGBColor::operator+(const CRGBColor& other) const {
    return CRGBColor::FromChannels(ClipValue(red + other.red), ClipValue(green + other.green), ClipValue(blue + other.blue), 255);
}

CRGBColor CRGBColor::operator-(const CRGBColor& other) const {
    return CRGBColor::FromChannels(ClipValue(red - other.red), ClipValue(green - other.green), ClipValue(blue - other.blue), 255);
}

// The overload returning a string passes the same number and channel order, so the two must be
// changed together.
void CRGBColor::GetRGBString(CXTString<char>& text) const { text.Format(381u, red, green, blue); }

CXTString<char> CRGBColor::GetRGBString() const { return FormatString(381u, red, green, blue); }

void CRGBColor::GetRGBAString(CXTString<char>& text) const { text.Format(380u, red, green, blue, alpha); }

CXTString<char> CRGBColor::GetRGBAString() const { return FormatString(380u, red, green, blue, alpha); }

// ---- CGammaColor ------------------------------------------------------------------

void CGammaColor::Init(float gammaValue) {
    // Both tables round down, so one does not exactly undo the other. With gammaValue 2,
    // gamma[128] is 64, but inverse[64] is 127.
    for (int i = 0; i < 256; ++i) {
        const float x = static_cast<float>(i) / 255.0f;
        gamma[i] = scaledChannel(std::floor(255.0f * powf(x, gammaValue)));
        inverse[i] = scaledChannel(std::floor(255.0f * powf(x, 1.0f / gammaValue)));
    }
}

// A channel cannot exceed 255, so it indexes the table without a check. The alpha of the input is
// not carried over.
CRGBColor CGammaColor::GetGammaColor(const CRGBColor& color) const {
    return CRGBColor::FromChannels(gamma[color.red], gamma[color.green], gamma[color.blue], 255);
}

CRGBColor CGammaColor::GetDegammaColor(const CRGBColor& color) const {
    return CRGBColor::FromChannels(inverse[color.red], inverse[color.green], inverse[color.blue], 255);
}

// ---- CRGB32Color ------------------------------------------------------------------

CRGB32Color& CRGB32Color::operator=(const CRGBColor& color) {
    red = color.red, green = color.green, blue = color.blue, alpha = color.alpha;
    return *this;
}

CRGB32Color& CRGB32Color::operator+=(const CRGBColor& color) {
    // Starting from 0, a 32-bit channel holds 16843009 additions of 255 before it wraps.
    red += color.red, green += color.green, blue += color.blue, alpha += color.alpha;
    return *this;
}

CRGB32Color& CRGB32Color::operator-=(const CRGBColor& color) {
    // The channels are unsigned: subtracting more than was added wraps to a huge value, which
    // adding the same colour again undoes.
    red -= color.red, green -= color.green, blue -= color.blue, alpha -= color.alpha;
    return *this;
}

CRGB32Color& CRGB32Color::operator*=(float factor) {
    auto scale = [factor](uint32_t channel) {
        // A double holds each 32-bit value exactly. The product is limited before the cast,
        // because converting a value out of range is undefined; negative products and NaN give 0.
        const double value = std::floor(static_cast<double>(channel) * factor);
        return value <= 0 || std::isnan(value) ? 0u : value >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
    };
    red = scale(red), green = scale(green), blue = scale(blue), alpha = scale(alpha);
    return *this;
}

CRGBColor CRGB32Color::ConvertToRGBColor(float divisor) const {
    // With the number of added colours as divisor this is the average, rounded down: 600 over 3
    // gives 200. A divisor too small overflows the byte, as 600 over 2 gives 44, and a divisor of
    // 0 gives 0.
    auto channel = [divisor](uint32_t value) { return lowByteOf(std::floor(static_cast<double>(value) / divisor)); };
    return CRGBColor::FromChannels(channel(red), channel(green), channel(blue), channel(alpha));
}

void CRGBColor::Serialize(CXArchive& archive) {
    if (archive.IsStoring())
        archive << *this;
    else
        archive >> *this;
}

// The order of the channels must match operator>>, or stored colours come back with their channels
// swapped.
CXArchive& operator<<(CXArchive& archive, const CRGBColor& color) {
    return archive << color.red << color.green << color.blue << color.alpha;
}

CXArchive& operator>>(CXArchive& archive, CRGBColor& color) {
    return archive >> color.red >> color.green >> color.blue >> color.alpha;
}

}  // namespace kelvane
