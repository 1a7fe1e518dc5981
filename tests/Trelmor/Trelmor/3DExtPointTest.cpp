// The reducer's point records: their methods object, copies between plain
// and extended point lists (flags and coordinates only) and the record's own
// assignment (quadric included).
#include "Trelmor/Trelmor/3DExtPoint.h"

#include <gtest/gtest.h>

#include "ToolsModule/FourCC.h"

namespace kelvane {
namespace {

// Checks first what an extended list reports about its element type, then pushes known values
// through plain and extended lists in both directions and compares fields one by one.
TEST(ExtPointTest, MethodsBelongToThe3DPointFamily) {
    CExtPointList list;
    CElementMethods const* const methods = list.GetMethods();
    ASSERT_NE(methods, nullptr);
    EXPECT_EQ(methods->GetType(), xFourCC("3DEP"));
    EXPECT_EQ(methods->GetSizeof(), sizeof(C3DExtPoint));
    // The extended record must be exactly a plain float point plus one matrix, so an added field
    // or padding fails here.
    EXPECT_EQ(sizeof(C3DExtPoint), sizeof(C3DTPoint<float>) + sizeof(CSymMatrix));
    C3DPointList plain;
    EXPECT_TRUE(methods->IsKindOf(plain.GetMethods()));
    EXPECT_TRUE(list.CanCopyElement(plain.GetMethods()));
    EXPECT_STREQ(list.GetRuntimeClassDescriptor()->className, "CExtPointList");

    list.SetSize(2, false, -1);
    EXPECT_EQ(list.Ext(1).m_flags, 0u);
    EXPECT_EQ(list.Ext(1).x, 0.0f);
}

TEST(ExtPointTest, ListCopiesCarryFlagsAndCoordinatesNeverTheQuadric) {
    C3DPointList plain;
    plain.SetSize(3, false, -1);
    // Each field gets its own value so a mix-up shows: i = 2 gives (2, 4, -2) with flags 0x12.
    for (int i = 0; i < 3; ++i)
        plain[i] = C3DTPoint<float>(float(i), float(2 * i), float(-i), 0x10u + unsigned(i));

    CExtPointList ext;
    ext.SetSize(3, false, -1);
    for (int i = 0; i < 3; ++i)
        ext.Ext(i).m_quadric = CSymMatrix(true);
    // Marks one quadric before the copy, so that overwriting or resetting it would be noticed.
    ext.Ext(2).m_quadric.m_q[0] = 7.0;
    ASSERT_TRUE(ext.Copy(plain, false));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ext.Ext(i).m_flags, 0x10u + unsigned(i));
        EXPECT_EQ(ext.Ext(i).y, float(2 * i));
        EXPECT_EQ(ext.Ext(i).z, float(-i));
    }
    EXPECT_EQ(ext.Ext(2).m_quadric.m_q[0], 7.0);  // kept

    // The plain source had x = 1 here, so reading 9 back proves the value came from the extended
    // list.
    ext.Ext(1).x = 9.0f;
    C3DPointList back;
    ASSERT_TRUE(back.Copy(ext, false));
    ASSERT_EQ(back.GetCount(), 3);
    EXPECT_EQ(back[1].x, 9.0f);
    EXPECT_EQ(back[2].m_flags, 0x12u);

    CExtPointList same;
    ASSERT_TRUE(same.Copy(ext, false));
    EXPECT_EQ(same.Ext(1).x, 9.0f);

    // The record's own assignment copies the quadric too.
    C3DExtPoint a(1, 2, 3);
    a.m_quadric = CSymMatrix(true);
    a.m_quadric.m_q[9] = 4.0;
    C3DExtPoint b;
    // Assigning through CPt references must bring the quadric along, unlike the list copy from
    // plain points.
    static_cast<CPt&>(b) = static_cast<CPt const&>(a);
    EXPECT_EQ(b.z, 3.0f);
    EXPECT_EQ(b.m_quadric.m_q[9], 4.0);
}

}  // namespace
}  // namespace kelvane
