/*
 * Exercises time ranges and the keyframes that interpolate over them, from creation by 64-bit key
 * ID to axis swaps, copies, comparison, archive records and refused memory. Keys come from
 * C3DKeyframe::CreateKey or a typed constructor; Evaluate then fills the key it is called on from
 * two end keys, a time and a range. Vector, scale and rotation keys offer both their value and a
 * matrix, so the checks often read both to see that they stay in step. Serialize stores and loads
 * alike, and a key can only load a record that names its own ID.
 */
#include "3DModule/3DKeyframe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <tuple>

#include "3DModule/3DKeyCurve.h"
#include "3DModule/MathTestHelpers.h"
#include "ArchiveTestTools.h"
#include "CountedMemoryRefusal.h"

namespace kelvane {
namespace {

using testing_archive::ArchiveCauseOf;
using testing_archive::Bytes;
using testing_archive::LoadBytes;
using testing_archive::StoreBytes;
using testing_math::MatricesNear;

constexpr double kPi = 3.141592653589793;
using KeyPtr = std::unique_ptr<C3DKeyframe>;

// EXPECT does not stop the test, so a key ID whose class is not KEY is reported and then handed
// back as a null pointer. Callers dereference the result at once, so KEY has to fit the ID.
template <class KEY>
std::unique_ptr<KEY> MakeKey(uint64_t keyID) {
    std::unique_ptr<KEY> key(dynamic_cast<KEY*>(C3DKeyframe::CreateKey(keyID, 0)));
    EXPECT_NE(key, nullptr);
    return key;
}

C3DTVector<float> Vec(float x, float y, float z, uint32_t flags = 0) { return C3DTVector<float>(x, y, z, flags); }

// A tolerance of 0.0 asks for exact values. The flag word of the vector is not compared, so a test
// that cares about it has to look elsewhere.
void ExpectVector(C3DTVector<float> const& v, float x, float y, float z, double tolerance = 1e-6) {
    EXPECT_NEAR(v.x, x, tolerance);
    EXPECT_NEAR(v.y, y, tolerance);
    EXPECT_NEAR(v.z, z, tolerance);
}

// ---- time range --------------------------------------------------------------------

TEST(TimeRangeTest, LengthClampUnionAndIntersection) {
    EXPECT_EQ(CTimeRange().start, 0);
    EXPECT_EQ(CTimeRange().end, 0);
    // A single moment has length 1, while 0 to 10 has length 10 and not 11. The length is
    // therefore no inclusive count, and interpolation over a single moment has no zero to divide
    // by.
    EXPECT_EQ(CTimeRange(5, 5).GetLength(), 1);
    EXPECT_EQ(CTimeRange(0, 10).GetLength(), 10);
    CTimeRange const range(0, 10);
    EXPECT_EQ(range.AdjustTime(-3), 0);
    EXPECT_EQ(range.AdjustTime(12), 10);
    EXPECT_EQ(range.AdjustTime(4), 4);
    EXPECT_TRUE(range.IsInInterval(0));
    // The end belongs to the interval just as the start does, so a key may be evaluated exactly at
    // either end.
    EXPECT_TRUE(range.IsInInterval(10));
    EXPECT_FALSE(range.IsInInterval(11));

    CTimeRange joined(2, 4);
    // The union takes the smaller start and the larger end: -1 out of 2 and -1, 4 out of 4 and 3.
    joined |= CTimeRange(-1, 3);
    EXPECT_EQ(joined, CTimeRange(-1, 4));
    CTimeRange met(2, 8);
    // The intersection takes the larger start and the smaller end: 5 out of 2 and 5, 8 out of 8
    // and 20.
    met &= CTimeRange(5, 20);
    EXPECT_EQ(met, CTimeRange(5, 8));
    // An empty intersection is left as it comes out.
    CTimeRange apart(0, 1);
    // The larger start is 5 and the smaller end is 1, so the end now lies before the start. Code
    // that takes an intersection has to check for this itself.
    apart &= CTimeRange(5, 6);
    EXPECT_EQ(apart, CTimeRange(5, 1));
}

// ---- creation ----------------------------------------------------------------------

TEST(KeyframeTest, CreateKeyGivesEachClassItsCreationValue) {
    struct Row {
        uint64_t keyID;
        std::function<void(C3DKeyframe const&)> check;
    };
    C4x4TMatrix<float> const identity;
    Row const rows[] = {
        {kKeyMatrix, [&](C3DKeyframe const& k) {
             EXPECT_TRUE(MatricesNear(dynamic_cast<C3DMatrixKey const&>(k).ToMatrix(), identity, 0.0));
         }},
        {kKeyPivot, [&](C3DKeyframe const& k) {
             auto const& key = dynamic_cast<C3DVectorKey const&>(k);
             ExpectVector(key.GetVector(), 0, 0, 0, 0.0);
             EXPECT_TRUE(MatricesNear(key.ToMatrix(), identity, 0.0));
         }},
        {kKeyScale, [&](C3DKeyframe const& k) {
             auto const& key = dynamic_cast<C3DScaleKey const&>(k);
             // A scale key starts at ones where the other vector keys start at zeros; zeros here
             // would flatten everything instead of giving the identity.
             ExpectVector(key.GetVector(), 1, 1, 1, 0.0);
             EXPECT_TRUE(MatricesNear(key.ToMatrix(), identity, 0.0));
         }},
        {kKeyTranslate, [&](C3DKeyframe const& k) {
             ExpectVector(dynamic_cast<C3DTranslateKey const&>(k).GetVector(), 0, 0, 0, 0.0);
         }},
        {kKeyRotate, [&](C3DKeyframe const& k) {
             auto const& key = dynamic_cast<C3DRotateKey const&>(k);
             // The angle starts at -1 so that the 0.0 checked below can only come from GetRotation
             // writing to it.
             double angle = -1;
             ExpectVector(key.GetRotation(angle), 1, 0, 0, 0.0);
             EXPECT_EQ(angle, 0.0);
             EXPECT_TRUE(MatricesNear(key.ToMatrix(), identity, 0.0));
         }},
        {kKeyDiffuseFactor, [](C3DKeyframe const& k) { EXPECT_EQ(dynamic_cast<C3DFloatKey const&>(k).value, 0.0f); }},
        {xKeyID(kKeyClassDouble, 0), [](C3DKeyframe const& k) {
             EXPECT_EQ(dynamic_cast<C3DDoubleKey const&>(k).value, 0.0);
         }},
        {xKeyID(kKeyClassInt, 7), [](C3DKeyframe const& k) { EXPECT_EQ(dynamic_cast<C3DIntKey const&>(k).value, 0); }},
        {xKeyID(kKeyClassUInt, 0), [](C3DKeyframe const& k) { EXPECT_EQ(dynamic_cast<C3DUIntKey const&>(k).value, 0u); }},
        {kKeyDiffuseColor, [](C3DKeyframe const& k) {
             // The fourth component starts at 255 although the other three start at 0.
             EXPECT_EQ(dynamic_cast<C3DColorKey const&>(k).value, CRGBColor(0, 0, 0, 255));
         }},
    };
    for (Row const& row : rows) {
        KeyPtr key(C3DKeyframe::CreateKey(row.keyID, 0));
        ASSERT_NE(key, nullptr) << std::hex << row.keyID;
        EXPECT_EQ(key->GetClassID(), row.keyID);
        // The type is the upper half of the key ID and the content the lower half, so many
        // contents can share one key class.
        EXPECT_EQ(key->GetTypeID(), uint32_t(row.keyID >> 32));
        EXPECT_EQ(key->GetContentID(), uint32_t(row.keyID));
        EXPECT_EQ(key->GetKeyCurve(), nullptr);
        EXPECT_FALSE(key->GetCustomData().HasData());
        row.check(*key);
    }
    // An ID whose type half names no key class gives null, and so does the ID 0 below, even with a
    // valid curve class.
    EXPECT_EQ(C3DKeyframe::CreateKey(xKeyID(xFourCC("XXXX"), 0), 0), nullptr);
    EXPECT_EQ(C3DKeyframe::CreateKey(0, kKeyCurveTCB), nullptr);
}

TEST(KeyframeTest, CreateKeyAttachesACurveOnlyForTheTCBClass) {
    KeyPtr withCurve(C3DKeyframe::CreateKey(kKeyMatrix, kKeyCurveTCB));
    ASSERT_NE(withCurve->GetKeyCurve(), nullptr);
    EXPECT_EQ(withCurve->GetKeyCurve()->GetClassID(), uint32_t(kKeyCurveTCB));
    // An unknown curve class does not fail the creation: the key is made all the same, only
    // without a curve.
    KeyPtr withoutCurve(C3DKeyframe::CreateKey(kKeyMatrix, xFourCC("BEZI")));
    EXPECT_EQ(withoutCurve->GetKeyCurve(), nullptr);
}

TEST(KeyframeTest, CurveSettersOwnCopyAndReplace) {
    auto key = MakeKey<C3DFloatKey>(kKeyTransparency);
    C3DTCBCurve outside;
    outside.bias = 0.75f;
    // The reference form stores a copy, so the curve outside stays with the caller. The pointer
    // form further down hands the curve itself to the key, which is why nothing here deletes it.
    C3DKeyCurve* copy = key->SetKeyCurve(static_cast<C3DKeyCurve const&>(outside));
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, &outside);
    EXPECT_EQ(dynamic_cast<C3DTCBCurve*>(copy)->bias, 0.75f);
    // A plain curve cannot be copied: the key ends without one.
    EXPECT_EQ(key->SetKeyCurve(C3DKeyCurve()), nullptr);
    EXPECT_EQ(key->GetKeyCurve(), nullptr);

    C3DKeyCurve* owned = new C3DTCBCurve;
    key->SetKeyCurve(owned);
    EXPECT_EQ(key->GetKeyCurve(), owned);
    // The key has to recognise its own pointer: freeing the held curve before storing the new one
    // would leave it with a dead curve.
    key->SetKeyCurve(owned);  // the same curve again stays
    EXPECT_EQ(key->GetKeyCurve(), owned);
    // Asking for an unknown class also drops the curve held before, so the old curve does not
    // outlive a call that returns null.
    EXPECT_EQ(key->CreateCurve(xFourCC("BEZI")), nullptr);
    EXPECT_EQ(key->GetKeyCurve(), nullptr);
    EXPECT_NE(key->CreateCurve(kKeyCurveTCB), nullptr);
}

// ---- interpolation ------------------------------------------------------------------

TEST(KeyframeTest, ValueKeysInterpolateWithoutClamping) {
    struct Row {
        const char* what;
        uint64_t keyID;
        std::function<void(C3DKeyframe&, C3DKeyframe&)> setEnds;
        int time;
        std::function<void(C3DKeyframe const&)> check;
    };
    // The ends are 0 at time 0 and 10 at time 10, so the expected float equals the time: 20 gives
    // 20 and -10 gives -10. Value keys thus run on past the range.
    auto setFloat = [](C3DKeyframe& a, C3DKeyframe& b) {
        dynamic_cast<C3DFloatKey&>(a).value = 0.0f;
        dynamic_cast<C3DFloatKey&>(b).value = 10.0f;
    };
    auto floatIs = [](float expected) {
        return [expected](C3DKeyframe const& k) { EXPECT_FLOAT_EQ(dynamic_cast<C3DFloatKey const&>(k).value, expected); };
    };
    Row const rows[] = {
        {"float half-way", kKeyDiffuseFactor, setFloat, 5, floatIs(5.0f)},
        {"float past the end", kKeyDiffuseFactor, setFloat, 20, floatIs(20.0f)},
        {"float before the start", kKeyDiffuseFactor, setFloat, -10, floatIs(-10.0f)},
        {"double", xKeyID(kKeyClassDouble, 0),
         [](C3DKeyframe& a, C3DKeyframe& b) {
             dynamic_cast<C3DDoubleKey&>(a).value = 1.0;
             dynamic_cast<C3DDoubleKey&>(b).value = 3.0;
         },
         5, [](C3DKeyframe const& k) { EXPECT_DOUBLE_EQ(dynamic_cast<C3DDoubleKey const&>(k).value, 2.0); }},
        {"int truncates", xKeyID(kKeyClassInt, 0),
         [](C3DKeyframe& a, C3DKeyframe& b) {
             // Half-way from 0 to 3 is 1.5, which becomes 1.
             dynamic_cast<C3DIntKey&>(a).value = 0;
             dynamic_cast<C3DIntKey&>(b).value = 3;
         },
         5, [](C3DKeyframe const& k) { EXPECT_EQ(dynamic_cast<C3DIntKey const&>(k).value, 1); }},
        {"int truncates toward zero", xKeyID(kKeyClassInt, 0),
         [](C3DKeyframe& a, C3DKeyframe& b) {
             // Half-way from 0 to -3 is -1.5, which becomes -1; rounding down would give -2.
             dynamic_cast<C3DIntKey&>(a).value = 0;
             dynamic_cast<C3DIntKey&>(b).value = -3;
         },
         5, [](C3DKeyframe const& k) { EXPECT_EQ(dynamic_cast<C3DIntKey const&>(k).value, -1); }},
        {"int far outside is held to the range", xKeyID(kKeyClassInt, 0),
         [](C3DKeyframe& a, C3DKeyframe& b) {
             // Time 100 is ten times the length of the range, so the raw result is 20000000000,
             // far above the largest int. Converting it without a limit would be undefined
             // behaviour, so it has to be held first.
             dynamic_cast<C3DIntKey&>(a).value = 0;
             dynamic_cast<C3DIntKey&>(b).value = 2000000000;
         },
         100, [](C3DKeyframe const& k) {
             EXPECT_EQ(dynamic_cast<C3DIntKey const&>(k).value, std::numeric_limits<int>::max());
         }},
        {"unsigned below zero is held at 0", xKeyID(kKeyClassUInt, 0),
         [](C3DKeyframe& a, C3DKeyframe& b) {
             // At time -20 the factor is -2, and 10 - 2 * 10 is -10. An unsigned conversion
             // without a limit would not give the 0 expected here.
             dynamic_cast<C3DUIntKey&>(a).value = 10;
             dynamic_cast<C3DUIntKey&>(b).value = 20;
         },
         -20, [](C3DKeyframe const& k) { EXPECT_EQ(dynamic_cast<C3DUIntKey const&>(k).value, 0u); }},
        {"colour", kKeyDiffuseColor,
         [](C3DKeyframe& a, C3DKeyframe& b) {
             dynamic_cast<C3DColorKey&>(a).value = CRGBColor(0, 0, 0, 255);
             // The first three components are halved, as 200 gives 100. The fourth is not
             // interpolated: the ends hold 255 and 0, and the result holds 255, not 127.
             dynamic_cast<C3DColorKey&>(b).value = CRGBColor(200, 100, 50, 0);
         },
         5, [](C3DKeyframe const& k) {
             EXPECT_EQ(dynamic_cast<C3DColorKey const&>(k).value, CRGBColor(100, 50, 25, 255));
         }},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        KeyPtr a(C3DKeyframe::CreateKey(row.keyID, 0)), b(C3DKeyframe::CreateKey(row.keyID, 0));
        KeyPtr result(C3DKeyframe::CreateKey(row.keyID, 0));
        row.setEnds(*a, *b);
        EXPECT_TRUE(result->Evaluate(*a, *b, row.time, CTimeRange(0, 10)));
        row.check(*result);
    }
}

TEST(KeyframeTest, VectorKeysInterpolateOnlyInsideTheRangeAndBetweenTheirOwnID) {
    auto a = MakeKey<C3DVectorKey>(kKeyPivot);
    auto b = MakeKey<C3DVectorKey>(kKeyPivot);
    auto result = MakeKey<C3DVectorKey>(kKeyPivot);
    a->SetVector(Vec(0, 0, 0));
    b->SetVector(Vec(10, 20, -30));
    // The result starts from values that no evaluation here produces, so the check after the three
    // refusals shows that a refused Evaluate leaves the vector alone.
    result->SetVector(Vec(7, 7, 7, 3));
    EXPECT_FALSE(result->Evaluate(*a, *b, 11, CTimeRange(0, 10)));
    EXPECT_FALSE(result->Evaluate(*a, *b, -1, CTimeRange(0, 10)));
    // The tiling key is a C3DVectorKey too. Its refusal shows that the whole key ID has to match,
    // not just the C++ class.
    auto tiling = MakeKey<C3DVectorKey>(kKeyMapTiling);
    EXPECT_FALSE(result->Evaluate(*a, *tiling, 5, CTimeRange(0, 10)));
    ExpectVector(result->GetVector(), 7, 7, 7, 0.0);

    ASSERT_TRUE(result->Evaluate(*a, *b, 5, CTimeRange(0, 10)));
    ExpectVector(result->GetVector(), 5, 10, -15);
    // A translation sits in elements 3, 7 and 11 of the matrix, while a scale, checked further
    // down, sits in 0, 5 and 10.
    C4x4TMatrix<float> const& m = result->ToMatrix();
    EXPECT_FLOAT_EQ(m[3], 5.0f);
    EXPECT_FLOAT_EQ(m[7], 10.0f);
    EXPECT_FLOAT_EQ(m[11], -15.0f);

    auto sa = MakeKey<C3DScaleKey>(kKeyScale);
    auto sb = MakeKey<C3DScaleKey>(kKeyScale);
    auto scale = MakeKey<C3DScaleKey>(kKeyScale);
    // The start key keeps its initial ones, so half-way to (3, 5, 7) is (2, 3, 4).
    sb->SetVector(Vec(3, 5, 7));
    ASSERT_TRUE(scale->Evaluate(*sa, *sb, 1, CTimeRange(0, 2)));
    EXPECT_FLOAT_EQ(scale->ToMatrix()[0], 2.0f);
    EXPECT_FLOAT_EQ(scale->ToMatrix()[5], 3.0f);
    EXPECT_FLOAT_EQ(scale->ToMatrix()[10], 4.0f);
    EXPECT_FLOAT_EQ(scale->ToMatrix()[3], 0.0f);
}

TEST(KeyframeTest, RotationKeysSlerpAboutTheirAxis) {
    C3DRotateKey a(0.0f, Vec(0, 0, 1));
    C3DRotateKey b(float(kPi / 2), Vec(0, 0, 1));
    C3DRotateKey result(kKeyRotate);
    // Half of the quarter turn is pi / 4, and since both ends share the z axis the result has to
    // keep it.
    ASSERT_TRUE(result.Evaluate(a, b, 5, CTimeRange(0, 10)));
    double angle = 0;
    ExpectVector(result.GetRotation(angle), 0, 0, 1);
    EXPECT_NEAR(angle, kPi / 4, 1e-6);
    C4x4TMatrix<float> expected;
    expected.InitRotation(kPi / 4, 0, 0, 1);
    EXPECT_TRUE(MatricesNear(result.ToMatrix(), expected, 1e-6));
    // Rotation keys refuse a time outside the range, as vector keys do, where value keys
    // extrapolate.
    EXPECT_FALSE(result.Evaluate(a, b, 11, CTimeRange(0, 10)));
}

// A key about a null axis turns nothing, whatever its angle (its matrix is
// the identity): between it and a quarter turn the key turns as from the
// identity, an eighth of a turn half-way, from either side.
TEST(KeyframeTest, RotationKeyAboutANullAxisTurnsNothing) {
    C3DRotateKey still(float(kPi / 2), Vec(0, 0, 0));
    C4x4TMatrix<float> identity;
    identity.SetIdentity();
    ASSERT_TRUE(MatricesNear(still.ToMatrix(), identity, 1e-7));
    C3DRotateKey quarter(float(kPi / 2), Vec(0, 0, 1));
    C4x4TMatrix<float> expected;
    // The angle pi / 8 is a quarter of the quarter turn. From the still key it is reached at time
    // 1 of 4; on the way back to the still key it is what remains at time 3 of 4.
    expected.InitRotation(kPi / 8, 0, 0, 1);
    for (auto const& [from, to, time] : {std::tuple<C3DRotateKey*, C3DRotateKey*, int>{&still, &quarter, 1},
                                         {&quarter, &still, 3}}) {
        C3DRotateKey result(kKeyRotate);
        ASSERT_TRUE(result.Evaluate(*from, *to, time, CTimeRange(0, 4)));
        EXPECT_TRUE(MatricesNear(result.ToMatrix(), expected, 1e-6)) << time;
    }
}

TEST(KeyframeTest, RotationKeyMatrixFollowsTheRotationTable) {
    struct Row {
        double angle;
        float x, y, z;
    };
    Row const rows[] = {{0.7, 1, 2, 3}, {-2.5, 0, 1, 0}, {3.0, -1, 0.5, 0.25}};
    for (Row const& row : rows) {
        C3DRotateKey key(kKeyRotate);
        key.SetRotation(row.angle, Vec(row.x, row.y, row.z));
        // The key accepts an axis of any length but the table below needs a unit axis, so the
        // expected values are worked out from a normalised one.
        double const n = std::sqrt(double(row.x) * row.x + double(row.y) * row.y + double(row.z) * row.z);
        double const x = row.x / n, y = row.y / n, z = row.z / n;
        double const c = std::cos(row.angle), s = std::sin(row.angle), t = 1 - c;
        // The signs fix the sense of the turn. For a quarter turn about z, c is 0 and s is 1, so
        // element 1 is 1 and element 4 is -1; exchanging them would turn the other way.
        double const expected[16] = {c + x * x * t,     x * y * t + z * s, x * z * t - y * s, 0,
                                     x * y * t - z * s, c + y * y * t,     y * z * t + x * s, 0,
                                     x * z * t + y * s, y * z * t - x * s, c + z * z * t,     0,
                                     0,                 0,                 0,                 1};
        for (int i = 0; i < 16; ++i)
            EXPECT_NEAR(key.ToMatrix()[i], expected[i], 1e-6) << "element " << i << " angle " << row.angle;
        // The quaternion of the same rotation gives the same matrix.
        C3DRotateKey fromQuaternion(kKeyRotate);
        // Matrices are compared rather than quaternions, because a quaternion and its negative
        // stand for the same rotation.
        fromQuaternion.SetQuaternion(key.GetQuaternion());
        EXPECT_TRUE(MatricesNear(fromQuaternion.ToMatrix(), key.ToMatrix(), 1e-6));
    }
}

TEST(KeyframeTest, DegenerateRotationsGiveTheIdentity) {
    C4x4TMatrix<float> const identity;
    // The tolerance is zero, so the sine of this angle, about 1e-16, must not reach elements 1 and
    // 4: so small an angle counts as no turn at all.
    C3DRotateKey tinyAngle(1e-16f, Vec(0, 0, 1));
    EXPECT_TRUE(MatricesNear(tinyAngle.ToMatrix(), identity, 0.0));
    // An axis of length zero cannot be normalised, so it needs its own way out to the identity
    // instead of a division by zero.
    C3DRotateKey noAxis(1.0f, Vec(0, 0, 0));
    EXPECT_TRUE(MatricesNear(noAxis.ToMatrix(), identity, 0.0));
}

TEST(KeyframeTest, MatrixKeysInterpolateTranslationRotationAndScaleApart) {
    // The braces matter: with parentheses this line would declare a function instead of a key.
    C3DMatrixKey identity{C4x4TMatrix<float>()};
    C4x4TMatrix<float> moved;
    moved.InitRotation(kPi / 2, 0, 0, 1);
    moved.SetTranslation(10, -20, 30);
    C3DMatrixKey end(moved);
    C3DMatrixKey result(kKeyMatrix);
    ASSERT_TRUE(result.Evaluate(identity, end, 5, CTimeRange(0, 10)));
    C4x4TMatrix<float> expected;
    // Each part is halved by itself: pi / 2 to pi / 4 and (10, -20, 30) to (5, -10, 15). Averaging
    // the elements of the two matrices would instead shrink the x and y axes to about 0.71 of
    // their length.
    expected.InitRotation(kPi / 4, 0, 0, 1);
    expected.SetTranslation(5, -10, 15);
    EXPECT_TRUE(MatricesNear(result.ToMatrix(), expected, 1e-5));

    C4x4TMatrix<float> small, large;
    small.PostScale(2, 2, 2);
    large.PostScale(4, 6, 8);
    C3DMatrixKey a(small), b(large);
    ASSERT_TRUE(result.Evaluate(a, b, 1, CTimeRange(0, 2)));
    C4x4TMatrix<float> mean;
    // The scales are averaged per axis: 2 and 4 give 3, 2 and 6 give 4, 2 and 8 give 5.
    mean.PostScale(3, 4, 5);
    EXPECT_TRUE(MatricesNear(result.ToMatrix(), mean, 1e-5));

    // This is a matrix key as well, but under another ID, so it may not serve as an end.
    C3DMatrixKey swapKey(kKeyMapSwap);
    EXPECT_FALSE(result.Evaluate(a, swapKey, 1, CTimeRange(0, 2)));
    EXPECT_FALSE(result.Evaluate(a, b, 3, CTimeRange(0, 2)));
}

// Mirrored matrices (a negative determinant) keep their mirror between two
// mirrored keys: a constant track stays what it is, and a turning one turns
// with the mirror kept.
TEST(KeyframeTest, MatrixKeysKeepTheMirrorOfMirroredKeys) {
    auto const mirrored = [](double angle, float sx, float sy, float sz, float x) {
        C4x4TMatrix<float> matrix;
        matrix.InitRotation(angle, 0, 0, 1);
        // Negating one scale makes the determinant negative. A rotation with three positive scales
        // cannot express that, so an interpolation that takes the matrix apart has to carry the
        // mirror separately.
        matrix.PostScale(-sx, sy, sz);
        matrix.SetTranslation(x, 2, 3);
        return matrix;
    };
    struct Row {
        char const* what;
        // The last matrix is the one expected at time 5. In the turning row it holds the means of
        // the ends: angle 0.4 from 0.2 and 0.6, scale 2 from 1 and 3, x 5 from 0 and 10.
        C4x4TMatrix<float> a, b, middle;
    } const rows[] = {
        {"constant", mirrored(0.7, 2, 3, 4, 1), mirrored(0.7, 2, 3, 4, 1), mirrored(0.7, 2, 3, 4, 1)},
        {"turning, growing and moving", mirrored(0.2, 1, 1, 1, 0), mirrored(0.6, 3, 3, 3, 10),
         mirrored(0.4, 2, 2, 2, 5)},
        {"mirror alone", mirrored(0, 1, 1, 1, 0), mirrored(0, 1, 1, 1, 0), mirrored(0, 1, 1, 1, 0)},
    };
    for (Row const& row : rows) {
        C3DMatrixKey a(row.a), b(row.b), result(kKeyMatrix);
        // Times 0 and 10 have to give back the end matrices, so taking them apart and rebuilding
        // them may lose no more than the tolerance.
        for (int time : {0, 5, 10}) {
            ASSERT_TRUE(result.Evaluate(a, b, time, CTimeRange(0, 10)));
            C4x4TMatrix<float> const& expected = time == 0 ? row.a : time == 5 ? row.middle : row.b;
            EXPECT_TRUE(MatricesNear(result.ToMatrix(), expected, 1e-5)) << row.what << " at " << time;
        }
    }
}

TEST(KeyframeTest, BaseKeyOnlyChecksRangeAndIDs) {
    C3DKeyframe a(kKeyMatrix), b(kKeyMatrix), result(kKeyMatrix), other(kKeyRotate);
    // The range is a single moment, start and end both 3, and is still valid for that one time.
    EXPECT_TRUE(result.Evaluate(a, b, 3, CTimeRange(3, 3)));
    EXPECT_FALSE(result.Evaluate(a, b, 4, CTimeRange(3, 3)));
    EXPECT_FALSE(result.Evaluate(a, other, 3, CTimeRange(3, 3)));
}

// ---- axis swaps ---------------------------------------------------------------------

TEST(KeyframeTest, VectorSwapExchangesThenMirrors) {
    struct Row {
        // The low half of the mask exchanges: 0x1 x with y, 0x2 x with z, 0x4 y with z. The high
        // half mirrors: 0x10 x, 0x20 y, 0x40 z. Two bits in one half select nothing there, so 0x3
        // changes nothing and 0x64 exchanges y with z without a mirror. The exchange comes first:
        // 0x11 makes (1, 2, 3) into (2, 1, 3) and then (-2, 1, 3), where the other order would
        // give (2, -1, 3).
        uint32_t mask;
        float x, y, z;
    };
    // From (1, 2, 3).
    Row const rows[] = {
        {0x1, 2, 1, 3},   {0x2, 3, 2, 1},    {0x4, 1, 3, 2},   {0x10, -1, 2, 3}, {0x20, 1, -2, 3},
        {0x40, 1, 2, -3}, {0x11, -2, 1, 3},  {0x64, 1, 3, 2},  {0x3, 1, 2, 3},   {0x0, 1, 2, 3},
    };
    for (Row const& row : rows) {
        auto key = MakeKey<C3DTranslateKey>(kKeyTranslate);
        key->SetVector(Vec(1, 2, 3));
        key->SwapCoordinates(row.mask);
        SCOPED_TRACE(row.mask);
        ExpectVector(key->GetVector(), row.x, row.y, row.z, 0.0);
        // The matrix follows the vector.
        EXPECT_EQ(key->ToMatrix()[3], row.x);
        EXPECT_EQ(key->ToMatrix()[7], row.y);
        EXPECT_EQ(key->ToMatrix()[11], row.z);
    }
}

TEST(KeyframeTest, RotationAxisSwapsAsAPseudoVector) {
    struct Row {
        // A reflection reverses the sense of a turn. With the angle kept, the axis is therefore
        // swapped like a vector and negated once for each exchange or mirror. Mask 0x10 gives (-1,
        // 2, 3) and, negated, (1, -2, -3). Under 0x11 the two negations cancel, which leaves (-2,
        // 1, 3), the same as for a plain vector. Mask 0x7 selects no exchange and changes nothing.
        uint32_t mask;
        float x, y, z;
        uint32_t flags;
    };
    // From the axis (1, 2, 3) with flag word 9.
    Row const rows[] = {
        {0x1, -2, -1, -3, 0}, {0x2, -3, -2, -1, 0}, {0x4, -1, -3, -2, 0}, {0x10, 1, -2, -3, 9},
        {0x20, -1, 2, -3, 9}, {0x40, -1, -2, 3, 9}, {0x11, -2, 1, 3, 0},  {0x7, 1, 2, 3, 9},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.mask);
        C3DRotateKey key(kKeyRotate);
        key.SetRotation(0.5, Vec(1, 2, 3, 9));
        key.SwapCoordinates(row.mask);
        double angle = 0;
        ExpectVector(key.GetRotation(angle), row.x, row.y, row.z, 0.0);
        EXPECT_EQ(angle, 0.5);
        C4x4TMatrix<float> expected;
        expected.InitRotation(0.5, row.x, row.y, row.z);
        EXPECT_TRUE(MatricesNear(key.ToMatrix(), expected, 0.0));
        // The flag word survives only without an exchange: it shows in the record.
        Bytes const bytes = StoreBytes([&](CXArchive& archive) { key.Serialize(archive); });
        uint32_t flags = 0;
        // The flag word starts 16 bytes before the end of the record, so this offset has to follow
        // a change to the record's tail. Copying the bytes avoids reading a misaligned integer
        // through a pointer.
        std::memcpy(&flags, bytes.data() + bytes.size() - 16, 4);
        EXPECT_EQ(flags, row.flags);
    }
}

TEST(KeyframeTest, MatrixKeySwapUsesSwapOrAdjust) {
    C4x4TMatrix<float> m;
    m.InitRotation(0.3, 1, 2, 3);
    m.SetTranslation(4, 5, 6);
    for (bool adjust : {false, true}) {
        C3DMatrixKey key(m);
        // Mask 0x12 uses both halves, an exchange of x with z and a mirror of x. The expected
        // matrix comes from the free functions themselves, so this checks which one the key calls
        // and with what mask, not what they compute.
        key.SwapCoordinates(0x12, adjust);
        C4x4TMatrix<float> const expected = adjust ? AdjustMatrix(0x12, m) : SwapMatrix(0x12, m);
        EXPECT_TRUE(MatricesNear(key.ToMatrix(), expected, 0.0)) << adjust;
    }
}

// ---- copies and comparison ----------------------------------------------------------

TEST(KeyframeTest, CopyTakesValueAndCurveButNotTheBag) {
    auto key = MakeKey<C3DColorKey>(kKeyAmbientColor);
    key->value = CRGBColor(1, 2, 3, 4);
    key->GetCustomData().SetUInt(xFourCC("SRCE"), 5);
    C3DTCBCurve curve;
    curve.tension = 0.5f;
    key->SetKeyCurve(static_cast<C3DKeyCurve const&>(curve));
    KeyPtr copy(key->Copy());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->GetClassID(), kKeyAmbientColor);
    EXPECT_EQ(dynamic_cast<C3DColorKey&>(*copy).value, CRGBColor(1, 2, 3, 4));
    EXPECT_FALSE(copy->GetCustomData().HasData());
    ASSERT_NE(copy->GetKeyCurve(), nullptr);
    // Each key owns its curve, so the copy needs a separate one; a shared pointer would be freed
    // twice.
    EXPECT_NE(copy->GetKeyCurve(), key->GetKeyCurve());
    EXPECT_EQ(dynamic_cast<C3DTCBCurve*>(copy->GetKeyCurve())->tension, 0.5f);
    // A key ID without a key class has no copy.
    C3DKeyframe stray(xKeyID(xFourCC("XXXX"), 0));
    EXPECT_EQ(stray.Copy(), nullptr);
}

TEST(KeyframeTest, AssignmentNeedsEqualKeyIDs) {
    C4x4TMatrix<float> m;
    m.SetTranslation(1, 2, 3);
    C3DMatrixKey matrixKey(m);
    auto floatKey = MakeKey<C3DFloatKey>(kKeyDiffuseFactor);
    floatKey->value = 2.0f;
    *floatKey = static_cast<C3DKeyframe const&>(matrixKey);
    // An assignment between different key IDs is dropped without an exception, and the old value
    // stays.
    EXPECT_EQ(floatKey->value, 2.0f);

    // Both keys are C3DFloatKey here and only the content half of the ID differs, which is enough
    // to block the assignment.
    auto otherFactor = MakeKey<C3DFloatKey>(kKeySpecularFactor);
    otherFactor->value = 9.0f;
    *floatKey = *otherFactor;
    EXPECT_EQ(floatKey->value, 2.0f);

    auto sameFactor = MakeKey<C3DFloatKey>(kKeyDiffuseFactor);
    sameFactor->value = 4.0f;
    sameFactor->GetCustomData().SetUInt(xFourCC("SRCE"), 1);
    *floatKey = *sameFactor;
    EXPECT_EQ(floatKey->value, 4.0f);
    // The bag set on the source does not come along, just as with Copy.
    EXPECT_FALSE(floatKey->GetCustomData().HasData());

    auto scale = MakeKey<C3DScaleKey>(kKeyScale);
    auto scaleSource = MakeKey<C3DScaleKey>(kKeyScale);
    scaleSource->SetVector(Vec(2, 3, 4));
    *scale = *scaleSource;
    // The y scale is read from the matrix, as assigning the vector alone would leave the old
    // matrix in place.
    EXPECT_EQ(scale->ToMatrix()[5], 3.0f);

    C3DRotateKey rotation(kKeyRotate), rotationSource(1.0f, Vec(0, 1, 0));
    rotation = rotationSource;
    EXPECT_TRUE(MatricesNear(rotation.ToMatrix(), rotationSource.ToMatrix(), 0.0));
}

TEST(KeyframeTest, ComparisonTable) {
    auto floatKey = [](uint64_t id, float v) {
        auto key = MakeKey<C3DFloatKey>(id);
        key->value = v;
        return KeyPtr(key.release());
    };
    auto matrixKey = [](float element) {
        C4x4TMatrix<float> m;
        m[6] = element;
        return KeyPtr(new C3DMatrixKey(m));
    };
    // NaN is unequal to itself, so a key that holds one is not even equal to a key with the same
    // bits. Comparing raw bytes would break these rows.
    float const nan = std::numeric_limits<float>::quiet_NaN();
    struct Row {
        const char* what;
        KeyPtr a, b;
        bool equal;
    };
    Row rows[] = {
        {"same float", floatKey(kKeyBumpFactor, 1.5f), floatKey(kKeyBumpFactor, 1.5f), true},
        {"other float", floatKey(kKeyBumpFactor, 1.5f), floatKey(kKeyBumpFactor, 2.5f), false},
        {"other ID", floatKey(kKeyBumpFactor, 1.5f), floatKey(kKeyTransparency, 1.5f), false},
        {"NaN value", floatKey(kKeyBumpFactor, nan), floatKey(kKeyBumpFactor, nan), false},
        {"same matrix", matrixKey(2.0f), matrixKey(2.0f), true},
        {"other matrix", matrixKey(2.0f), matrixKey(3.0f), false},
        {"NaN element", matrixKey(nan), matrixKey(nan), false},
        {"float against matrix", floatKey(kKeyBumpFactor, 0.0f), matrixKey(0.0f), false},
    };
    for (Row const& row : rows) {
        EXPECT_EQ(*row.a == *row.b, row.equal) << row.what;
        // Both orders are tried so that equality stays symmetric, also between a float key and a
        // matrix key.
        EXPECT_EQ(*row.b == *row.a, row.equal) << row.what;
    }
    // Curves and bags take no part.
    KeyPtr withCurve = floatKey(kKeyBumpFactor, 1.0f);
    withCurve->CreateCurve(kKeyCurveTCB);
    withCurve->GetCustomData().SetUInt(1, 1);
    EXPECT_TRUE(*withCurve == *floatKey(kKeyBumpFactor, 1.0f));
}

// ---- records ------------------------------------------------------------------------

template <class KEY>
std::unique_ptr<KEY> RoundTrip(KEY& key) {
    Bytes const bytes = StoreBytes([&](CXArchive& archive) { key.Serialize(archive); });
    // The new key takes the ID of the source, since a record naming another ID is refused. It
    // starts from its creation values, so what matches afterwards was read from the record.
    std::unique_ptr<KEY> loaded = MakeKey<KEY>(key.GetClassID());
    LoadBytes(bytes, [&](CXArchive& archive) { loaded->Serialize(archive); });
    return loaded;
}

TEST(KeyframeTest, EveryKeyClassRoundTrips) {
    C4x4TMatrix<float> m;
    m.InitRotation(0.4, 1, 1, 0);
    m.SetTranslation(1, 2, 3);
    C3DMatrixKey matrixKey(m);
    // Records do carry the bag, unlike Copy and assignment, so its string has to come back.
    matrixKey.GetCustomData().SetString(xFourCC("NAME"), "from elsewhere");
    auto loadedMatrix = RoundTrip(matrixKey);
    EXPECT_TRUE(*loadedMatrix == matrixKey);
    CXTString<char> name;
    EXPECT_TRUE(loadedMatrix->GetCustomData().GetString(xFourCC("NAME"), name, CXTString<char>()));
    EXPECT_EQ(name, CXTString<char>("from elsewhere"));

    auto scale = MakeKey<C3DScaleKey>(kKeyScale);
    scale->SetVector(Vec(2, 3, 4, 6));
    auto loadedScale = RoundTrip(*scale);
    ExpectVector(loadedScale->GetVector(), 2, 3, 4, 0.0);
    EXPECT_TRUE(*loadedScale == *scale);  // the matrix is rebuilt

    auto translate = MakeKey<C3DTranslateKey>(kKeyTranslate);
    translate->SetVector(Vec(-1, 5, 8));
    EXPECT_TRUE(*RoundTrip(*translate) == *translate);

    C3DRotateKey rotation(2.0f, Vec(0, 3, 4));
    auto loadedRotation = RoundTrip(rotation);
    EXPECT_TRUE(*loadedRotation == rotation);

    auto doubleKey = MakeKey<C3DDoubleKey>(xKeyID(kKeyClassDouble, 1));
    // A third has no exact binary form and a float would round it differently, so passing through
    // a narrower type would show.
    doubleKey->value = 1.0 / 3.0;
    EXPECT_EQ(RoundTrip(*doubleKey)->value, 1.0 / 3.0);
    auto intKey = MakeKey<C3DIntKey>(xKeyID(kKeyClassInt, 1));
    intKey->value = -77;
    EXPECT_EQ(RoundTrip(*intKey)->value, -77);
    auto uintKey = MakeKey<C3DUIntKey>(xKeyID(kKeyClassUInt, 1));
    // The value lies above the largest signed int, so it has to keep all 32 bits.
    uintKey->value = 0xFFFFFFF0u;
    EXPECT_EQ(RoundTrip(*uintKey)->value, 0xFFFFFFF0u);
    auto colour = MakeKey<C3DColorKey>(kKeySpecularColor);
    colour->value = CRGBColor(9, 8, 7, 6);
    EXPECT_EQ(RoundTrip(*colour)->value, CRGBColor(9, 8, 7, 6));
}

TEST(KeyframeTest, KeyRecordWithTCBCurveGoldenBytes) {
    auto key = MakeKey<C3DFloatKey>(kKeyDiffuseFactor);
    key->value = 0.5f;
    C3DTCBCurve curve;
    // The five curve values and the key value all differ from one another, so two fields stored in
    // the wrong order would change the bytes.
    curve.tension = 0.25f;
    curve.continuity = -0.5f;
    curve.bias = 1.0f;
    curve.easeTo = 25.0f;
    curve.easeFrom = 10.0f;
    key->SetKeyCurve(static_cast<C3DKeyCurve const&>(curve));
    // The order is key ID, bag, curve class, curve values, key value, 44 bytes in all. The low
    // byte of a number comes first, so the characters of an ID stand in reverse and the content
    // half precedes the type half.
    Bytes const expected = {
        0x46, 0x44, 0x54, 0x4D, 0x41, 0x4F, 0x4C, 0x46,  // u64 key ID 'FLOA'|'MTDF'
        0x35, 0x53, 0x55, 0x43,                          // empty bag: u32 'CUS5'
        0x00, 0x00, 0x00, 0x00,                          //            u32 size 0
        0x20, 0x42, 0x43, 0x54,                          // u32 curve class 'TCB '
        0x00, 0x00, 0x80, 0x3E,                          // f32 tension 0.25
        0x00, 0x00, 0x00, 0xBF,                          // f32 continuity -0.5
        0x00, 0x00, 0x80, 0x3F,                          // f32 bias 1
        0x00, 0x00, 0xC8, 0x41,                          // f32 ease-to 25
        0x00, 0x00, 0x20, 0x41,                          // f32 ease-from 10
        0x00, 0x00, 0x00, 0x3F,                          // f32 value 0.5
    };
    EXPECT_EQ(StoreBytes([&](CXArchive& archive) { key->Serialize(archive); }), expected);

    auto loaded = MakeKey<C3DFloatKey>(kKeyDiffuseFactor);
    // Loading from the written-out bytes checks the reader by itself; a mistake made alike in
    // storing and loading would pass a round trip.
    LoadBytes(expected, [&](CXArchive& archive) { loaded->Serialize(archive); });
    EXPECT_EQ(loaded->value, 0.5f);
    ASSERT_NE(loaded->GetKeyCurve(), nullptr);
    auto const& tcb = dynamic_cast<C3DTCBCurve const&>(*loaded->GetKeyCurve());
    EXPECT_EQ(tcb.tension, 0.25f);
    EXPECT_EQ(tcb.continuity, -0.5f);
    EXPECT_EQ(tcb.bias, 1.0f);
    EXPECT_EQ(tcb.easeTo, 25.0f);
    EXPECT_EQ(tcb.easeFrom, 10.0f);
}

TEST(KeyframeTest, RecordsNamingAnotherIDOrAnUnknownCurveAreRefused) {
    // A float record where the list announced a matrix key, and a record with
    // a curve class no reader knows the length of.
    auto floatKey = MakeKey<C3DFloatKey>(kKeyDiffuseFactor);
    Bytes const floatRecord = StoreBytes([&](CXArchive& archive) { floatKey->Serialize(archive); });
    C3DMatrixKey matrixKey(kKeyMatrix);
    EXPECT_EQ(ArchiveCauseOf([&] { LoadBytes(floatRecord, [&](CXArchive& a) { matrixKey.Serialize(a); }); }),
              kArchiveBadIndex);

    Bytes unknownCurve = floatRecord;
    // Byte 16 follows eight bytes of key ID and eight of empty bag, so it belongs to the curve
    // class, which is stored even for a key without a curve. With 'X' in it the class is neither 0
    // nor the TCB class.
    unknownCurve[16] = 'X';
    auto target = MakeKey<C3DFloatKey>(kKeyDiffuseFactor);
    EXPECT_EQ(ArchiveCauseOf([&] { LoadBytes(unknownCurve, [&](CXArchive& a) { target->Serialize(a); }); }),
              kArchiveBadIndex);
    // The refused load must not leave a half-made curve on the key.
    EXPECT_EQ(target->GetKeyCurve(), nullptr);
}

// A key whose curve, or whose copy's parts, were refused memory was lost
// with the exception; each refusal now throws with the key freed, and each
// key made is whole.
TEST(KeyframeTest, KeyRefusedItsPartsIsFreed) {
    // The source of the copy is made before any counting starts, so its own blocks are neither
    // counted nor refused.
    const KeyPtr curved(C3DKeyframe::CreateKey(kKeyTranslate, kKeyCurveTCB));
    ASSERT_NE(curved, nullptr);
    struct Case {
        const char* name;
        std::function<C3DKeyframe*()> make;
    };
    const Case cases[] = {
        {"with a curve", [] { return C3DKeyframe::CreateKey(kKeyTranslate, kKeyCurveTCB); }},
        {"copy", [&] { return curved->Copy(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This first run refuses nothing and counts the blocks. The count has to be above zero, or
        // the loop below would have no refusal to try.
        const RefusalRun unrefused = CountedMemoryRefusal::Run(0, [&] { KeyPtr(c.make()); });
        ASSERT_FALSE(unrefused.threw);
        ASSERT_GT(unrefused.blocks, 0u);
        RefuseEachBlock([&](uint64_t refused) {
            KeyPtr key;
            // If the making throws, reset is not reached and the key stays null, so there is
            // nothing more to check. If it does not throw, the key must exist with its curve: a
            // refusal may not be hidden by returning a key without one.
            if (!CountedMemoryRefusal::Run(refused, [&] { key.reset(c.make()); }).threw) {
                ASSERT_NE(key, nullptr);
                // The static form accepts a null curve and answers 0, so a missing curve is
                // reported as a mismatch instead of crashing the test.
                EXPECT_EQ(C3DKeyCurve::GetClassID(key->GetKeyCurve()), kKeyCurveTCB);
            }
        });
    }
}

}  // namespace
}  // namespace kelvane
