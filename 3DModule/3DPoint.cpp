// Point values: conversions of the non-template values and the free functions
// on 3D float points (box and triangle tests, axis-swap codes, wave
// displacement, triangle quality).
#include "3DModule/3DPoint.h"

#include <cmath>
#include <cstdint>
#include <limits>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "ToolsModule/RegisteredFile.h"

namespace kelvane {

namespace pointdetail {

namespace {
// Fewer records are written through the caches: they are still there when
// the bytes are used next.
constexpr size_t kStreamFrom = size_t(1) << 16;
}  // namespace

size_t StreamSlotRecords(unsigned char* data, size_t count, size_t stride, size_t offset, size_t bytes,
                         unsigned char const* model, unsigned char const* packed) {
#if defined(__SSE2__) && defined(__x86_64__)
    if (stride != 24 || offset != 8 || bytes != 16 || count < kStreamFrom || reinterpret_cast<uintptr_t>(data) % 8 != 0)
        return 0;
    size_t done = 0;
    // A record starting 8 bytes into a 16-byte line is written whole first,
    // so that the pairs after it start on one.
    if (reinterpret_cast<uintptr_t>(data) % 16 != 0) {
        std::memcpy(data, model, 8);
        std::memcpy(data + 8, packed, 16);
        done = 1;
    }
    int64_t slot = 0;
    std::memcpy(&slot, model, sizeof slot);
    __m128i const slots = _mm_set1_epi64x(slot);
    // Two records are three lines of 16 bytes: slot and the first's low
    // half, its high half and the second's slot, the second's packed bytes.
    for (; done + 2 <= count; done += 2) {
        __m128i const first = _mm_loadu_si128(reinterpret_cast<__m128i const*>(packed + done * 16));
        __m128i const second = _mm_loadu_si128(reinterpret_cast<__m128i const*>(packed + done * 16 + 16));
        auto* out = reinterpret_cast<__m128i*>(data + done * 24);
        _mm_stream_si128(out, _mm_unpacklo_epi64(slots, first));
        _mm_stream_si128(out + 1, _mm_unpackhi_epi64(first, slots));
        _mm_stream_si128(out + 2, second);
    }
    _mm_sfence();
    if (done < count) {
        std::memcpy(data + done * 24, model, 8);
        std::memcpy(data + done * 24 + 8, packed + done * 16, 16);
    }
    return count;
#else
    (void)data, (void)count, (void)stride, (void)offset, (void)bytes, (void)model, (void)packed;
    return 0;
#endif
}

size_t StreamPackedBytes(unsigned char* packed, unsigned char const* first, size_t count, size_t stride,
                         size_t bytes) {
#if defined(__SSE2__) && defined(__x86_64__)
    if (bytes != 16 || count < kStreamFrom)
        return 0;
    // Bytes up to the room's first 16-byte boundary are written plainly.
    size_t const head = (16 - reinterpret_cast<uintptr_t>(packed) % 16) % 16;
    if (head == 0) {
        for (size_t i = 0; i < count; ++i)
            _mm_stream_si128(reinterpret_cast<__m128i*>(packed + i * 16),
                             _mm_loadu_si128(reinterpret_cast<__m128i const*>(first + i * stride)));
        _mm_sfence();
        return count;
    }
    // From there each line holds the rest of one record's bytes, then the
    // start of the next one's: `keep` picks the first 16 - head bytes.
    alignas(16) static unsigned char const kKeepMasks[32] = {
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    __m128i const keep = _mm_loadu_si128(reinterpret_cast<__m128i const*>(kKeepMasks + head));
    std::memcpy(packed, first, head);
    unsigned char* line = packed + head;
    for (size_t i = 0; i + 1 < count; ++i, line += 16) {
        unsigned char const* record = first + i * stride;
        __m128i const rest = _mm_loadu_si128(reinterpret_cast<__m128i const*>(record + head));
        __m128i const next = _mm_loadu_si128(reinterpret_cast<__m128i const*>(record + stride - 16 + head));
        _mm_stream_si128(reinterpret_cast<__m128i*>(line),
                         _mm_or_si128(_mm_and_si128(keep, rest), _mm_andnot_si128(keep, next)));
    }
    _mm_sfence();
    std::memcpy(line, first + (count - 1) * stride + head, 16 - head);
    return count;
#else
    (void)packed, (void)first, (void)count, (void)stride, (void)bytes;
    return 0;
#endif
}

}  // namespace pointdetail

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kFourRootThree = 6.928203230275509;

// Swap part of an axis-swap code: the two exchanged axes.
struct AxisSwapRow {
    unsigned int code;
    int first;
    int second;
};
constexpr AxisSwapRow kAxisSwaps[] = {
    {0, -1, -1},  // no exchange (valid only with a negation)
    {1, 0, 1},    // x with y
    {2, 0, 2},    // x with z
    {4, 1, 2},    // y with z
};

// Negation part: the negated axis.
struct AxisNegateRow {
    unsigned int code;
    int axis;
};
constexpr AxisNegateRow kAxisNegations[] = {
    {0x10, 0},  // x
    {0x20, 1},  // y
    {0x40, 2},  // z
};

// Edge side class used by the triangle test: the first negative component of
// the edge normal decides it.
int edgeSideClass(C3DTPoint<float> const& s, C3DTPoint<float> const& e, C3DTPoint<float> const& p) {
    C3DTVector<float> const n = (e - s).Cross(p - s);
    if (n.x < 0.0f) return 4;
    if (n.y < 0.0f) return 2;
    if (n.z < 0.0f) return 1;
    return 0;
}

double crossNormSquared(C3DTVector<float> const& u, C3DTVector<float> const& v) {
    double const cx = double(u.y) * v.z - double(u.z) * v.y;
    double const cy = double(u.z) * v.x - double(u.x) * v.z;
    double const cz = double(u.x) * v.y - double(u.y) * v.x;
    return cx * cx + cy * cy + cz * cz;
}

}  // namespace

void CPt::Serialize(CXArchive& archive) { pointdetail::SerializeFields(archive, m_flags); }

void CUVWPoint::Serialize(CXArchive& archive) {
    CPt::Serialize(archive);
    pointdetail::SerializeFields(archive, u, v, w);
}

void CVCPoint::Serialize(CXArchive& archive) {
    CPt::Serialize(archive);
    color.Serialize(archive);
}

void CWeightPoint::Serialize(CXArchive& archive) {
    CPt::Serialize(archive);
    pointdetail::SerializeFields(archive, weight);
}

void CUVWPoint::To4DPoint(C4DPoint& out) const {
    out.Init(3);
    out[0] = u;
    out[1] = v;
    out[2] = w;
}

CPt& CUVWPoint::operator=(C4DPoint const& p) {
    u = float(p[0]);
    v = float(p[1]);
    w = float(p[2]);
    return *this;
}

void CUVWPoint::GetUVCoordinate(float& a, float& b) const {
    if (w == 0.0f) {
        a = u;
        b = v;
    } else if (v == 0.0f) {
        a = u;
        b = w;
    } else if (u == 0.0f) {
        a = v;
        b = w;
    } else {
        a = u;
        b = v;
    }
}

void CVCPoint::To4DPoint(C4DPoint& out) const {
    out.Init(4);
    out[0] = color.red;
    out[1] = color.green;
    out[2] = color.blue;
    out[3] = color.alpha;
}

CPt& CVCPoint::operator=(C4DPoint const& p) {
    color.red = pointdetail::TruncateClamped<uint8_t>(p[0]);
    color.green = pointdetail::TruncateClamped<uint8_t>(p[1]);
    color.blue = pointdetail::TruncateClamped<uint8_t>(p[2]);
    color.alpha = pointdetail::TruncateClamped<uint8_t>(p[3]);
    return *this;
}

void CWeightPoint::To4DPoint(C4DPoint& out) const {
    out.Init(1);
    out[0] = weight;
}

CPt& CWeightPoint::operator=(C4DPoint const& p) {
    weight = float(p[0]);
    return *this;
}

bool IsInBox(C3DTPoint<float> const& p, C3DTPoint<float> const& minimum, C3DTPoint<float> const& maximum) {
    for (int k = 0; k < 3; ++k) {
        if (p[k] < minimum[k] || p[k] > maximum[k]) return false;
    }
    return true;
}

bool GetXYZSwap(unsigned int code, int& first, int& second, int& negated) {
    if (code == 0) return false;
    first = second = negated = -1;
    unsigned int const negation = code & 0x70u;
    if (negation != 0) {
        bool known = false;
        for (AxisNegateRow const& row : kAxisNegations) {
            if (row.code == negation) {
                negated = row.axis;
                known = true;
            }
        }
        if (!known) return false;
    }
    for (AxisSwapRow const& row : kAxisSwaps) {
        if (row.code == (code & 7u)) {
            first = row.first;
            second = row.second;
            // A code that only sets bits outside both parts names nothing.
            return row.code != 0 || negation != 0;
        }
    }
    return false;
}

bool IsInTriangle(C3DTPoint<float> const& p, C3DTPoint<float> const& a, C3DTPoint<float> const& b,
                  C3DTPoint<float> const& c) {
    for (int k = 0; k < 3; ++k) {
        float const lo = std::fmin(a[k], std::fmin(b[k], c[k]));
        float const hi = std::fmax(a[k], std::fmax(b[k], c[k]));
        if (!(p[k] >= lo && p[k] <= hi)) return false;
    }
    int const ab = edgeSideClass(a, b, p);
    return ab == edgeSideClass(b, c, p) && ab == edgeSideClass(c, a, p);
}

C3DTPoint<float> NoisyWaveFunc(C3DTPoint<float> const& p, C3DTPoint<float> const& origin,
                               C3DTVector<float> const& wave, double amplitude, double frequency,
                               double phase) {
    float const length = std::sqrt(float(wave.SquaredLength()));
    double w[3];
    for (int k = 0; k < 3; ++k) {
        if (wave[k] != 0.0f) {
            double const along = double(p[k] - origin[k]) * frequency / wave[k] + phase;
            w[k] = std::sin(along * kTwoPi) * length * amplitude;
        } else {
            w[k] = p[k];
        }
    }
    // The axes come out rotated; callers rely on this order.
    return C3DTPoint<float>(float(w[1]), float(w[2]), float(w[0]));
}

double GetCompacityFactor(C3DTPoint<float> const& a, C3DTPoint<float> const& b, C3DTPoint<float> const& c) {
    C3DTVector<float> const ab = b - a;
    C3DTVector<float> const ac = c - a;
    C3DTVector<float> const bc = c - b;
    double const sides = ab.SquaredLength() + ac.SquaredLength() + bc.SquaredLength();
    // Three equal points: no triangle at all, the worst quality.
    if (sides == 0.0) return 0.0;
    return 0.5 * std::sqrt(crossNormSquared(ab, ac)) * kFourRootThree / sides;
}

double GetCompacityFactor2(C3DTPoint<float> const& a, C3DTPoint<float> const& b, C3DTPoint<float> const& c) {
    C3DTVector<float> const ab = b - a;
    C3DTVector<float> const ac = c - a;
    C3DTVector<float> const bc = c - b;
    double const area4 = 4.0 * crossNormSquared(ab, ac);
    // A degenerate triangle has no finite circumscribed circle.
    if (area4 == 0.0) return std::numeric_limits<double>::infinity();
    return ab.SquaredLength() * ac.SquaredLength() * bc.SquaredLength() / area4;
}

// ---- element methods ------------------------------------------------------------

unsigned int CPointMethods::GetBaseType() const { return xFourCC("PNTS"); }

unsigned int C3DPointMethods::GetType() const { return xFourCC("3DPT"); }
unsigned int C2DPointMethods::GetType() const { return xFourCC("2DPT"); }
unsigned int C3DVectorMethods::GetType() const { return xFourCC("3DVE"); }
unsigned int CUVWPointMethods::GetType() const { return xFourCC("UVWP"); }
unsigned int CVCPointMethods::GetType() const { return xFourCC("VCPT"); }
unsigned int CWeightPointMethods::GetType() const { return xFourCC("WGPT"); }

KELVANE_IMPLEMENT_RUNTIME_CREATE(C3DPointMethods, CElementMethods, 1)
KELVANE_IMPLEMENT_RUNTIME_CREATE(C2DPointMethods, CElementMethods, 1)
KELVANE_IMPLEMENT_RUNTIME_CREATE(C3DVectorMethods, CElementMethods, 1)
KELVANE_IMPLEMENT_RUNTIME_CREATE(CUVWPointMethods, CElementMethods, 1)
KELVANE_IMPLEMENT_RUNTIME_CREATE(CVCPointMethods, CElementMethods, 1)
KELVANE_IMPLEMENT_RUNTIME_CREATE(CWeightPointMethods, CElementMethods, 1)

}  // namespace kelvane
