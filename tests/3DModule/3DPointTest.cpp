/*
 * Checks the small value types for points, vectors, UVW coordinates, colours and weights, from
 * their arithmetic to their stored bytes. The types meet in the generic C4DPoint: each converts to
 * it and can be assigned from it, which is where truncation, clamping and the handling of absent
 * components show. Later tests pin down the archive form (flags first, then the raw payload), the
 * element methods that let a CElementArray build, copy and store such records, and the hash
 * policies for map keys. Equality ignores the flags throughout, so flags are checked on their own.
 */
#include "3DModule/3DPoint.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ArchiveTestTools.h"
#include "CommonClass/HashMap.h"
#include "ToolsModule/RegisteredFile.h"

#include <climits>
#include <cmath>
#include <limits>
#include <vector>

namespace kelvane {
namespace {

// NaN compares false with everything, itself included; the clamping and equality checks below
// depend on how the code orders its comparisons around that.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The code has two parts: the low four bits name one pair of axes to exchange, the next ones a
// single axis to negate. Either part may be absent, and axes are numbered 0 to 2 for x to z.
TEST(PointValueTest, GetXYZSwapDecodesSwapAndNegation) {
    struct Row {
        unsigned int code;
        bool ok;
        // -1 marks a part that is absent, and fills all three when the code is refused. In 0x24
        // the 4 selects the pair (1, 2) and the 0x20 the axis 1.
        int first, second, negated;
    };
    const Row rows[] = {
        {0x11, true, 0, 1, 0},     // swap x/y, negate x
        {0x40, true, -1, -1, 2},   // negate z only
        {0x01, true, 0, 1, -1},    // swap x/y only
        {0x02, true, 0, 2, -1},    // swap x/z
        {0x24, true, 1, 2, 1},     // swap y/z, negate y
        {0x30, false, -1, -1, -1}, // two negations
        {0x03, false, -1, -1, -1}, // not a single swap
        {0x80, false, -1, -1, -1}, // bits outside both parts
    };
    for (Row const& row : rows) {
        // Starting from 9, which is no valid result, shows that the outputs are written on refusal
        // too.
        int first = 9, second = 9, negated = 9;
        EXPECT_EQ(GetXYZSwap(row.code, first, second, negated), row.ok) << std::hex << row.code;
        EXPECT_EQ(first, row.first) << std::hex << row.code;
        EXPECT_EQ(second, row.second) << std::hex << row.code;
        EXPECT_EQ(negated, row.negated) << std::hex << row.code;
    }
}

// Zero is refused like a malformed code but, unlike one, writes nothing. A caller that reads the
// outputs after false may thus find either -1 or its own old values. The three different start
// values would also reveal a mix-up between outputs.
TEST(PointValueTest, GetXYZSwapOfZeroLeavesOutputsUntouched) {
    int first = 9, second = 8, negated = 7;
    EXPECT_FALSE(GetXYZSwap(0, first, second, negated));
    EXPECT_EQ(first, 9);
    EXPECT_EQ(second, 8);
    EXPECT_EQ(negated, 7);
}

// Components are cut off towards zero and held within 0 to 255, so 12.9 gives 12 and 300.7 gives
// 255. The range has to be settled before the conversion, because casting an out-of-range double
// or a NaN to an integer is undefined in C++; NaN ends as 0.
TEST(PointValueTest, ColourFromNumbersTruncatesAndClamps) {
    struct Row {
        double value;
        uint8_t expected;
    };
    const Row rows[] = {
        {300.7, 255}, {-1.2, 0}, {12.9, 12}, {255.0, 255}, {0.99, 0}, {kNaN, 0}, {-1e300, 0}, {1e300, 255},
    };
    for (Row const& row : rows) {
        C4DPoint p(4);
        // All four slots get the same number, so red, green, blue and alpha go through the same
        // check.
        for (int i = 0; i < 4; ++i) p[i] = row.value;
        CVCPoint colour;
        colour = p;
        CRGBColor const expected(row.expected, row.expected, row.expected, row.expected);
        EXPECT_EQ(colour.color, expected) << row.value;
    }
}

TEST(PointValueTest, ColourConvertsToNumbersAndBack) {
    // The flags are set here so that their loss on the way through the numbers can be seen below.
    CVCPoint const colour(CRGBColor(10, 20, 30, 40), 0x5);
    C4DPoint p;
    colour.To4DPoint(p);
    ASSERT_EQ(p.GetCount(), 4);
    EXPECT_EQ(p[0], 10.0);
    EXPECT_EQ(p[3], 40.0);
    CVCPoint back;
    back = p;
    EXPECT_EQ(back.color, colour.color);
    EXPECT_EQ(back.m_flags, 0u);  // conversions carry no flags
    // A default colour is opaque black, not all zeros: its alpha starts at 255.
    EXPECT_EQ(CVCPoint().color, CRGBColor(0, 0, 0, 255));
}

// Slots past the count must read as zero, because conversions to wider types read them without
// looking at the count.
TEST(PointValueTest, GenericPointSlotsBeyondCountAreZero) {
    C4DPoint full(4);
    // Slots 2 and 3 hold 9 and 10 after this, values that would show up later if the assignment
    // left them behind.
    for (int i = 0; i < 4; ++i) full[i] = 7.0 + i;
    C4DPoint two(2);
    two[0] = 1.0;
    two[1] = 2.0;
    full = two;  // assignment drops the old components past the count
    EXPECT_EQ(full.GetCount(), 2);
    EXPECT_EQ(full[2], 0.0);
    EXPECT_EQ(full[3], 0.0);

    C3DTPoint<float> p(5.0f, 5.0f, 5.0f);
    // Two components assigned to a three-component point: z is not kept at 5 but becomes 0, taken
    // from the cleared slot.
    p = two;
    EXPECT_EQ(p, C3DTPoint<float>(1.0f, 2.0f, 0.0f));

    // The constructor limits the count to the four slots there are: 9 becomes 4 and -1 becomes 0.
    EXPECT_EQ(C4DPoint(9).GetCount(), 4);
    EXPECT_EQ(C4DPoint(-1).GetCount(), 0);
}

// One C4DPoint is reused for all the types, so each conversion must set the count afresh as well
// as the values.
TEST(PointValueTest, EachValueTypeReportsItsComponents) {
    C4DPoint p;
    C3DTPoint<float>(1.0f, 2.0f, 3.0f).To4DPoint(p);
    EXPECT_EQ(p.GetCount(), 3);
    EXPECT_EQ(p[2], 3.0);
    C2DTPoint<float>(1.5f, 2.5f).To4DPoint(p);
    EXPECT_EQ(p.GetCount(), 2);
    EXPECT_EQ(p[1], 2.5);
    CUVWPoint(0.25f, 0.5f, 0.75f).To4DPoint(p);
    EXPECT_EQ(p.GetCount(), 3);
    EXPECT_EQ(p[2], 0.75);
    CWeightPoint(0.125f).To4DPoint(p);
    EXPECT_EQ(p.GetCount(), 1);
    EXPECT_EQ(p[0], 0.125);
    // The UVW conversion before left 0.5 in this slot; the zero shows that a narrower value clears
    // what it doesn't use.
    EXPECT_EQ(p[1], 0.0);
}

// Truncation goes towards zero, so -2.7 becomes -2 and not -3. 1e20 lies far above INT_MAX and is
// held there, and NaN becomes 0, as with colours.
TEST(PointValueTest, IntegerPointTruncatesTowardZeroWithinRange) {
    C4DPoint p(3);
    p[0] = -2.7;
    p[1] = 1e20;
    p[2] = kNaN;
    C3DTPoint<int> cell;
    cell = p;
    EXPECT_EQ(cell.x, -2);
    EXPECT_EQ(cell.y, INT_MAX);
    EXPECT_EQ(cell.z, 0);
}

// Assigning through a CPt reference must still reach the derived type's assignment. If it stopped
// at the base, the flags would arrive but the coordinates wouldn't.
TEST(PointValueTest, AssignmentThroughBaseCopiesFlagsAndPayload) {
    CUVWPoint const source(0.1f, 0.2f, 0.3f, 0x1000);
    CUVWPoint target;
    CPt& asBase = target;
    asBase = static_cast<CPt const&>(source);
    EXPECT_EQ(target, source);
    // Needs its own check, as the equality above would hold even with different flags.
    EXPECT_EQ(target.m_flags, 0x1000u);

    C3DTVector<float> const v(1.0f, 2.0f, 3.0f, 0x10);
    C3DTVector<float> w;
    // With both sides seen as CPt, this goes through the base assignment although the two objects
    // are vectors.
    static_cast<CPt&>(w) = static_cast<CPt const&>(v);
    EXPECT_EQ(w, v);
    EXPECT_EQ(w.m_flags, 0x10u);
}

// Picks two of the three texture coordinates by leaving out one that is zero, for mappings that
// don't use u or v.
TEST(PointValueTest, GetUVCoordinatePicksTheMeaningfulPair) {
    struct Row {
        float u, v, w;
        float a, b;
    };
    // The rows in turn: v is zero, so (u, w) is taken; u is zero, so (v, w); w is zero, or nothing
    // is, so (u, v).
    const Row rows[] = {
        {0.5f, 0.0f, 0.25f, 0.5f, 0.25f},
        {0.0f, 0.5f, 0.25f, 0.5f, 0.25f},
        {0.5f, 0.75f, 0.0f, 0.5f, 0.75f},
        {0.5f, 0.75f, 0.25f, 0.5f, 0.75f},
    };
    for (Row const& row : rows) {
        float a = -1.0f, b = -1.0f;
        CUVWPoint(row.u, row.v, row.w).GetUVCoordinate(a, b);
        EXPECT_EQ(a, row.a);
        EXPECT_EQ(b, row.b);
    }
    // NaN never counts as zero: (NaN, 0.5, 0.25) keeps (u, v).
    float a, b;
    CUVWPoint(std::nanf(""), 0.5f, 0.25f).GetUVCoordinate(a, b);
    EXPECT_TRUE(std::isnan(a));
    EXPECT_EQ(b, 0.5f);
}

// Lengths, products and distances come back as double, although the components are float.
TEST(PointValueTest, VectorArithmeticInDouble) {
    C3DTVector<float> v(3.0f, 4.0f, 0.0f, 0x7);
    EXPECT_EQ(v.Length(), 5.0);
    // Normalising scales 3 and 4 by 1/5 and leaves the flags as they were.
    ASSERT_TRUE(v.Normalize());
    EXPECT_FLOAT_EQ(v.x, 0.6f);
    EXPECT_FLOAT_EQ(v.y, 0.8f);
    EXPECT_EQ(v.m_flags, 0x7u);

    // Too short to give a usable direction: the call reports false and leaves the vector
    // unchanged, so callers must look at the result before treating it as a unit vector.
    C3DTVector<float> tiny(1e-16f, 0.0f, 0.0f);
    EXPECT_FALSE(tiny.Normalize());
    EXPECT_EQ(tiny.x, 1e-16f);

    C3DTVector<float> const x(1.0f, 0.0f, 0.0f), y(0.0f, 1.0f, 0.0f);
    // Fixes the sign convention: x cross y is +z.
    EXPECT_EQ(x.Cross(y), C3DTVector<float>(0.0f, 0.0f, 1.0f));
    // 16777217 is not a float: a float product would cancel to 0 here.
    C3DTVector<float> const a(4097.0f, 4095.0f, 0.0f), b(4097.0f, 4097.0f, 0.0f);
    EXPECT_EQ(a.Dot(b), 4097.0 * 4097.0 + 4095.0 * 4097.0);

    C3DTPoint<float> const p(1.0f, 1.0f, 1.0f), q(4.0f, 5.0f, 1.0f);
    // Subtracting points gives a vector, here (3, 4, 0) with length 5, and adding it to p leads
    // back to q.
    C3DTVector<float> const d = q - p;
    EXPECT_EQ(d.Length(), 5.0);
    EXPECT_EQ(p + d, q);
    EXPECT_EQ(q.Distance(p), 5.0);
}

// The exchange comes first and the negation then applies to the new position. Code 0x11 turns (1,
// 2, 3) into (2, 1, 3) and then (-2, 1, 3); the other way round it would be (2, -1, 3).
TEST(PointValueTest, SwapExchangesThenMirrors) {
    struct Row {
        unsigned int code;
        float x, y, z;
    };
    // Each part is judged on its own: in 0x43 the low part names no single pair and is skipped,
    // yet z is still negated. 0x03 and 0x30 leave the vector as it is.
    const Row rows[] = {
        {0x01, 2, 1, 3}, {0x02, 3, 2, 1}, {0x04, 1, 3, 2}, {0x10, -1, 2, 3},
        {0x11, -2, 1, 3}, {0x03, 1, 2, 3}, {0x43, 1, 2, -3}, {0x30, 1, 2, 3},
    };
    for (Row const& row : rows) {
        C3DTVector<float> v(1.0f, 2.0f, 3.0f);
        v.Swap(row.code);
        EXPECT_EQ(v, C3DTVector<float>(row.x, row.y, row.z)) << std::hex << row.code;
    }
}

// Both bounds belong to the box. A NaN is neither below the lower nor above the upper bound, so a
// check that looks for a violated bound finds none and lets it pass; callers that need finite
// points have to test for that themselves.
TEST(PointValueTest, IsInBoxIncludesBoundsAndPassesNaN) {
    C3DTPoint<float> const lo(0, 0, 0), hi(1, 1, 1);
    EXPECT_TRUE(IsInBox(C3DTPoint<float>(1, 0, 0.5f), lo, hi));
    EXPECT_FALSE(IsInBox(C3DTPoint<float>(1.001f, 0, 0), lo, hi));
    EXPECT_TRUE(IsInBox(C3DTPoint<float>(std::nanf(""), 0, 0), lo, hi));
}

// Two conditions must hold: the point lies in the triangle's bounding box, here 0 to 2 on x and y,
// and on the inner side of every edge. Points on an edge count as inside. For (1.5, 1.5) the box
// holds, but x + y = 3 exceeds the hypotenuse's 2.
TEST(PointValueTest, IsInTriangleNeedsBoxAndSameSide) {
    C3DTPoint<float> const a(0, 0, 0), b(2, 0, 0), c(0, 2, 0);
    EXPECT_TRUE(IsInTriangle(C3DTPoint<float>(0.5f, 0.5f, 0), a, b, c));
    EXPECT_TRUE(IsInTriangle(C3DTPoint<float>(1, 0, 0), a, b, c));  // on an edge
    // In the plane and in the box, but past the hypotenuse.
    EXPECT_FALSE(IsInTriangle(C3DTPoint<float>(1.5f, 1.5f, 0), a, b, c));
    // In the plane, outside the box.
    EXPECT_FALSE(IsInTriangle(C3DTPoint<float>(-1, 0.5f, 0), a, b, c));
    // On the line through a and b, so the edge a-b alone can't rule it out; x = 3 lies beyond the
    // box's 2.
    EXPECT_FALSE(IsInTriangle(C3DTPoint<float>(3, 0, 0), a, b, c));
}

// The two factors run in opposite directions. The first is 1 for an equilateral triangle and falls
// to 0 for a flat one; the second is the squared circumradius, which depends on size and grows
// without bound as the triangle flattens.
TEST(PointValueTest, CompacityFactorsRateTriangles) {
    // The height of an equilateral triangle with side 2, so a, b and c below are all 2 apart.
    float const h = float(std::sqrt(3.0));
    C3DTPoint<float> const a(0, 0, 0), b(2, 0, 0), c(1, h, 0);
    EXPECT_NEAR(GetCompacityFactor(a, b, c), 1.0, 1e-6);
    EXPECT_EQ(GetCompacityFactor(a, b, C3DTPoint<float>(5, 0, 0)), 0.0);
    // Three equal points must give 0 and not the NaN of a zero divided by zero.
    EXPECT_EQ(GetCompacityFactor(a, a, a), 0.0);

    // Right triangle on a diameter of 2: circumradius 1.
    C3DTPoint<float> const d(-1, 0, 0), e(1, 0, 0), f(0, 1, 0);
    EXPECT_NEAR(GetCompacityFactor2(d, e, f), 1.0, 1e-9);
    // Side 2 gives a circumradius of 2 / sqrt(3), whose square is 4/3.
    EXPECT_NEAR(GetCompacityFactor2(a, b, c), 4.0 / 3.0, 1e-6);
    // Collinear points have no circumcircle, and the result is infinity instead of an error, so a
    // comparison against a limit still works.
    EXPECT_TRUE(std::isinf(GetCompacityFactor2(a, b, C3DTPoint<float>(5, 0, 0))));
}

// The result isn't the point displaced along the wave: x takes the incoming y (2), z takes the
// incoming x (1), and y holds the wave's value. At z = 0.25 the sine is at its peak, so that value
// is 1 * 1 * 2 = 2. The incoming flags 0x9 are dropped.
TEST(PointValueTest, NoisyWaveRotatesAxes) {
    C3DTPoint<float> const p(1.0f, 2.0f, 0.25f, 0x9);
    C3DTPoint<float> const origin(0, 0, 0);
    C3DTVector<float> const wave(0.0f, 0.0f, 1.0f);
    C3DTPoint<float> const r = NoisyWaveFunc(p, origin, wave, 2.0, 1.0, 0.0);
    EXPECT_EQ(r.x, 2.0f);
    EXPECT_FLOAT_EQ(r.y, 2.0f);  // sin(0.25 * 2 pi) * |V| * amplitude
    EXPECT_EQ(r.z, 1.0f);
    EXPECT_EQ(r.m_flags, 0u);
}

// ---- archive forms -------------------------------------------------------------

using testing_archive::Bytes;
using testing_archive::LoadBytes;
using testing_archive::StoreBytes;

// Pins the stored form byte by byte, since existing archives depend on it. Everything is
// little-endian: four bytes of flags, then the components without padding. Flags 0x200 become 00
// 02 00 00, 1.0f is 00 00 80 3F, and the integer 258 is 02 01 00 00.
TEST(PointArchiveTest, EachValueArchivesFlagsThenRawPayload) {
    C3DTPoint<float> const point(1.0f, -2.0f, 0.5f, 0x10);
    C2DTPoint<float> const flat(0.25f, 2.0f, 0x200);
    CUVWPoint const uvw(1.0f, 0.0f, -1.0f, 0x1000);
    CVCPoint const colour(CRGBColor(1, 2, 3, 4), 0x2000);
    CWeightPoint const weight(0.5f, 7);
    C3DTPoint<int> const cell(-1, 2, 258, 0);
    struct Row {
        char const* name;
        // Held by base pointer, so Serialize has to find the right payload for each type by
        // virtual dispatch.
        CPt const* value;
        Bytes bytes;
    } const rows[] = {
        {"3D point", &point,
         {0x10, 0, 0, 0, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x3F}},
        {"2D point", &flat, {0x00, 0x02, 0, 0, 0x00, 0x00, 0x80, 0x3E, 0x00, 0x00, 0x00, 0x40}},
        {"UVW point", &uvw,
         {0x00, 0x10, 0, 0, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0xBF}},
        {"colour", &colour, {0x00, 0x20, 0, 0, 1, 2, 3, 4}},  // flags, red, green, blue, alpha
        {"weight", &weight, {7, 0, 0, 0, 0x00, 0x00, 0x00, 0x3F}},
        {"grid cell", &cell, {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 2, 1, 0, 0}},
    };
    for (Row const& row : rows) {
        // Serialize handles both storing and loading and therefore isn't const, which is why the
        // cast is needed even though the archive here only stores.
        CPt* value = const_cast<CPt*>(row.value);
        EXPECT_EQ(StoreBytes([&](CXArchive& archive) { value->Serialize(archive); }), row.bytes) << row.name;
    }
}

// Three values of different sizes go into one archive with nothing between them, so they must be
// read back in the order in which they were written.
TEST(PointArchiveTest, ValuesReadBackEqualWithFlags) {
    C3DTVector<float> vector(-0.0f, 3.5f, 1e-30f, 0x4000);
    CVCPoint colour(CRGBColor(200, 100, 50, 25), 0x2000);
    C3DTPoint<double> precise(0.1, -1e300, 3.0, 5);
    C3DTVector<float> vectorBack;
    CVCPoint colourBack;
    C3DTPoint<double> preciseBack;
    Bytes const bytes = StoreBytes([&](CXArchive& archive) {
        vector.Serialize(archive);
        colour.Serialize(archive);
        precise.Serialize(archive);
    });
    // Flags plus payload for each: 4 + 12 for the vector, 4 + 4 for the colour and 4 + 24 for the
    // doubles, which follow their flags without alignment padding.
    EXPECT_EQ(bytes.size(), 16u + 8u + 28u);
    LoadBytes(bytes, [&](CXArchive& archive) {
        vectorBack.Serialize(archive);
        colourBack.Serialize(archive);
        preciseBack.Serialize(archive);
    });
    EXPECT_EQ(vectorBack, vector);
    // -0.0 equals 0.0, so the equality check can't tell whether the sign bit survived.
    EXPECT_TRUE(std::signbit(vectorBack.x));
    EXPECT_EQ(vectorBack.m_flags, 0x4000u);
    EXPECT_EQ(colourBack, colour);
    EXPECT_EQ(colourBack.m_flags, 0x2000u);
    EXPECT_EQ(preciseBack, precise);
    EXPECT_EQ(preciseBack.m_flags, 5u);
}

// The value needs 16 bytes and finds 10, so the read must stop with the end-of-file cause. What
// the point holds afterwards is left open here.
TEST(PointArchiveTest, TruncatedValueIsRefused) {
    Bytes const bytes = {0, 0, 0, 0, 0, 0, 0x80, 0x3F, 0, 0};  // flags, x, half of y
    C3DTPoint<float> point;
    EXPECT_EQ(testing_archive::ArchiveCauseOf([&] { LoadBytes(bytes, [&](CXArchive& a) { point.Serialize(a); }); }),
              kArchiveEndOfFile);
}

// ---- element methods -----------------------------------------------------------

TEST(PointMethodsTest, EachMethodsClassDescribesItsRecord) {
    // One row for each element methods class, found by name as an archived array does when it
    // loads.
    struct Row {
        char const* className;
        uint32_t type;
        unsigned int size;
        int components;  // of a default record
        double last;     // its last component
    } const rows[] = {
        {"C3DPointMethods", xFourCC("3DPT"), sizeof(C3DTPoint<float>), 3, 0.0},
        {"C2DPointMethods", xFourCC("2DPT"), sizeof(C2DTPoint<float>), 2, 0.0},
        {"C3DVectorMethods", xFourCC("3DVE"), sizeof(C3DTVector<float>), 3, 0.0},
        {"CUVWPointMethods", xFourCC("UVWP"), sizeof(CUVWPoint), 3, 0.0},
        {"CVCPointMethods", xFourCC("VCPT"), sizeof(CVCPoint), 4, 255.0},  // black, opaque
        {"CWeightPointMethods", xFourCC("WGPT"), sizeof(CWeightPoint), 1, 0.0},
    };
    for (Row const& row : rows) {
        CXRuntimeClass const* record = CXRuntimeClass::FindRuntimeClass(row.className);
        ASSERT_NE(record, nullptr) << row.className;
        EXPECT_EQ(record->schema, 1u);
        // dynamic_cast yields null if the created object is of another kind, which the assertion
        // after it catches.
        CElementMethods* methods = dynamic_cast<CElementMethods*>(record->CreateObject());
        ASSERT_NE(methods, nullptr) << row.className;
        EXPECT_EQ(methods->GetType(), row.type) << row.className;
        // Every class reports the same base type, so code can recognise point-like elements
        // without knowing the exact one.
        EXPECT_EQ(methods->GetBaseType(), xFourCC("PNTS"));
        EXPECT_EQ(methods->GetSizeof(), row.size);
        EXPECT_TRUE(methods->IsObject());

        alignas(16) unsigned char storage[64];
        // Raw bytes of 0xAB ensure that a zero found later was written by the construction and
        // wasn't there by chance.
        std::memset(storage, 0xAB, sizeof storage);
        // Has to come before the memory is used as a CPt: it is what makes the raw bytes a live
        // object whose virtual calls work.
        methods->ConstructElement(storage);
        CPt* value = reinterpret_cast<CPt*>(storage);
        EXPECT_EQ(value->m_flags, 0u) << row.className;
        C4DPoint numbers;
        value->To4DPoint(numbers);
        EXPECT_EQ(numbers.GetCount(), row.components) << row.className;
        for (int i = 0; i + 1 < row.components; ++i) EXPECT_EQ(numbers[i], 0.0) << row.className;
        // The last component is checked apart from the others because a default colour ends in
        // alpha 255, where the rest are zero.
        EXPECT_EQ(numbers[row.components - 1], row.last) << row.className;
        // Ends the value's life before the storage goes out of scope; the methods object itself is
        // released separately.
        methods->DestructElement(storage);
        DeleteMe(methods);
    }
}

// Stores a whole array and compares every byte. The header names the methods class, and the
// elements follow at 16 bytes each: 2 + 4 + 6 + 15 + 32 = 59 bytes in all. Nothing of the
// in-memory dispatch pointer may reach the archive.
TEST(PointMethodsTest, ArchivedPointArrayHoldsFlagsAndPayloadOnly) {
    CElementArray points(new C3DPointMethods);
    points.SetSize(2, false, 0);
    *reinterpret_cast<C3DTPoint<float>*>(points.GetElement(0)) = C3DTPoint<float>(1.0f, 2.0f, 3.0f, 0x10);
    *reinterpret_cast<C3DTPoint<float>*>(points.GetElement(1)) = C3DTPoint<float>(-1.0f, 0.0f, 0.5f, 0x2);
    Bytes const bytes = StoreBytes([&](CXArchive& archive) { points.Serialize(archive); });
    Bytes const expected = testing_archive::Concat({
        {2, 0},                                    // count
        {0, 0, 0, 0},                              // grow factor
        {0xFF, 0xFF, 1, 0, 15, 0},                 // new class, schema 1, name length
        testing_archive::Text("C3DPointMethods"),  //
        {0x10, 0, 0, 0, 0, 0, 0x80, 0x3F, 0, 0, 0, 0x40, 0, 0, 0x40, 0x40},  // flags, x, y, z
        {0x02, 0, 0, 0, 0, 0, 0x80, 0xBF, 0, 0, 0, 0, 0, 0, 0, 0x3F},
    });
    EXPECT_EQ(bytes, expected);

    // Starts without element methods; loading has to create them from the class name in the
    // archive, which the type check below confirms.
    CElementArray back;
    LoadBytes(bytes, [&](CXArchive& archive) { back.Serialize(archive); });
    ASSERT_EQ(back.GetCount(), 2);
    EXPECT_EQ(back.GetTypeOfElement(), xFourCC("3DPT"));
    auto const* first = reinterpret_cast<C3DTPoint<float> const*>(back.GetElement(0));
    auto const* second = reinterpret_cast<C3DTPoint<float> const*>(back.GetElement(1));
    // Compares coordinates alone: the loaded record carries 0x10 and this temporary has no flags,
    // yet they are equal.
    EXPECT_EQ(*first, C3DTPoint<float>(1.0f, 2.0f, 3.0f));
    EXPECT_EQ(first->m_flags, 0x10u);
    EXPECT_EQ(*second, C3DTPoint<float>(-1.0f, 0.0f, 0.5f));
    EXPECT_EQ(second->m_flags, 0x2u);
    // The records are live values: their dispatch slot works after loading.
    C4DPoint numbers;
    second->To4DPoint(numbers);
    EXPECT_EQ(numbers.GetCount(), 3);
}

// Copying between arrays keeps values and flags, but works just between arrays of the same element
// type.
TEST(PointMethodsTest, CopiesGoThroughTheValueAndTypesDoNotConvert) {
    CElementArray colours(new CVCPointMethods);
    colours.SetSize(1, false, 0);
    *reinterpret_cast<CVCPoint*>(colours.GetElement(0)) = CVCPoint(CRGBColor(9, 8, 7, 6), 0x2000);
    CElementArray copy(new CVCPointMethods);
    EXPECT_TRUE(copy.Copy(colours, false));
    ASSERT_EQ(copy.GetCount(), 1);
    EXPECT_EQ(*reinterpret_cast<CVCPoint const*>(copy.GetElement(0)), CVCPoint(CRGBColor(9, 8, 7, 6)));
    EXPECT_EQ(reinterpret_cast<CVCPoint const*>(copy.GetElement(0))->m_flags, 0x2000u);

    CElementArray points(new C3DPointMethods);
    CElementArray vectors(new C3DVectorMethods);
    vectors.SetSize(3, false, 0);
    // Points and vectors both hold three floats, yet the types differ, so the copy is refused and
    // the target stays empty instead of receiving three elements.
    EXPECT_FALSE(points.Copy(vectors, false));
    EXPECT_EQ(points.GetCount(), 0);
}

// ---- hash policies ---------------------------------------------------------------

TEST(PointHashTest, GridCellHashMixesYThenXThenAddsZ) {
    // Since z is added last and without mixing, cells that differ by one in z have hashes that
    // differ by one.
    struct Row {
        C3DTPoint<int> key;
        uint32_t hash;  // W32u(W32s(y) + x) + z, worked out by hand
    } const rows[] = {
        {C3DTPoint<int>(2, 1, 3), 0x8CE7EC63u},
        {C3DTPoint<int>(-5, -7, 100), 0xBF81697Cu},
        {C3DTPoint<int>(0, 0, 0), 0x4636B9C9u},
    };
    for (Row const& row : rows)
        EXPECT_EQ(CHashMethods<C3DTPoint<int> >::HashValue(row.key), row.hash) << row.key.x;
    // Flags 5 and 0 on the same cell: keys match by coordinates, so a flagged cell finds the entry
    // of an unflagged one.
    EXPECT_TRUE(CHashMethods<C3DTPoint<int> >::IsEqual(C3DTPoint<int>(1, 2, 3, 5), C3DTPoint<int>(1, 2, 3, 0)));
    EXPECT_FALSE(CHashMethods<C3DTPoint<int> >::IsEqual(C3DTPoint<int>(1, 2, 3), C3DTPoint<int>(1, 3, 2)));
}

// The hash adds up the low 32 bits of each used component's double. Here 9999999A + 55555555 =
// EEEEEEEF, with no carry out of the word.
TEST(PointHashTest, GenericPointHashSumsLowWordsOfUsedComponents) {
    C4DPoint p(2);
    p[0] = 0.1;        // bits 3FB9999999999999A: low word 9999999A
    p[1] = 1.0 / 3.0;  // bits 3FD5555555555555: low word 55555555
    EXPECT_EQ(CHashMethods<C4DPoint>::HashValue(p), 0xEEEEEEEFu);
    C4DPoint zeros(3);
    // -0.0 differs from 0.0 in the top bit alone, which isn't in the low word, so two keys that
    // compare equal also hash equally, as a map requires.
    zeros[1] = -0.0;
    EXPECT_EQ(CHashMethods<C4DPoint>::HashValue(zeros), 0u);
    EXPECT_TRUE(CHashMethods<C4DPoint>::IsEqual(zeros, C4DPoint(3)));

    C4DPoint wider(p);
    // Raises the count without touching the slots: the third one is zero on both sides, so the
    // difference in count alone has to make the keys unequal.
    wider.m_count = 3;
    EXPECT_FALSE(CHashMethods<C4DPoint>::IsEqual(p, wider));
    C4DPoint nan(1);
    nan[0] = kNaN;
    // A key with a NaN isn't equal even to itself, so a lookup could never match it.
    EXPECT_FALSE(CHashMethods<C4DPoint>::IsEqual(nan, nan));
}

// The records written past the caches against the plain copy of the same
// bytes, for every start a block can give them; layouts, alignments and
// counts the fast path does not take are left to the caller (none written).
TEST(PointValueTest, StreamedRecordsMatchThePlainCopy) {
    constexpr size_t kCount = 70001;  // odd, past the size from which records bypass the caches
    // The 32 spare bytes leave room for the source to start 3 bytes in.
    std::vector<unsigned char> packed(kCount * 16 + 32);
    // Neighbouring bytes differ and the pattern repeats just every 256 bytes, so a record copied
    // from a shifted place won't match.
    for (size_t i = 0; i < packed.size(); ++i) packed[i] = static_cast<unsigned char>(i * 31 + 7);
    // Of these 24 bytes the first 8 must appear in front of every record's payload; the rest is
    // overwritten by the packed data.
    unsigned char model[24];
    for (size_t i = 0; i < sizeof model; ++i) model[i] = static_cast<unsigned char>(0xC0 + i);
    // Static because of its size, about 1.7 million bytes, which is a lot for a stack. The
    // alignment makes each case's start offset exact.
    alignas(16) static unsigned char records[kCount * 24 + 32];

    const struct {
        const char* what;
        size_t recordsAt;  // start of the records past a 16-byte boundary
        size_t count;
        size_t stride, offset, bytes;
        bool streamed;
    } recordCases[] = {
        {"on a line", 0, kCount, 24, 8, 16, true},
        {"8 bytes into a line", 8, kCount, 24, 8, 16, true},
        {"a short list", 0, 1000, 24, 8, 16, false},
        {"another layout", 0, kCount, 24, 4, 16, false},
        {"not on 8 bytes", 4, kCount, 24, 8, 16, false},
    };
    for (auto const& c : recordCases) {
        // Cleared for each case, so anything written beyond the last record stands out as a
        // non-zero byte.
        std::memset(records, 0, sizeof records);
        unsigned char* data = records + c.recordsAt;
        size_t const done = pointdetail::StreamSlotRecords(data, c.count, c.stride, c.offset, c.bytes, model,
                                                           packed.data() + 3);
        // The fast path takes the whole list or nothing. A result of 0 tells the caller to do the
        // copy itself, and the comparison loop below then doesn't run.
        ASSERT_EQ(done, c.streamed ? c.count : 0u) << c.what;
        for (size_t i = 0; i < done; ++i) {
            unsigned char expected[24];
            std::memcpy(expected, model, 8);
            std::memcpy(expected + 8, packed.data() + 3 + i * 16, 16);
            ASSERT_EQ(std::memcmp(data + i * 24, expected, 24), 0) << c.what << ", record " << i;
        }
        // One record too many would put the model's first byte, 0xC0, here.
        EXPECT_EQ(data[c.count * 24], 0) << c.what << ": nothing past the last record";
    }

    // And back: the packed bytes of each record, at every start the archive
    // can give them.
    const struct {
        const char* what;
        size_t packedAt;
        size_t count;
        bool streamed;
    } packedCases[] = {
        {"on a line", 0, kCount, true},    {"8 bytes in", 8, kCount, true},
        {"4 bytes in", 4, kCount, true},   {"12 bytes in", 12, kCount, true},
        {"1 byte in", 1, kCount, true},    {"15 bytes in", 15, kCount, true},
        {"a short list", 0, 1000, false},
    };
    // Fills the 8 leading bytes of each record as well, so they would be noticed if they slipped
    // into the packed output.
    for (size_t i = 0; i < kCount * 24; ++i) records[i] = static_cast<unsigned char>(i * 17 + 5);
    alignas(16) static unsigned char out[kCount * 16 + 32];
    for (auto const& c : packedCases) {
        std::memset(out, 0, sizeof out);
        // The source pointer already stands on the first payload, 8 bytes into the record, and
        // moves on by the full 24 each time.
        size_t const done = pointdetail::StreamPackedBytes(out + c.packedAt, records + 8, c.count, 24, 16);
        ASSERT_EQ(done, c.streamed ? c.count : 0u) << c.what;
        for (size_t i = 0; i < done; ++i)
            ASSERT_EQ(std::memcmp(out + c.packedAt + i * 16, records + 8 + i * 24, 16), 0)
                << c.what << ", record " << i;
        EXPECT_EQ(out[c.packedAt + c.count * 16], 0) << c.what << ": nothing past the last record";
    }
}

// The expected values are the bits of the components' sum taken as a float: 1 - 1 + 0 gives 0, and
// (1, 0, 0) gives 1.0f, which is 3F800000. Such collisions are allowed, so telling the keys apart
// is left to IsEqual.
TEST(PointHashTest, OppositeVectorsShareHashZeroButDiffer) {
    C3DTVector<float> const zero(0, 0, 0);
    C3DTVector<float> const mixed(1, -1, 0);
    EXPECT_EQ(CHashMethods<C3DTVector<float> >::HashValue(zero), 0u);
    EXPECT_EQ(CHashMethods<C3DTVector<float> >::HashValue(mixed), 0u);
    EXPECT_FALSE(CHashMethods<C3DTVector<float> >::IsEqual(zero, mixed));
    EXPECT_EQ(CHashMethods<C3DTVector<float> >::HashValue(C3DTVector<float>(1, 0, 0)), 0x3F800000u);
}

// Puts hash and equality to work together in a map, with 200 distinct keys so that lookups have to
// pick among many entries.
TEST(PointHashTest, GridCellsWorkAsMapKeys) {
    CHashMap<C3DTPoint<int>, C3DTPoint<int> const&, int> cells;
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(cells.Insert(C3DTPoint<int>(i % 7, i / 7, -i), i));
    int value = -1;
    // 143 = 20 * 7 + 3, so entry 143 was stored under (3, 20, -143).
    EXPECT_TRUE(cells.Find(C3DTPoint<int>(3, 20, -143), value));
    EXPECT_EQ(value, 143);
    // Differs from a stored key in the sign of z alone and must therefore not be found.
    EXPECT_FALSE(cells.Find(C3DTPoint<int>(3, 20, 143), value));
}

}  // namespace
}  // namespace kelvane
