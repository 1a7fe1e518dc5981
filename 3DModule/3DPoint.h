// Point values of the mesh model: 3D positions, vectors, 2D work points,
// texture coordinates, vertex colours and weights. Each is a small value with
// a flags word, derived from CPt, and converts to and from the generic
// C4DPoint so that point lists can move any of them through plain numbers.
// Coordinates are stored in their own precision; products, lengths and dot
// products are taken in double.
#pragma once

#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <limits>
#include <typeinfo>

#include "BitmapModule/Color.h"
#include "CommonClass/Hash.h"
#include "ToolsModule/ElementArray.h"
#include "ToolsModule/XArchive.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XMemoryMacros.h"

namespace kelvane {

// Generic point: a component count and four double slots. Slots at or past the
// count are kept at zero, so a conversion that reads more components than the
// count reads zeros, never stale values.
class KELVANE_API C4DPoint {
public:
    C4DPoint() : m_count(0), m_v{0.0, 0.0, 0.0, 0.0} {}
    explicit C4DPoint(int count) { Init(count); }
    C4DPoint(C4DPoint const& other) { *this = other; }
    C4DPoint& operator=(C4DPoint const& other) {
        Init(other.m_count);
        for (int i = 0; i < m_count; ++i) m_v[i] = other.m_v[i];
        return *this;
    }

    // Sets the count (held to 0..4) and zeroes every slot.
    void Init(int count) {
        m_count = count < 0 ? 0 : (count > kMaxCount ? kMaxCount : count);
        for (double& v : m_v) v = 0.0;
    }

    int GetCount() const { return m_count; }
    double operator[](int i) const {
        assert(i >= 0 && i < kMaxCount);
        return m_v[i];
    }
    double& operator[](int i) {
        assert(i >= 0 && i < kMaxCount);
        return m_v[i];
    }

    static constexpr int kMaxCount = 4;

    int32_t m_count;
    double m_v[kMaxCount];
};

// Root of the point values: a flags word (point flags of the point lists).
// Assignment from another CPt copies a value of the same dynamic type.
class KELVANE_API CPt {
public:
    KELVANE_DECLARE_XALLOC

    CPt() : m_flags(0) {}
    explicit CPt(uint32_t flags) : m_flags(flags) {}
    CPt(CPt const&) = default;
    virtual ~CPt() = default;

    // Writes the value's components into a generic point.
    virtual void To4DPoint(C4DPoint& out) const { out.Init(0); }
    // Reads as many components as the type has, whatever the generic count.
    virtual CPt& operator=(C4DPoint const&) { return *this; }
    // Archive form: the flags word (u32), then the payload fields in order,
    // each raw at its own width.
    virtual void Serialize(CXArchive& archive);
    // Copies flags and payload from a value of the same type.
    virtual CPt& operator=(CPt const& other) {
        m_flags = other.m_flags;
        return *this;
    }

    uint32_t m_flags;
};

namespace pointdetail {

// Converts a generic component to an integer type, truncating toward zero and
// holding the value to the type's range (NaN gives 0): a double outside the
// range has no defined conversion.
template <class T>
T TruncateClamped(double value) {
    if (!(value == value)) return T(0);
    double const lo = double(std::numeric_limits<T>::lowest());
    double const hi = double(std::numeric_limits<T>::max());
    if (value <= lo) return std::numeric_limits<T>::lowest();
    if (value >= hi) return std::numeric_limits<T>::max();
    return T(value);
}

template <class T>
T FromComponent(double value) {
    if constexpr (std::numeric_limits<T>::is_integer) {
        return TruncateClamped<T>(value);
    } else {
        return T(value);
    }
}

// Archives the payload fields of a point value in order, each raw.
template <class... FIELDS>
void SerializeFields(CXArchive& archive, FIELDS&... fields) {
    if (archive.IsStoring())
        (archive << ... << fields);
    else
        (archive >> ... >> fields);
}

// Downcast for the same-type assignment through CPt.
template <class D>
D const& SameType(CPt const& other, D const& self) {
    assert(typeid(other) == typeid(self));
    (void)self;
    return static_cast<D const&>(other);
}

}  // namespace pointdetail

template <class T>
class C3DTVector;

// A 3D position (also the base of C3DTVector).
template <class T>
class C3DTPoint : public CPt {
public:
    C3DTPoint() : CPt(), x(0), y(0), z(0) {}
    C3DTPoint(T px, T py, T pz, uint32_t flags = 0) : CPt(flags), x(px), y(py), z(pz) {}
    C3DTPoint(C3DTPoint const&) = default;
    C3DTPoint& operator=(C3DTPoint const&) = default;

    void To4DPoint(C4DPoint& out) const override {
        out.Init(3);
        out[0] = double(x);
        out[1] = double(y);
        out[2] = double(z);
    }
    CPt& operator=(C4DPoint const& p) override {
        x = pointdetail::FromComponent<T>(p[0]);
        y = pointdetail::FromComponent<T>(p[1]);
        z = pointdetail::FromComponent<T>(p[2]);
        return *this;
    }
    void Serialize(CXArchive& archive) override {
        CPt::Serialize(archive);
        pointdetail::SerializeFields(archive, x, y, z);
    }
    CPt& operator=(CPt const& other) override {
        return *this = pointdetail::SameType(other, *this);
    }

    void Set(T px, T py, T pz) {
        x = px;
        y = py;
        z = pz;
    }
    T& operator[](int i) {
        assert(i >= 0 && i < 3);
        return i == 0 ? x : (i == 1 ? y : z);
    }
    T operator[](int i) const {
        assert(i >= 0 && i < 3);
        return i == 0 ? x : (i == 1 ? y : z);
    }

    // Compound operators keep this value's flags.
    C3DTPoint& operator+=(C3DTPoint const& o) {
        x += o.x;
        y += o.y;
        z += o.z;
        return *this;
    }
    C3DTPoint& operator-=(C3DTPoint const& o) {
        x -= o.x;
        y -= o.y;
        z -= o.z;
        return *this;
    }
    C3DTPoint& operator*=(double s) {
        x = T(x * s);
        y = T(y * s);
        z = T(z * s);
        return *this;
    }
    // Division by zero leaves the value as it is.
    C3DTPoint& operator/=(double s) {
        if (s != 0.0) {
            x = T(x / s);
            y = T(y / s);
            z = T(z / s);
        }
        return *this;
    }

    // Exact comparison of the coordinates; flags do not take part.
    bool operator==(C3DTPoint const& o) const { return x == o.x && y == o.y && z == o.z; }
    bool operator!=(C3DTPoint const& o) const { return !(*this == o); }

    double SquaredDistance(C3DTPoint const& o) const {
        double const dx = double(x) - double(o.x);
        double const dy = double(y) - double(o.y);
        double const dz = double(z) - double(o.z);
        return dx * dx + dy * dy + dz * dz;
    }
    double Distance(C3DTPoint const& o) const { return std::sqrt(SquaredDistance(o)); }

    // Axis exchange and mirror (the scene's axis-conversion codes): the low
    // three bits exchange two components (1 x/y, 2 x/z, 4 y/z), then bits
    // 0x70 negate one (0x10 x, 0x20 y, 0x40 z); other values do nothing.
    void Swap(uint32_t code) {
        T tmp;
        switch (code & 7u) {
            case 1: tmp = x; x = y; y = tmp; break;
            case 2: tmp = x; x = z; z = tmp; break;
            case 4: tmp = y; y = z; z = tmp; break;
            default: break;
        }
        switch (code & 0x70u) {
            case 0x10: x = -x; break;
            case 0x20: y = -y; break;
            case 0x40: z = -z; break;
            default: break;
        }
    }

    T x, y, z;
};

// A direction: a point with lengths, dot and cross products (in double).
template <class T>
class C3DTVector : public C3DTPoint<T> {
public:
    using C3DTPoint<T>::C3DTPoint;
    using C3DTPoint<T>::operator=;
    C3DTVector() = default;
    C3DTVector(C3DTVector const&) = default;
    explicit C3DTVector(C3DTPoint<T> const& p) : C3DTPoint<T>(p) {}
    C3DTVector& operator=(C3DTVector const&) = default;
    CPt& operator=(CPt const& other) override {
        return *this = pointdetail::SameType(other, *this);
    }

    double SquaredLength() const {
        return double(this->x) * this->x + double(this->y) * this->y + double(this->z) * this->z;
    }
    double Length() const { return std::sqrt(SquaredLength()); }
    double Dot(C3DTPoint<T> const& o) const {
        return double(this->x) * o.x + double(this->y) * o.y + double(this->z) * o.z;
    }
    // Right-handed cross product, in double, rounded to T; flags 0.
    C3DTVector Cross(C3DTPoint<T> const& o) const {
        double const ax = this->x, ay = this->y, az = this->z;
        return C3DTVector(T(ay * o.z - az * o.y), T(az * o.x - ax * o.z), T(ax * o.y - ay * o.x));
    }
    // Unit length; false and unchanged when the length is not above 1e-15.
    bool Normalize() {
        double const len = Length();
        if (!(len > 1e-15)) return false;
        this->x = T(this->x / len);
        this->y = T(this->y / len);
        this->z = T(this->z / len);
        return true;
    }
    // True when every component is below 1e-15 in magnitude.
    bool IsNull() const {
        return std::fabs(double(this->x)) < 1e-15 && std::fabs(double(this->y)) < 1e-15 &&
               std::fabs(double(this->z)) < 1e-15;
    }
};

// Binary operators make new values with flags 0. A difference of two points is
// a vector; a point moved by a vector stays a point.
template <class T>
C3DTVector<T> operator-(C3DTPoint<T> const& a, C3DTPoint<T> const& b) {
    return C3DTVector<T>(a.x - b.x, a.y - b.y, a.z - b.z);
}
template <class T>
C3DTPoint<T> operator+(C3DTPoint<T> const& a, C3DTPoint<T> const& b) {
    return C3DTPoint<T>(a.x + b.x, a.y + b.y, a.z + b.z);
}
template <class T>
C3DTPoint<T> operator+(C3DTPoint<T> const& a, C3DTVector<T> const& v) {
    return C3DTPoint<T>(a.x + v.x, a.y + v.y, a.z + v.z);
}
template <class T>
C3DTPoint<T> operator-(C3DTPoint<T> const& a, C3DTVector<T> const& v) {
    return C3DTPoint<T>(a.x - v.x, a.y - v.y, a.z - v.z);
}
template <class T>
C3DTVector<T> operator+(C3DTVector<T> const& a, C3DTVector<T> const& b) {
    return C3DTVector<T>(a.x + b.x, a.y + b.y, a.z + b.z);
}
template <class T>
C3DTVector<T> operator-(C3DTVector<T> const& a, C3DTVector<T> const& b) {
    return C3DTVector<T>(a.x - b.x, a.y - b.y, a.z - b.z);
}
template <class T>
C3DTVector<T> operator-(C3DTVector<T> const& a) {
    return C3DTVector<T>(-a.x, -a.y, -a.z);
}
template <class T>
C3DTPoint<T> operator*(C3DTPoint<T> const& a, double s) {
    return C3DTPoint<T>(T(a.x * s), T(a.y * s), T(a.z * s));
}
template <class T>
C3DTVector<T> operator*(C3DTVector<T> const& a, double s) {
    return C3DTVector<T>(T(a.x * s), T(a.y * s), T(a.z * s));
}

// A 2D work point (polygon projection, ear clipping).
template <class T>
class C2DTPoint : public CPt {
public:
    C2DTPoint() : CPt(), x(0), y(0) {}
    C2DTPoint(T px, T py, uint32_t flags = 0) : CPt(flags), x(px), y(py) {}
    C2DTPoint(C2DTPoint const&) = default;
    C2DTPoint& operator=(C2DTPoint const&) = default;

    void To4DPoint(C4DPoint& out) const override {
        out.Init(2);
        out[0] = double(x);
        out[1] = double(y);
    }
    CPt& operator=(C4DPoint const& p) override {
        x = pointdetail::FromComponent<T>(p[0]);
        y = pointdetail::FromComponent<T>(p[1]);
        return *this;
    }
    void Serialize(CXArchive& archive) override {
        CPt::Serialize(archive);
        pointdetail::SerializeFields(archive, x, y);
    }
    CPt& operator=(CPt const& other) override {
        return *this = pointdetail::SameType(other, *this);
    }

    C2DTPoint operator+(C2DTPoint const& o) const { return C2DTPoint(x + o.x, y + o.y); }
    C2DTPoint operator-(C2DTPoint const& o) const { return C2DTPoint(x - o.x, y - o.y); }
    C2DTPoint operator*(double s) const { return C2DTPoint(T(x * s), T(y * s)); }
    bool operator==(C2DTPoint const& o) const { return x == o.x && y == o.y; }
    bool operator!=(C2DTPoint const& o) const { return !(*this == o); }
    double Dot(C2DTPoint const& o) const { return double(x) * o.x + double(y) * o.y; }
    // z of the 3D cross product: positive when o turns counter-clockwise from this.
    double Cross(C2DTPoint const& o) const { return double(x) * o.y - double(y) * o.x; }

    T x, y;
};

// A texture coordinate.
class KELVANE_API CUVWPoint : public CPt {
public:
    CUVWPoint() : CPt(), u(0.0f), v(0.0f), w(0.0f) {}
    CUVWPoint(float pu, float pv, float pw, uint32_t flags = 0) : CPt(flags), u(pu), v(pv), w(pw) {}
    CUVWPoint(CUVWPoint const&) = default;
    CUVWPoint& operator=(CUVWPoint const&) = default;

    void To4DPoint(C4DPoint& out) const override;
    CPt& operator=(C4DPoint const& p) override;
    void Serialize(CXArchive& archive) override;
    CPt& operator=(CPt const& other) override { return *this = pointdetail::SameType(other, *this); }

    // The two meaningful coordinates of a texture point: (u, v) unless w is
    // set, then the pair without the zero one. Ordered comparisons, so NaN
    // never counts as zero.
    void GetUVCoordinate(float& a, float& b) const;

    CUVWPoint operator+(CUVWPoint const& o) const { return CUVWPoint(u + o.u, v + o.v, w + o.w); }
    CUVWPoint operator-(CUVWPoint const& o) const { return CUVWPoint(u - o.u, v - o.v, w - o.w); }
    CUVWPoint operator*(double s) const {
        return CUVWPoint(float(u * s), float(v * s), float(w * s));
    }
    bool operator==(CUVWPoint const& o) const { return u == o.u && v == o.v && w == o.w; }
    bool operator!=(CUVWPoint const& o) const { return !(*this == o); }

    float u, v, w;
};

// A vertex colour. As numbers its channels run from 0 to 255.
class KELVANE_API CVCPoint : public CPt {
public:
    CVCPoint() = default;
    explicit CVCPoint(CRGBColor const& c, uint32_t flags = 0) : CPt(flags), color(c) {}
    CVCPoint(CVCPoint const&) = default;
    CVCPoint& operator=(CVCPoint const&) = default;

    void To4DPoint(C4DPoint& out) const override;
    // Each component is truncated toward zero and held to 0..255 (NaN gives 0).
    CPt& operator=(C4DPoint const& p) override;
    void Serialize(CXArchive& archive) override;
    CPt& operator=(CPt const& other) override { return *this = pointdetail::SameType(other, *this); }

    bool operator==(CVCPoint const& o) const { return color == o.color; }
    bool operator!=(CVCPoint const& o) const { return !(*this == o); }

    CRGBColor color;
};

// A weight.
class KELVANE_API CWeightPoint : public CPt {
public:
    CWeightPoint() : CPt(), weight(0.0f) {}
    explicit CWeightPoint(float w, uint32_t flags = 0) : CPt(flags), weight(w) {}
    CWeightPoint(CWeightPoint const&) = default;
    CWeightPoint& operator=(CWeightPoint const&) = default;

    void To4DPoint(C4DPoint& out) const override;
    CPt& operator=(C4DPoint const& p) override;
    void Serialize(CXArchive& archive) override;
    CPt& operator=(CPt const& other) override { return *this = pointdetail::SameType(other, *this); }

    bool operator==(CWeightPoint const& o) const { return weight == o.weight; }
    bool operator!=(CWeightPoint const& o) const { return !(*this == o); }

    float weight;
};

// Free functions on float points.

// Bounds included on every axis; a NaN coordinate passes.
KELVANE_API bool IsInBox(C3DTPoint<float> const& p, C3DTPoint<float> const& minimum,
                         C3DTPoint<float> const& maximum);

// Decodes an axis-swap code: the low three bits name a swap (0 none, 1 axes
// 0/1, 2 axes 0/2, 4 axes 1/2) into first/second, bits 0x70 one negated axis
// (0x10 x, 0x20 y, 0x40 z) into negated; unused outputs are -1. Code 0 is false
// with the outputs untouched; any other combination is false.
KELVANE_API bool GetXYZSwap(unsigned int code, int& first, int& second, int& negated);

// Whether p lies in the triangle (a, b, c): inside the corners' box and on
// the same side of the three edges.
KELVANE_API bool IsInTriangle(C3DTPoint<float> const& p, C3DTPoint<float> const& a,
                              C3DTPoint<float> const& b, C3DTPoint<float> const& c);

// Sine displacement of p along the wave vector; the result's axes are rotated
// (x from y, y from z, z from x).
KELVANE_API C3DTPoint<float> NoisyWaveFunc(C3DTPoint<float> const& p, C3DTPoint<float> const& origin,
                                           C3DTVector<float> const& wave, double amplitude,
                                           double frequency, double phase);

// Triangle quality: 1 for an equilateral triangle, 0 for a degenerate one.
KELVANE_API double GetCompacityFactor(C3DTPoint<float> const& a, C3DTPoint<float> const& b,
                                      C3DTPoint<float> const& c);

// Squared circumradius of the triangle; +infinity for a degenerate one.
KELVANE_API double GetCompacityFactor2(C3DTPoint<float> const& a, C3DTPoint<float> const& b,
                                       C3DTPoint<float> const& c);

// ---- hash policies of point keys ----------------------------------------------

// Integer grid cells (weld and face grids).
template <>
class CHashMethods<C3DTPoint<int> > {
public:
    static uint32_t HashValue(C3DTPoint<int> const& key) {
        return HashW32u(HashW32s(key.y) + static_cast<uint32_t>(key.x)) + static_cast<uint32_t>(key.z);
    }
    static bool IsEqual(C3DTPoint<int> const& a, C3DTPoint<int> const& b) { return a == b; }
};

// Float vectors: the bits of the float sum, so that opposite vectors often
// share a slot chain; they stay different keys.
template <>
class CHashMethods<C3DTVector<float> > {
public:
    static uint32_t HashValue(C3DTVector<float> const& key) {
        float const sum = (key.x + key.y) + key.z;
        if (sum == 0.0f) return 0;
        uint32_t bits;
        std::memcpy(&bits, &sum, sizeof bits);
        return bits;
    }
    static bool IsEqual(C3DTVector<float> const& a, C3DTVector<float> const& b) { return a == b; }
};

// Generic points: only the first count components take part.
template <>
class CHashMethods<C4DPoint> {
public:
    static uint32_t HashValue(C4DPoint const& key) {
        uint32_t sum = 0;
        for (int i = 0; i < UsedCount(key); ++i) {
            if (key.m_v[i] == 0.0) continue;  // 0 and -0 hash alike: they compare equal
            uint64_t bits;
            std::memcpy(&bits, &key.m_v[i], sizeof bits);
            sum += static_cast<uint32_t>(bits);
        }
        return sum;
    }
    static bool IsEqual(C4DPoint const& a, C4DPoint const& b) {
        if (a.m_count != b.m_count) return false;
        for (int i = 0; i < UsedCount(a); ++i)
            if (!(a.m_v[i] == b.m_v[i])) return false;
        return true;
    }

private:
    static int UsedCount(C4DPoint const& key) {
        return key.m_count < 0 ? 0 : (key.m_count > C4DPoint::kMaxCount ? C4DPoint::kMaxCount : key.m_count);
    }
};

// ---- packed archiving of point records --------------------------------------

namespace pointdetail {

// The point types whose archive form (flags word, then float fields in
// order) is the bytes of the record from its flags on: whole lists of them
// are archived through a block instead of record by record.
template <class VALUE>
struct PackedFields {
    static constexpr int kFloats = 0;
    static float const* First(VALUE const&) { return nullptr; }
};
template <>
struct PackedFields<C3DTPoint<float> > {
    static constexpr int kFloats = 3;
    static float const* First(C3DTPoint<float> const& p) { return &p.x; }
};
template <>
struct PackedFields<C3DTVector<float> > {
    static constexpr int kFloats = 3;
    static float const* First(C3DTVector<float> const& p) { return &p.x; }
};
template <>
struct PackedFields<C2DTPoint<float> > {
    static constexpr int kFloats = 2;
    static float const* First(C2DTPoint<float> const& p) { return &p.x; }
};
template <>
struct PackedFields<CUVWPoint> {
    static constexpr int kFloats = 3;
    static float const* First(CUVWPoint const& p) { return &p.u; }
};

// Offset of the packed bytes (flags word, then the float fields) in a record
// of VALUE, or -1 when the type or the layout in records `stride` bytes
// apart has no packed form.
template <class VALUE>
long PackedOffset(unsigned int stride) {
    constexpr int kFloats = PackedFields<VALUE>::kFloats;
    if constexpr (kFloats == 0) {
        (void)stride;
        return -1;
    } else {
        VALUE const probe;
        auto const* base = reinterpret_cast<unsigned char const*>(&probe);
        auto const* flags = reinterpret_cast<unsigned char const*>(&probe.m_flags);
        auto const* first = reinterpret_cast<unsigned char const*>(PackedFields<VALUE>::First(probe));
        constexpr size_t bytes = sizeof(uint32_t) + kFloats * sizeof(float);
        if (first != flags + sizeof(uint32_t) || size_t(flags - base) + bytes > stride)
            return -1;
        return long(flags - base);
    }
}

// Packed bytes of one record, and records per block of them.
template <class VALUE>
constexpr size_t kPackedBytes = sizeof(uint32_t) + PackedFields<VALUE>::kFloats * sizeof(float);
constexpr int kPackedBlock = 1024;

// Writes `count` records of the common layout (an 8-byte dispatch slot, the
// first 8 bytes of `model`, then 16 packed bytes from `packed`) into raw
// memory `stride` bytes apart, past the caches: a loaded list is far larger
// than they are, and no line of it is then read before it is written. Gives
// how many it wrote, from the first: all of them, or none for any other
// layout, a list small enough for the caches, or another machine.
KELVANE_API size_t StreamSlotRecords(unsigned char* data, size_t count, size_t stride, size_t offset, size_t bytes,
                                     unsigned char const* model, unsigned char const* packed);
// Writes the 16 packed bytes of each of `count` records `stride` bytes apart
// (at `first`, the first record's) one after the other into `packed`, past
// the caches. Gives how many it wrote, from the first: all of them, or none
// for other packed sizes, a list small enough for the caches, or another
// machine.
KELVANE_API size_t StreamPackedBytes(unsigned char* packed, unsigned char const* first, size_t count, size_t stride,
                                     size_t bytes);

// Reads `count` records of VALUE `stride` bytes apart from their packed bytes
// (their flags words at `offset`): where the archive already holds them all
// in memory (a memory file), straight from there; otherwise through blocks of
// them. With construct the records are raw memory, each constructed as its
// bytes arrive (one pass over the records, not a construct pass and a read
// pass), and a failed read destroys the records constructed so far.
template <class VALUE, class ARCHIVE>
void ReadPacked(ARCHIVE& archive, unsigned char* data, int count, unsigned int stride, size_t offset,
                bool construct) {
    constexpr size_t bytes = kPackedBytes<VALUE>;
    VALUE const model;
    auto fill = [&](unsigned char const* packed, int first, int n) {
        unsigned char* record = data + size_t(first) * stride;
        int i = construct ? int(StreamSlotRecords(record, size_t(n), stride, offset, bytes,
                                                  reinterpret_cast<unsigned char const*>(&model), packed))
                          : 0;
        for (record += size_t(i) * stride; i < n; ++i, record += stride) {
            if (construct)
                new (record) VALUE();
            std::memcpy(record + offset, packed + size_t(i) * bytes, bytes);
        }
    };
    if (unsigned char const* packed = archive.ReadInPlace(uint64_t(count) * bytes)) {
        fill(packed, 0, count);
        return;
    }
    unsigned char block[kPackedBlock * bytes];
    int done = 0;
    try {
        while (done < count) {
            int const n = count - done < kPackedBlock ? count - done : kPackedBlock;
            archive.EnsureRead(block, uint64_t(n) * bytes);
            fill(block, done, n);
            done += n;
        }
    } catch (...) {
        if (construct)
            for (int i = 0; i < done; ++i) reinterpret_cast<VALUE*>(data + size_t(i) * stride)->~VALUE();
        throw;
    }
}

// Archives `count` constructed records of VALUE `stride` bytes apart in
// blocks of packed bytes; false (nothing done) for a type or layout without
// a packed form.
template <class VALUE, class ARCHIVE>
bool SerializePacked(ARCHIVE& archive, unsigned char* data, int count, unsigned int stride) {
    long const offset = PackedOffset<VALUE>(stride);
    if (offset < 0)
        return false;
    if (!archive.IsStoring()) {
        ReadPacked<VALUE>(archive, data, count, stride, size_t(offset), false);
        return true;
    }
    constexpr size_t bytes = kPackedBytes<VALUE>;
    // Straight into the archive's memory where it has room for them all.
    if (unsigned char* packed = archive.WriteInPlace(uint64_t(count) * bytes)) {
        unsigned char const* record = data + size_t(offset);
        size_t i = StreamPackedBytes(packed, record, size_t(count), stride, bytes);
        for (record += i * stride; i < size_t(count); ++i, record += stride)
            std::memcpy(packed + i * bytes, record, bytes);
        return true;
    }
    unsigned char block[kPackedBlock * bytes];
    for (int done = 0; done < count;) {
        int const n = count - done < kPackedBlock ? count - done : kPackedBlock;
        unsigned char const* record = data + size_t(done) * stride + size_t(offset);
        for (int i = 0; i < n; ++i, record += stride) std::memcpy(block + size_t(i) * bytes, record, bytes);
        archive.Write(block, uint64_t(n) * bytes);
        done += n;
    }
    return true;
}

// Loads `count` records of VALUE into raw memory, constructing them as they
// arrive; false (nothing done) without a packed form.
template <class VALUE, class ARCHIVE>
bool LoadPacked(ARCHIVE& archive, unsigned char* data, int count, unsigned int stride) {
    long const offset = PackedOffset<VALUE>(stride);
    if (offset < 0)
        return false;
    ReadPacked<VALUE>(archive, data, count, stride, size_t(offset), true);
    return true;
}

}  // namespace pointdetail

// ---- element methods of point records ----------------------------------------

// Common base of the point records of point lists: records are objects with
// a dispatch slot, copied through the value's own assignment and archived
// through its own Serialize (flags and payload, never the slot). Point types
// do not convert into each other: no record has the family type 'PNTS'.
class KELVANE_API CPointMethods : public CElementMethods {
public:
    bool IsObject() const override { return true; }
    // Point values hold nothing to release.
    bool NeedsDestruct() const override { return false; }
    unsigned int GetBaseType() const override;
    void CopyElement(void* destination, const void* source) override {
        *static_cast<CPt*>(destination) = *static_cast<CPt const*>(source);
    }
    using CElementMethods::CopyElement;
    void SerializeElement(CXArchive& archive, void* element) override {
        static_cast<CPt*>(element)->Serialize(archive);
    }
};

// Size and in-place default construction of one value type.
template <class VALUE>
class CPointMethodsOf : public CPointMethods {
public:
    unsigned int GetSizeof() const override { return sizeof(VALUE); }
    void ConstructElement(void* element) override { new (element) VALUE(); }
    bool SerializeElements(CXArchive& archive, void* data, int count, unsigned int stride) override {
        return pointdetail::SerializePacked<VALUE>(archive, static_cast<unsigned char*>(data), count, stride);
    }
    bool LoadElements(CXArchive& archive, void* data, int count, unsigned int stride) override {
        return pointdetail::LoadPacked<VALUE>(archive, static_cast<unsigned char*>(data), count, stride);
    }
};

class KELVANE_API C3DPointMethods : public CPointMethodsOf<C3DTPoint<float> > {
    KELVANE_DECLARE_RUNTIME_CREATE(C3DPointMethods)
public:
    unsigned int GetType() const override;
};

class KELVANE_API C2DPointMethods : public CPointMethodsOf<C2DTPoint<float> > {
    KELVANE_DECLARE_RUNTIME_CREATE(C2DPointMethods)
public:
    unsigned int GetType() const override;
};

class KELVANE_API C3DVectorMethods : public CPointMethodsOf<C3DTVector<float> > {
    KELVANE_DECLARE_RUNTIME_CREATE(C3DVectorMethods)
public:
    unsigned int GetType() const override;
};

class KELVANE_API CUVWPointMethods : public CPointMethodsOf<CUVWPoint> {
    KELVANE_DECLARE_RUNTIME_CREATE(CUVWPointMethods)
public:
    unsigned int GetType() const override;
};

class KELVANE_API CVCPointMethods : public CPointMethodsOf<CVCPoint> {
    KELVANE_DECLARE_RUNTIME_CREATE(CVCPointMethods)
public:
    unsigned int GetType() const override;
};

class KELVANE_API CWeightPointMethods : public CPointMethodsOf<CWeightPoint> {
    KELVANE_DECLARE_RUNTIME_CREATE(CWeightPointMethods)
public:
    unsigned int GetType() const override;
};

}  // namespace kelvane
