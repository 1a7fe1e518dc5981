/*
 * Exercises the key curve classes through creation by class ID, copying, assignment, comparison
 * and archive records. MakeTCB builds a curve from five floats, a test passes it through one
 * operation, and ExpectValues checks the outcome: dynamic type, class ID and exact field values.
 * Curves returned by CreateCurve and Copy belong to the caller, so the tests hold them in
 * unique_ptr.
 */
#include "3DModule/3DKeyCurve.h"

#include <gtest/gtest.h>

#include <memory>

#include "ArchiveTestTools.h"

namespace kelvane {
namespace {

using testing_archive::Bytes;
using testing_archive::LoadBytes;
using testing_archive::StoreBytes;

C3DTCBCurve MakeTCB(float tension, float continuity, float bias, float easeTo, float easeFrom) {
    C3DTCBCurve curve;
    curve.tension = tension;
    curve.continuity = continuity;
    curve.bias = bias;
    curve.easeTo = easeTo;
    curve.easeFrom = easeFrom;
    return curve;
}

void ExpectValues(C3DKeyCurve const* curve, float tension, float continuity, float bias, float easeTo,
                  float easeFrom) {
    // A failed ASSERT leaves only this helper, not the calling test, so callers must not rely on
    // the pointer afterwards.
    ASSERT_NE(curve, nullptr);
    C3DTCBCurve const* tcb = dynamic_cast<C3DTCBCurve const*>(curve);
    ASSERT_NE(tcb, nullptr);
    EXPECT_EQ(tcb->GetClassID(), uint32_t(kKeyCurveTCB));
    EXPECT_EQ(tcb->tension, tension);
    EXPECT_EQ(tcb->continuity, continuity);
    EXPECT_EQ(tcb->bias, bias);
    EXPECT_EQ(tcb->easeTo, easeTo);
    EXPECT_EQ(tcb->easeFrom, easeFrom);
}

TEST(KeyCurveTest, OnlyTheTCBClassIsCreated) {
    // The literal spells 'TCB ' with its first character in the highest byte, which pins the
    // number as well as the constant.
    std::unique_ptr<C3DKeyCurve> tcb(C3DKeyCurve::CreateCurve(0x54434220u));
    ExpectValues(tcb.get(), 0.0f, 0.0f, 0.0f, 25.0f, 25.0f);
    for (uint32_t other : {0u, uint32_t(xFourCC("TCBX")), uint32_t(xFourCC("BEZI")), 0xFFFFFFFFu})
        EXPECT_EQ(C3DKeyCurve::CreateCurve(other), nullptr) << std::hex << other;
}

TEST(KeyCurveTest, AbsentCurveAnswersClassZeroAndNoCopy) {
    EXPECT_EQ(C3DKeyCurve::GetClassID(nullptr), 0u);
    EXPECT_EQ(C3DKeyCurve::Copy(nullptr), nullptr);
    C3DKeyCurve plain;
    EXPECT_EQ(plain.GetClassID(), 0u);
    EXPECT_EQ(plain.Copy(), nullptr);
}

TEST(KeyCurveTest, CopyOfTCBCurveHoldsItsValues) {
    C3DTCBCurve const source = MakeTCB(0.5f, -0.25f, 1.0f, 3.0f, 7.0f);
    std::unique_ptr<C3DKeyCurve> copy(source.Copy());
    ExpectValues(copy.get(), 0.5f, -0.25f, 1.0f, 3.0f, 7.0f);
    EXPECT_NE(copy.get(), &source);
}

TEST(KeyCurveTest, AssignmentBetweenClassesFailsAndChangesNothing) {
    C3DTCBCurve tcb = MakeTCB(0.5f, 0.5f, 0.5f, 1.0f, 2.0f);
    C3DKeyCurve plain;
    // Assignment answers whether it took place; the classes must match in both directions.
    EXPECT_FALSE(tcb = plain);
    ExpectValues(&tcb, 0.5f, 0.5f, 0.5f, 1.0f, 2.0f);
    EXPECT_FALSE(plain = tcb);
    C3DKeyCurve otherPlain;
    EXPECT_TRUE(plain = otherPlain);

    C3DTCBCurve target;
    EXPECT_TRUE(target = tcb);
    ExpectValues(&target, 0.5f, 0.5f, 0.5f, 1.0f, 2.0f);
}

TEST(KeyCurveTest, CurvesCompareByClassOnly) {
    C3DTCBCurve const a = MakeTCB(0.0f, 0.0f, 0.0f, 25.0f, 25.0f);
    C3DTCBCurve const b = MakeTCB(0.9f, 0.0f, 0.0f, 25.0f, 25.0f);
    // The tensions 0.0 and 0.9 differ, yet the curves are equal.
    EXPECT_TRUE(a == b);
    C3DKeyCurve const plain;
    EXPECT_FALSE(a == plain);
    EXPECT_TRUE(plain == C3DKeyCurve());
}

TEST(KeyCurveTest, RecordsRoundTrip) {
    C3DTCBCurve source = MakeTCB(-1.0f, 0.125f, 2.5f, 12.0f, 0.0f);
    Bytes const bytes = StoreBytes([&](CXArchive& archive) { source.Serialize(archive); });
    // The TCB record is the five floats alone: the key writes the class.
    EXPECT_EQ(bytes.size(), 20u);
    // Each stored value differs from the starting one (0, 0, 0, 25, 25), so a field left unread
    // would show.
    C3DTCBCurve loaded;
    LoadBytes(bytes, [&](CXArchive& archive) { loaded.Serialize(archive); });
    ExpectValues(&loaded, -1.0f, 0.125f, 2.5f, 12.0f, 0.0f);

    C3DKeyCurve plain;
    Bytes const plainBytes = StoreBytes([&](CXArchive& archive) { plain.Serialize(archive); });
    // A plain curve writes one zero word, where the TCB record carries no class.
    EXPECT_EQ(plainBytes, (Bytes{0, 0, 0, 0}));
}

}  // namespace
}  // namespace kelvane
