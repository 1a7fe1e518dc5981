// The reduction object: construction values, the mode-group setters one
// value at a time and as a whole word, the ready bits each setter makes
// stale, tolerance clamping, material exclusion and the initial / working
// geometry switching of a bound object.
#include "Trelmor/Trelmor/3DExtObject.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "3DModule/DependentChannels.h"
#include "ArchiveTestTools.h"
#include "3DModule/MeshFixtures.h"
#include "3DModule/NormalChannel.h"
#include "3DModule/UVWChannel.h"
#include "Trelmor/Trelmor/3DExtPoint.h"

namespace kelvane {
namespace {

// Channels an object is given before its modes are set.
enum ChannelKinds : unsigned int { kNoChannels = 0, kWithUVW = 1, kWithVC = 2, kWithNormals = 4, kAll = 7 };

// A reduction object whose mode word a test can put in place bit for bit,
// without the group rules.
struct TestObject : C3DExtObject {
    // Writes the member directly, so group rules and channel checks are bypassed and the ready
    // bits stay as they are. Tests can thus start from words the setters would refuse, such as
    // seam bits on an object without channels.
    void ForceMode(uint64_t mode) { m_mode = mode; }
};

// Owns one reduction object for the length of a test and releases it on every way out, including
// an ASSERT that returns early.
struct ExtObjectRef {
    // The default member initialiser of object runs before this body, so the channels go into an
    // object that already exists.
    explicit ExtObjectRef(unsigned int channels = kNoChannels) {
        if (channels & kWithUVW)
            object->GetChannels()->AddChannel(new CUVWChannel);
        if (channels & kWithVC)
            object->GetChannels()->AddChannel(new CVCChannel);
        if (channels & kWithNormals)
            object->GetChannels()->AddChannel(new CSpecNormalChannel);
    }
    ~ExtObjectRef() { DeleteMe(object); }
    // Copying is ruled out because two holders of one pointer would both release it.
    ExtObjectRef(ExtObjectRef const&) = delete;
    ExtObjectRef& operator=(ExtObjectRef const&) = delete;
    TestObject* operator->() const { return object; }

    TestObject* object = new TestObject;
};


// The -1 read from the texture coordinate, vertex colour and normal getters is what they give
// while their mode is off, not proof of the stored number; the clamping test below shows a stored
// value appearing once the mode is set.
TEST(ExtObjectTest, FreshObjectHasConstructionValues) {
    ExtObjectRef object;
    EXPECT_EQ(object->GetOptimizeMode(), 0u);
    EXPECT_EQ(object->GetOptimizeExtMode(), 0u);
    EXPECT_EQ(object->GetExtFlags(), 0u);
    EXPECT_EQ(object->GetUVWTolerance(), -1.0f);
    EXPECT_EQ(object->GetVCTolerance(), -1);
    EXPECT_EQ(object->GetNormalThreshold(), -1.0);
    EXPECT_EQ(object->GetSymetryTolerance(), -1.0f);
    EXPECT_EQ(object->GetConstraintRatio(), -1.0f);
    EXPECT_EQ(object->GetLastRatio(), 1.0);
    EXPECT_EQ(object->GetProgressiveThreshold(), 1.0);
    EXPECT_EQ(object->GetInitialRemovablePointsNumber(), 0);
    EXPECT_EQ(object->GetInitialRemovableFacesNumber(), 0);
    EXPECT_EQ(object->GetOptimizer(), nullptr);
    EXPECT_EQ(object->GetNode(), nullptr);
    EXPECT_EQ(object->GetInitialChannels(), object->GetChannels());
    EXPECT_TRUE(object->ContainSelection());
    EXPECT_FALSE(object->ContainUVWInfo());
    EXPECT_EQ(object->GetKindOf(), kObjectPolygon);
    EXPECT_STREQ(object->GetRuntimeClassDescriptor()->className, "C3DExtObject");
}

// Covers the overload that takes one mode value. A new value replaces its rival within the group
// and leaves the other groups alone: from 0x180, switching on 0x200 drops 0x100 but keeps 0x80,
// giving 0x280. Passing a group's whole mask with on false clears that group, as 0x3 does to 0x2.
TEST(ExtObjectTest, SingleValueSetterFollowsItsGroup) {
    struct Row {
        unsigned int channels;
        uint64_t start;
        uint64_t value;
        bool on;
        uint64_t expected;
        // The setter's return value, which is not the same as a difference in the word: with start
        // 0x400, value 0x800 and no channels the word falls to 0x0, yet the call returns false.
        bool changed;
    } const rows[] = {
        {kNoChannels, 0x0, 0x20, false, 0x20, true},  // the border ignores on
        {kNoChannels, 0x10, 0x40, true, 0x40, true},
        {kNoChannels, 0x20, 0x20, true, 0x20, false},
        {kNoChannels, 0x1, 0x2, true, 0x2, true},
        {kNoChannels, 0x2, 0x3, false, 0x0, true},
        {kNoChannels, 0x80, 0x80, false, 0x0, true},
        {kNoChannels, 0x180, 0x200, true, 0x280, true},
        {kNoChannels, 0x280, 0x300, false, 0x80, true},
        {kWithUVW, 0xC00, 0x1000, true, 0x1400, true},
        {kWithUVW, 0xC00, 0x400, false, 0x800, true},  // the enabling bit leaves the group alone
        {kNoChannels, 0x400, 0x800, true, 0x0, false},  // no texture coordinates: 0x400 goes, false
        {kNoChannels, 0x0, 0x400, true, 0x0, false},
        {kWithVC, 0x2000, 0x4000, true, 0x6000, true},
        {kWithUVW, 0x2000, 0x8000, true, 0x0, false},
        {kWithNormals, 0x30000, 0x60000, false, 0x10000, true},
        {kWithVC, 0x10000, 0x40000, true, 0x0, false},
        {kNoChannels, 0x80000, 0x200000, true, 0x200000, true},
        {kNoChannels, 0x200000, 0x200000, false, 0x200000, false},  // already that axis
        {kNoChannels, 0x200000, 0x380000, false, 0x0, true},
        {kNoChannels, 0x0, 0x400000, true, 0x400000, true},
        {kNoChannels, 0x800000, 0x800000, false, 0x0, true},
        {kNoChannels, 0x0, 0x400000000, true, 0x400000000, true},
        {kNoChannels, 0x4000000, 0x10000000, true, 0x10000000, true},
        {kNoChannels, 0x8000000, 0x1C000000, false, 0x0, true},
        {kNoChannels, 0x20, 0x4, true, 0x20, false},  // not a mode value
        {kNoChannels, 0x20, 0x30, true, 0x20, false},
    };
    // A new object per row keeps the channels and flags of one case from leaking into the next.
    for (Row const& row : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << "start 0x" << row.start << " value 0x" << row.value);
        ExtObjectRef object(row.channels);
        object->ForceMode(row.start);
        // The cast picks the single-value overload; a plain uint64_t would go to the whole-word
        // one.
        EXPECT_EQ(object->SetOptimizeMode(static_cast<OPTIMIZE_MODE>(row.value), row.on), row.changed);
        EXPECT_EQ(object->GetOptimizeMode(), row.expected);
    }
}

// A whole word may carry several values of one group, and the lowest wins. 0x73 holds 0x40, 0x20,
// 0x10, 0x2 and 0x1: the border group yields 0x10 and the selection group 0x1, so 0x11 is stored.
// A group missing from the word is cleared, but a missing border value leaves the current border
// in place.
TEST(ExtObjectTest, WholeWordSetterTakesTheFirstValueOfEachGroup) {
    struct Row {
        unsigned int channels;
        uint64_t start;
        uint64_t word;
        uint64_t expected;
    } const rows[] = {
        {kNoChannels, 0x0, kOptimizeDefaultSceneMode, 0xC00020},
        {kAll, 0x0, 0x1C10DA0, 0x1C10DA0},
        {kNoChannels, 0x0, 0x1C10DA0, 0x1C001A0},  // seams need their channels
        {kNoChannels, 0x0, 0x73, 0x11},            // first border value, then 0x1 before 0x2
        {kAll, 0x0, 0x1800 | 0xC000 | 0x60000, 0x800 | 0x4000 | 0x20000},
        {kNoChannels, 0x0, 0x380000 | 0x1C000000, 0x80000 | 0x4000000},
        {kNoChannels, 0x40 | 0x400000000, 0x0, 0x40 | 0x400000000},  // border kept, triangulation not taken
        {kNoChannels, 0xFFC00020 & 0x1FFFFFFF, 0x10, 0x10},
    };
    // The last row starts at 0x1FC00020 and is given 0x10: the border moves from 0x20 to 0x10 and
    // all the other bits go, since the word names none of them.
    for (Row const& row : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << "word 0x" << row.word);
        ExtObjectRef object(row.channels);
        object->ForceMode(row.start);
        // Comparing start with expected works as the change report here because no row starts with
        // a seam bit whose channel is absent, the case in which the single-value setter drops a
        // bit and still returns false.
        EXPECT_EQ(object->SetOptimizeMode(row.word, false), row.start != row.expected);
        EXPECT_EQ(object->GetOptimizeMode(), row.expected);
        EXPECT_FALSE(object->SetOptimizeMode(row.word, false));  // nothing left to change
        // No lock may be left behind by the setter, as a remaining one would hold back the
        // preparation that later calls rely on.
        EXPECT_FALSE(object->IsInitializationLocked());
    }
}

// Each row makes one change on an object with its ready bits raised and compares the full flag
// word, so a bit dropped needlessly fails just like a stale one left standing.
TEST(ExtObjectTest, ChangingSettersClearTheReadyBitsTheyMakeStale) {
    using Change = std::function<bool(C3DExtObject*)>;
    // Bits 8, 9 and 16 to 27 raised together.
    constexpr unsigned int kAllReady = 0x0FFF0300;
    struct Row {
        char const* name;
        uint64_t mode;
        Change change;
        bool changed;
        unsigned int cleared;  // besides the working copy, which every change drops
    } const rows[] = {
        {"border", 0x10, [](C3DExtObject* o) { return o->SetOptimizeMode(kOptimizeBorderKeep, true); }, true,
         C3DExtObject::kExtSelectionReady},
        {"corners", 0x0, [](C3DExtObject* o) { return o->SetOptimizeMode(kOptimizeCornerKeep, true); }, true,
         C3DExtObject::kExtSelectionReady},
        {"uvw seams", 0x400, [](C3DExtObject* o) { return o->SetOptimizeMode(kOptimizeUVWKeep, true); }, true,
         0x200 | C3DExtObject::kExtSelectionReady | C3DExtObject::kExtWorkingPointsStale},
        {"normals", 0x0, [](C3DExtObject* o) { return o->SetOptimizeMode(kOptimizeNormals, true); }, true,
         0x200 | C3DExtObject::kExtSelectionReady | C3DExtObject::kExtWorkingPointsStale},
        {"symmetry", 0x0, [](C3DExtObject* o) { return o->SetOptimizeMode(kOptimizeSymmetryY, true); }, true,
         C3DExtObject::kExtSymmetryReady},
        {"flip check", 0x0, [](C3DExtObject* o) { return o->SetOptimizeMode(kOptimizeFlipCheck, true); }, true, 0},
        {"uvw tolerance", 0x400, [](C3DExtObject* o) { return o->SetUVWTolerance(0.5f); }, true,
         C3DExtObject::kExtUVWMarksReady},
        {"vc tolerance", 0x2000, [](C3DExtObject* o) { return o->SetVCTolerance(4); }, true,
         C3DExtObject::kExtVCMarksReady},
        {"normal threshold", 0x10000, [](C3DExtObject* o) { return o->SetNormalThreshold(0.5); }, true,
         C3DExtObject::kExtNormalMarksReady},
        {"symmetry tolerance", 0x80000, [](C3DExtObject* o) { return o->SetSymetryTolerance(0.1f); }, true,
         C3DExtObject::kExtSymmetryReady},
        {"excluded material", 0x0, [](C3DExtObject* o) { return o->SelectMaterial(5, false); }, true,
         C3DExtObject::kExtSelectionReady},
        {"constraint ratio", 0x0, [](C3DExtObject* o) { return o->SetConstraintRatio(0.25f); }, true, 0},
        // Unchanged or without their mode: every bit stays.
        {"same border", 0x20, [](C3DExtObject* o) { return o->SetOptimizeMode(kOptimizeBorderPlanes, true); },
         false, 0},
        {"uvw tolerance without 0x400", 0x0, [](C3DExtObject* o) { return o->SetUVWTolerance(0.5f); }, false, 0},
        {"symmetry tolerance without axis", 0x0, [](C3DExtObject* o) { return o->SetSymetryTolerance(0.1f); },
         false, 0},
        {"included material", 0x0, [](C3DExtObject* o) { return o->SelectMaterial(5, true); }, false, 0},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        // All channel kinds are present so that the seam modes are accepted. The object is not
        // bound to an optimizer, so a change prepares nothing and the cleared bits stay visible.
        ExtObjectRef object(kAll);
        object->ForceMode(row.mode);
        object->SetExtFlags(kAllReady, true);
        EXPECT_EQ(row.change(object.object), row.changed);
        // A call that returns false must cost nothing, hence the 0. The flip check row changes the
        // mode but has no bits of its own, so only the working copy bit goes.
        unsigned int const dropped = row.changed ? row.cleared | C3DExtObject::kExtWorkingCopyReady : 0;
        EXPECT_EQ(object->GetExtFlags(), kAllReady & ~dropped);
    }
}

// Values are clamped and kept even while their mode is off. The setter then returns false, because
// nothing in effect has changed, and the value shows up when the mode is switched on.
TEST(ExtObjectTest, TolerancesAreClampedAndStoredWithoutTheirMode) {
    ExtObjectRef object(kAll);
    EXPECT_FALSE(object->SetUVWTolerance(2.0f));  // stored, but no 0x400
    EXPECT_EQ(object->GetUVWTolerance(), -1.0f);
    EXPECT_FALSE(object->SetVCTolerance(300));
    EXPECT_FALSE(object->SetNormalThreshold(3.0));
    // Clamped up to 0. Unlike the other tolerances, this one can be read back without its mode.
    EXPECT_FALSE(object->SetSymetryTolerance(-2.0f));
    EXPECT_EQ(object->GetSymetryTolerance(), 0.0f);
    // Turning on the three modes together uncovers the values stored above: 2.0 was cut to 1.0,
    // 300 to 255 and 3.0 to half of pi. The uint64_t conversion selects the whole-word overload.
    ASSERT_TRUE(object->SetOptimizeMode(uint64_t(kOptimizeUVW | kOptimizeVC | kOptimizeNormals), false));
    EXPECT_EQ(object->GetUVWTolerance(), 1.0f);
    EXPECT_EQ(object->GetVCTolerance(), 255);
    EXPECT_EQ(object->GetNormalThreshold(), 1.5707963267948966);
    EXPECT_FALSE(object->SetUVWTolerance(1.5f));  // clamps to the stored value
    // NaN compares false with everything, so a clamp built on comparisons could let it through;
    // the stored 1.0 has to survive.
    EXPECT_FALSE(object->SetUVWTolerance(std::numeric_limits<float>::quiet_NaN()));
    EXPECT_EQ(object->GetUVWTolerance(), 1.0f);

    struct Row {
        double asked;
        // The lower bound is a float constant widened to double, which differs slightly from the
        // double 0.0001, so the f suffix is needed for the exact comparison. 0.3 has no suffix
        // because an in-range value comes back as the same double.
        double stored;
    } const thresholds[] = {{0.0, 0.0001f}, {-1.0, 0.0001f}, {5.0, 1.0}, {0.3, 0.3}};
    for (Row const& row : thresholds) {
        object->SetProgressiveThreshold(row.asked);
        EXPECT_EQ(object->GetProgressiveThreshold(), row.stored) << row.asked;
    }
    EXPECT_TRUE(object->SetOptimizeExtMode(0x1, false));
    EXPECT_FALSE(object->SetOptimizeExtMode(0x1, false));
    EXPECT_EQ(object->GetOptimizeExtMode(), 0x1u);
}

// Passing false excludes a material and true takes it back. Each call returns true only when the
// set of excluded materials really changed, so repeating the exclusion of 7 gives false.
TEST(ExtObjectTest, MaterialExclusionReportsOnlyChanges) {
    ExtObjectRef object;
    // Nothing is excluded on a new object, so there is nothing to undo.
    EXPECT_FALSE(object->SelectAllMaterials());
    EXPECT_TRUE(object->SelectMaterial(7, false));
    EXPECT_FALSE(object->SelectMaterial(7, false));
    EXPECT_TRUE(object->IsMaterialExcluded(7));
    EXPECT_TRUE(object->SelectMaterial(7, true));
    EXPECT_FALSE(object->IsMaterialExcluded(7));
    EXPECT_TRUE(object->SelectMaterial(8, false));
    // Material 8 is still excluded at this point, which makes this call a real change, unlike the
    // first one.
    EXPECT_TRUE(object->SelectAllMaterials());
    EXPECT_FALSE(object->IsMaterialExcluded(8));
}

// The selection of the reducible points, as a walk over the rules per
// point: a point is frozen by the first freeze rule that holds, else
// reducible, with the hard mark when a hard rule holds and the soft mark
// when only a soft one does.
unsigned int selectedByRuleWalk(uint64_t mode, unsigned int flags) {
    // A rule needs all of its mode bits, but any one of its point bits is enough. 0x280, for
    // instance, applies only when both 0x200 and 0x80 are set.
    struct Rule {
        uint64_t mode;
        unsigned int point;
        // Turns the point test round: the rule then holds for points that have none of the bits.
        // Only the 0x2 rule uses it, to freeze points lacking 0x1.
        bool pointAbsent;
    };
    constexpr unsigned int kCorner = kPoint3DCorner | kPoint2DCorner;
    // The order within this table does not matter, as every match ends in the same result.
    Rule const freeze[] = {
        {0x40, kPointBorder, false},          {0x280, kPointSeveralMaterials, false},
        {0x1400, kPointUVSeam | kPointSeveralUVGroups, false}, {0xC00, kPointSeveralUVGroups, false},
        {0xA000, kPointVCSeam, false},        {0x50000, kPointNormalBreak, false},
        {0x1, 0x1, false},                    {0x2, 0x1, true},
        {0x10000000, kCorner, false},
    };
    // These mode masks contain the soft ones where the two share a bit: 0xC00 includes 0x400 and
    // 0x180 includes 0x80. Hard rules must therefore be tried first, or a seam point under 0xC00
    // would end with the soft mark alone.
    Rule const hard[] = {{0x20, kPointBorder, false},        {0x8000000, kCorner, false},
                         {0x180, kPointSeveralMaterials, false}, {0xC00, kPointUVSeam, false},
                         {0x6000, kPointVCSeam, false},       {0x30000, kPointNormalBreak, false}};
    Rule const soft[] = {{0x10, kPointBorder, false},        {0x4000000, kCorner, false},
                         {0x80, kPointSeveralMaterials, false},  {0x400, kPointUVSeam, false},
                         {0x2000, kPointVCSeam, false},       {0x10000, kPointNormalBreak, false}};
    // With mode 0x2 and flags 0 the mode test passes, the point test gives false, and false
    // differs from pointAbsent true, so the rule holds and the point is frozen.
    auto const holds = [&](Rule const& rule) {
        return (mode & rule.mode) == rule.mode && ((flags & rule.point) != 0) != rule.pointAbsent;
    };
    // Marks from an earlier selection are wiped before any rule is tried, so a frozen point
    // returns without them too.
    flags &= ~0x7000000u;
    for (Rule const& rule : freeze)
        if (holds(rule))
            return flags;
    flags |= 0x1000000u;
    // A hard match sets all three mark bits, 0x7000000, while a soft one sets 0x1000000 and
    // 0x4000000, making 0x5000000. A border point gets the first under mode 0x20 and the second
    // under 0x10.
    for (Rule const& rule : hard)
        if (holds(rule))
            return flags | 0x7000000u;
    for (Rule const& rule : soft)
        if (holds(rule))
            return flags | 0x4000000u;
    return flags;
}

// Runs the real selection over 2256 flag words for each mode and compares every point with the
// rule walk above.
TEST(ExtObjectTest, SelectedPointsFollowTheRuleWalk) {
    // Order matters: the first eight entries are tried in every combination, the last three only
    // in the random draws. The final two are result marks, given as input to check that old ones
    // are cleared.
    unsigned int const bits[] = {0x1,          kPointBorder,   kPoint3DCorner,          kPoint2DCorner,
                                 kPointUVSeam, kPointVCSeam,   kPointNormalBreak,       kPointSeveralUVGroups,
                                 kPointSeveralMaterials,       0x1000000u,              0x4000000u};
    // The last word, 0x1C00, satisfies both the 0x1400 freeze rule and the 0xC00 hard rule for a
    // seam point, so it checks that freezing wins.
    uint64_t const modes[] = {
        0,
        kOptimizeDefaultSceneMode,
        0x1 | 0x40 | 0x280 | 0x1400 | 0xA000 | 0x50000 | 0x10000000,  // every keep rule
        0x2 | 0x20 | 0x8000000 | 0x180 | 0xC00 | 0x6000 | 0x30000,    // only selected, every plane rule
        0x10 | 0x4000000 | 0x80 | 0x400 | 0x2000 | 0x10000,           // every soft rule
        0x2 | 0x10 | 0x80,
        0xC00 | 0x1000,
    };
    // Every combination of the first eight bits, then pseudo-random draws of all.
    std::vector<unsigned int> flags;
    for (unsigned int combination = 0; combination < 256; ++combination) {
        unsigned int f = 0;
        for (unsigned int b = 0; b < 8; ++b)
            if (combination & (1u << b))
                f |= bits[b];
        flags.push_back(f);
    }
    // A fixed seed makes a failing draw repeat on each run. The arithmetic wraps modulo 2^32,
    // which is well defined for unsigned types.
    uint32_t state = 12345;
    for (int i = 0; i < 2000; ++i) {
        unsigned int f = 0;
        for (unsigned int const bit : bits) {
            state = state * 1664525u + 1013904223u;
            // Takes the top bit because the low bits of such a generator repeat after short
            // periods.
            if (state >> 31)
                f |= bit;
        }
        flags.push_back(f);
    }
    for (uint64_t const mode : modes) {
        ExtObjectRef object;
        object->ForceMode(mode);
        C3DPointList points;
        points.SetSize(static_cast<int>(flags.size()), false, 0);
        for (size_t i = 0; i < flags.size(); ++i)
            points[static_cast<int>(i)].m_flags = flags[i];
        C3DFaceList faces;
        // The face list is empty, so the outcome rests on the mode and the point flags alone,
        // which is all the rule walk knows about.
        object->SetSelectedPoints(points, faces);
        for (size_t i = 0; i < flags.size(); ++i)
            ASSERT_EQ(points[static_cast<int>(i)].m_flags, selectedByRuleWalk(mode, flags[i]))
                << std::hex << "mode 0x" << mode << " flags 0x" << flags[i];
    }
}

// Walks one object through its states: unbound, bound and showing the working set, being modified,
// back on the initial set, then invalidated and prepared again.
TEST(ExtObjectTest, BoundObjectSwitchesBetweenInitialAndWorkingGeometry) {
    C3DObject* const cube = mesh_testing::MakeObject(mesh_testing::Cube());
    C3DPointList* const points = cube->GetPointList();
    C3DFaceList* const faces = cube->GetFaceList();
    // The extra references keep both lists alive when the cube releases its own; they then pass to
    // the object through the setters, so the test does not release them.
    points->AddRef();
    faces->AddRef();
    DeleteMe(cube);
    ExtObjectRef holder;
    TestObject* const object = holder.object;
    object->SetPointList(points, true);
    object->SetFaceList(faces, true);
    EXPECT_EQ(object->GetInitialPointList(), points);
    EXPECT_FALSE(object->PrepareDisplayedObject(true));  // not bound: nothing to switch
    EXPECT_EQ(object->GetPointList(), points);

    // Binding works with null arguments too, and it is this call that creates the separate working
    // lists.
    object->SetOptimizer(nullptr, nullptr);
    ASSERT_TRUE(object->HasSeparateWorkingSet());
    C3DPointList* const working = object->GetWorkingPointList();
    EXPECT_NE(dynamic_cast<CExtPointList*>(working), nullptr);
    // Binding only creates the list; its points arrive when a working copy is made.
    EXPECT_EQ(working->GetCount(), 0);
    object->SetOptimizer(nullptr, nullptr);  // bound once only
    EXPECT_EQ(object->GetWorkingPointList(), working);

    // The false result does not mean the switch failed: the next two checks show the working lists
    // on display.
    EXPECT_FALSE(object->PrepareDisplayedObject(true));
    EXPECT_EQ(object->GetPointList(), working);
    EXPECT_EQ(object->GetFaceList(), object->GetWorkingFaceList());
    // Starting a modification puts the initial set back on display and holds it there until the
    // matching end call.
    object->BeginModifyInitialObject();
    EXPECT_EQ(object->GetPointList(), points);
    EXPECT_FALSE(object->PrepareDisplayedObject(true));  // modifying: stays on the initial set
    EXPECT_EQ(object->GetPointList(), points);
    object->EndModifyInitialObject(false);
    // One end call more than there were begin calls: the depth must stop at 0, as a negative count
    // would upset the next begin and end pair.
    object->EndModifyInitialObject(false);
    EXPECT_EQ(object->GetModifyDepth(), 0);
    EXPECT_FALSE(object->PrepareDisplayedObject(true));
    EXPECT_TRUE(object->PrepareDisplayedObject(false));
    EXPECT_EQ(object->GetPointList(), points);

    // Dropping the working copy empties the working lists.
    working->SetSize(3, false, -1);
    // Both bits are raised by hand beside the three points just added, to imitate a finished
    // preparation. Invalidating may drop the working copy bit only, and the initial list keeps its
    // 8 points.
    object->SetExtFlags(C3DExtObject::kExtWorkingCopyReady | C3DExtObject::kExtPrepared, true);
    object->InvalidateOptimization();
    EXPECT_EQ(working->GetCount(), 0);
    EXPECT_EQ(object->GetExtFlags(), unsigned(C3DExtObject::kExtPrepared));
    EXPECT_EQ(points->GetCount(), 8);
    object->SetExtFlags(C3DExtObject::kExtPrepared, true);
    object->BeginModifyInitialObject();
    // True asks for re-initialisation, where the earlier calls with false only closed the
    // modification.
    object->EndModifyInitialObject(true);
    // Re-initialisation prepares again: a new working copy of the cube.
    EXPECT_TRUE(object->IsExtFlagSet(C3DExtObject::kExtPrepared | C3DExtObject::kExtWorkingCopyReady));
    EXPECT_EQ(working->GetCount(), 8);
}

// A setter on a bound object prepares it before returning, unless initialisation is locked; then
// the work waits for the unlock, so several changes can share one preparation.
TEST(ExtObjectTest, SettersPrepareABoundObjectOutsideALock) {
    C3DObject* const cube = mesh_testing::MakeObject(mesh_testing::Cube());
    cube->GetPointList()->AddRef();
    cube->GetFaceList()->AddRef();
    ExtObjectRef holder;
    TestObject* const object = holder.object;
    object->SetPointList(cube->GetPointList(), true);
    object->SetFaceList(cube->GetFaceList(), true);
    // The references added above belong to the object by now, so the lists outlive the cube.
    DeleteMe(cube);
    // Unbound: a mode change prepares nothing.
    EXPECT_TRUE(object->SetOptimizeMode(kOptimizeBorderKeep, true));
    EXPECT_FALSE(object->IsExtFlagSet(C3DExtObject::kExtPrepared));
    object->SetOptimizer(nullptr, nullptr);
    object->LockInitialization();
    EXPECT_TRUE(object->SetOptimizeMode(kOptimizeFlipCheck, true));
    EXPECT_FALSE(object->IsExtFlagSet(C3DExtObject::kExtPrepared));
    // Releasing the lock carries out the preparation that the mode change left pending.
    object->UnlockInitialization();
    EXPECT_TRUE(object->IsExtFlagSet(C3DExtObject::kExtPrepared | C3DExtObject::kExtSelectionReady));
    // The modes set so far freeze none of the cube's 8 points.
    EXPECT_EQ(object->GetInitialRemovablePointsNumber(), 8);
    EXPECT_TRUE(object->SetOptimizeMode(kOptimizeKeepSelected, true));
    // A change drops the working copy bit, so finding it set here shows that the setter has
    // already prepared the object again.
    EXPECT_TRUE(object->IsExtFlagSet(C3DExtObject::kExtSelectionReady | C3DExtObject::kExtWorkingCopyReady));
}

// On an unbound object a replaced list becomes both the displayed and the initial one, and the old
// list is released.
TEST(ExtObjectTest, ReplacedListsBecomeTheInitialOnes) {
    ExtObjectRef object;
    C3DPointList* const first = new C3DPointList;
    C3DPointList* const second = new CExtPointList;
    object->SetPointList(first, true);
    first->AddRef();  // kept alive to see it let go
    object->SetPointList(second, true);
    EXPECT_EQ(object->GetInitialPointList(), second);
    EXPECT_EQ(object->GetPointList(), second);
    // The count left is the reference this test added, so the object has given up its own and kept
    // no hidden pointer to the old list.
    EXPECT_EQ(first->GetRefCount(), 1);
    DeleteMe(first);
    CDependentChannels* const channels = CDependentChannels::Create();
    object->SetChannels(channels, true);
    EXPECT_EQ(object->GetInitialChannels(), channels);
}

// A load reads straight into the displayed lists: a bound object showing its
// working copy must neither leak nor release anything twice (ASan run).
TEST(ExtObjectTest, LoadReplacesTheGeometryOfABoundObject) {
    using testing_archive::Bytes;
    using testing_archive::LoadBytes;
    using testing_archive::StoreBytes;
    // The stream is written by a plain object and later read by the reduction object, so both must
    // agree on the stored form.
    C3DObject* const cube = mesh_testing::MakeObject(mesh_testing::Cube());
    Bytes const bytes = StoreBytes([&](CXArchive& archive) { cube->Serialize(archive); });
    DeleteMe(cube);

    ExtObjectRef object;
    object->SetOptimizer(nullptr, nullptr);
    object->PrepareDisplayedObject(true);
    // The case depends on the working list being displayed when the load begins, so the test stops
    // here if it is not.
    ASSERT_EQ(object->GetPointList(), object->GetWorkingPointList());
    LoadBytes(bytes, [&](CXArchive& archive) { object->Serialize(archive); });
    EXPECT_EQ(object->GetPointNbr(), 8);
    EXPECT_EQ(object->GetInitialPointList(), object->GetPointList());
    EXPECT_EQ(object->GetInitialFaceList(), object->GetFaceList());
    EXPECT_EQ(object->GetInitialChannels(), object->GetChannels());
    // The loaded lists serve as displayed and initial geometry at once, and the former working set
    // is gone.
    EXPECT_FALSE(object->HasSeparateWorkingSet());
    object->SetOptimizer(nullptr, nullptr);  // the load dropped the binding
    EXPECT_TRUE(object->HasSeparateWorkingSet());

    // Stores from the object after it has been bound anew; a plain object must read back the full
    // cube, two triangles for each of its six sides.
    Bytes const again = StoreBytes([&](CXArchive& archive) { object->Serialize(archive); });
    C3DObject reread;
    LoadBytes(again, [&](CXArchive& archive) { reread.Serialize(archive); });
    EXPECT_EQ(reread.GetFaceNbr(), 12);
}

}  // namespace
}  // namespace kelvane
