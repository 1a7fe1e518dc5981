// Scene comparison for tests: whether two scenes hold the same tree (shape,
// order, names, node flags, keys and bags), the same objects (class, kind,
// ID, instance count, bag, geometry checksums with every channel), the same
// material table and the same settings. Each check answers a GoogleTest
// AssertionResult naming the first difference, so a failure reads as the
// path of the node or material that differs:
//
//   EXPECT_TRUE(scene_testing::SameScene(read, written));
//   EXPECT_TRUE(scene_testing::SameScene(read, written, {/*objectIDs*/ false}));
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "3DModule/3DAnimatable.h"
#include "3DModule/3DBaseObject.h"
#include "3DModule/3DCurve.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DKeyCurve.h"
#include "3DModule/3DKeyframe.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/Channel.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/FaceList.h"
#include "3DModule/PointList.h"
#include "ToolsModule/CustomData.h"

namespace kelvane {
namespace scene_testing {

// What SameScene checks besides the tree, the keys, the object kinds and the
// geometry, which it always checks. New switches are added at the end, on.
struct SceneCompareOptions {
    bool objectIDs = true;       // object IDs equal
    bool instanceCounts = true;  // objects shared by as many nodes
    bool nodeBags = true;        // node and object property bags equal
    bool materials = true;       // material tables equal (by ID)
    bool settings = true;        // scene property bags equal
    bool keptDocument = true;    // same kept-document class (0 without)
};

// Checksum of every part: values, flags, indexes, records, channels.
constexpr unsigned int kFullChecksum = 0xFFFFFFFF;

inline std::string FourCCText(uint32_t code) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = char((code >> shift) & 0xFF);
        text += (c >= 32 && c < 127) ? c : '?';
    }
    return text;
}

// Equal property bags; else the first record (in the expected bag's order)
// missing or different in the actual one, or the extra record count.
inline ::testing::AssertionResult SameBag(CCustomData const& actual, CCustomData const& expected) {
    if (actual.IsEqual(expected))
        return ::testing::AssertionSuccess();
    for (uint32_t index = 0; index < expected.GetIDCount(); ++index) {
        uint32_t kind = 0;
        const uint32_t id = expected.GetIDByIndex(index, kind);
        if (!actual.HasData(id))
            return ::testing::AssertionFailure() << "bag record '" << FourCCText(id) << "' missing";
        if (actual.GetChecksum(id) != expected.GetChecksum(id))
            return ::testing::AssertionFailure() << "bag record '" << FourCCText(id) << "' differs";
    }
    return ::testing::AssertionFailure() << "bag holds " << actual.GetIDCount() << " records, expected "
                                         << expected.GetIDCount();
}

// Key curves: both absent, or the same class and, for TCB curves, the same
// five values.
inline bool SameCurve(C3DKeyCurve const* actual, C3DKeyCurve const* expected) {
    if (C3DKeyCurve::GetClassID(actual) != C3DKeyCurve::GetClassID(expected))
        return false;
    C3DTCBCurve const* const a = dynamic_cast<C3DTCBCurve const*>(actual);
    C3DTCBCurve const* const e = dynamic_cast<C3DTCBCurve const*>(expected);
    if ((a == nullptr) != (e == nullptr))
        return false;
    return !a || (a->tension == e->tension && a->continuity == e->continuity && a->bias == e->bias &&
                  a->easeTo == e->easeTo && a->easeFrom == e->easeFrom);
}

// Equal key lists: the same keys at the same times with the same IDs and
// values, and each key's curve and bag.
inline ::testing::AssertionResult SameKeys(C3DKeyframable const& actual, C3DKeyframable const& expected) {
    if (!(actual == expected))
        return ::testing::AssertionFailure() << "keys differ (" << actual.GetKeyNbr() << " keys, expected "
                                             << expected.GetKeyNbr() << ")";
    for (uint32_t i = 0; i < expected.GetKeyNbr(); ++i) {
        int time = 0;
        C3DKeyframe const* const e = expected.GetConstKeyByIndex(i, &time, 0);
        C3DKeyframe const* match = nullptr;
        for (uint32_t j = 0; j < actual.GetKeyNbr() && !match; ++j) {
            int otherTime = 0;
            C3DKeyframe const* const a = actual.GetConstKeyByIndex(j, &otherTime, 0);
            if (otherTime == time && a->GetClassID() == e->GetClassID() && *a == *e)
                match = a;
        }
        const std::string where = "key '" + FourCCText(e->GetTypeID()) + "'|'" + FourCCText(e->GetContentID()) +
                                  "' at " + std::to_string(time) + ": ";
        if (!match)
            return ::testing::AssertionFailure() << where << "missing";
        if (!SameCurve(match->GetKeyCurve(), e->GetKeyCurve()))
            return ::testing::AssertionFailure() << where << "curve differs";
        if (!match->GetCustomData().IsEqual(e->GetCustomData()))
            return ::testing::AssertionFailure() << where << "bag differs";
    }
    return ::testing::AssertionSuccess();
}

// Geometry: point and face counts, checksums of the lists, and every
// channel in order with its type, ID and list checksums.
inline ::testing::AssertionResult SameGeometry(C3DGeomObject const& actual, C3DGeomObject const& expected) {
    if (actual.GetPointNbr() != expected.GetPointNbr() || actual.GetFaceNbr() != expected.GetFaceNbr())
        return ::testing::AssertionFailure() << actual.GetPointNbr() << " points / " << actual.GetFaceNbr()
                                             << " faces, expected " << expected.GetPointNbr() << " / "
                                             << expected.GetFaceNbr();
    if (actual.GetChecksum(kFullChecksum & ~kChecksumWithChannels) !=
        expected.GetChecksum(kFullChecksum & ~kChecksumWithChannels))
        return ::testing::AssertionFailure() << "point or face lists differ";
    if (actual.GetGlobalUVWChannel() != expected.GetGlobalUVWChannel())
        return ::testing::AssertionFailure() << "global UVW channel " << actual.GetGlobalUVWChannel()
                                             << ", expected " << expected.GetGlobalUVWChannel();
    CDependentChannels const* const a = actual.GetChannels();
    CDependentChannels const* const e = expected.GetChannels();
    const int count = a ? a->GetSize() : 0;
    const int expectedCount = e ? e->GetSize() : 0;
    if (count != expectedCount)
        return ::testing::AssertionFailure() << count << " channels, expected " << expectedCount;
    for (int i = 0; i < count; ++i) {
        CChannel const* const ca = (*a)[i];
        CChannel const* const ce = (*e)[i];
        if ((ca == nullptr) != (ce == nullptr))
            return ::testing::AssertionFailure() << "channel " << i << " present on one side only";
        if (!ca)
            continue;
        if (ca->GetType() != ce->GetType() || ca->GetChannelID() != ce->GetChannelID())
            return ::testing::AssertionFailure() << "channel " << i << " is type " << unsigned(ca->GetType())
                                                 << " ID " << ca->GetChannelID() << ", expected type "
                                                 << unsigned(ce->GetType()) << " ID " << ce->GetChannelID();
        if ((ca->GetFaceList() == nullptr) != (ce->GetFaceList() == nullptr) ||
            (ca->GetPointList() == nullptr) != (ce->GetPointList() == nullptr))
            return ::testing::AssertionFailure() << "channel " << i << " lists differ in presence";
        if (ca->GetFaceList() &&
            ca->GetFaceList()->GetChecksum(kFullChecksum) != ce->GetFaceList()->GetChecksum(kFullChecksum))
            return ::testing::AssertionFailure() << "channel " << i << " (ID " << ce->GetChannelID()
                                                 << ") faces differ";
        if (ca->GetPointList() &&
            ca->GetPointList()->GetChecksum(kFullChecksum) != ce->GetPointList()->GetChecksum(kFullChecksum))
            return ::testing::AssertionFailure() << "channel " << i << " (ID " << ce->GetChannelID()
                                                 << ") values differ";
    }
    if (actual.GetChecksum(kFullChecksum) != expected.GetChecksum(kFullChecksum))
        return ::testing::AssertionFailure() << "geometry checksum with channels differs";
    return ::testing::AssertionSuccess();
}

// Objects: both null, or same class, kind, property bits, ID, instance
// count and bag, the geometry of geometric kinds and a curve's material.
// Camera, light and dummy parameters live in the bag.
inline ::testing::AssertionResult SameObject(C3DBaseObject const* actual, C3DBaseObject const* expected,
                                             SceneCompareOptions const& options = {}) {
    if ((actual == nullptr) != (expected == nullptr))
        return ::testing::AssertionFailure() << (actual ? "unexpected object" : "object missing");
    if (!actual)
        return ::testing::AssertionSuccess();
    if (actual->GetRuntimeClassDescriptor() != expected->GetRuntimeClassDescriptor())
        return ::testing::AssertionFailure() << "object class " << actual->GetRuntimeClassDescriptor()->className
                                             << ", expected " << expected->GetRuntimeClassDescriptor()->className;
    if (actual->GetKindOf() != expected->GetKindOf())
        return ::testing::AssertionFailure() << "object kind " << unsigned(actual->GetKindOf()) << ", expected "
                                             << unsigned(expected->GetKindOf());
    if (actual->GetFlags() != expected->GetFlags())
        return ::testing::AssertionFailure() << "object flags 0x" << std::hex << actual->GetFlags()
                                             << ", expected 0x" << expected->GetFlags();
    if (options.objectIDs && actual->GetObjectID() != expected->GetObjectID())
        return ::testing::AssertionFailure() << "object ID " << actual->GetObjectID() << ", expected "
                                             << expected->GetObjectID();
    if (options.instanceCounts && actual->GetInstanceCount() != expected->GetInstanceCount())
        return ::testing::AssertionFailure() << "instance count " << actual->GetInstanceCount() << ", expected "
                                             << expected->GetInstanceCount();
    if (options.nodeBags) {
        ::testing::AssertionResult bag = SameBag(actual->GetCustomData(), expected->GetCustomData());
        if (!bag)
            return ::testing::AssertionFailure() << "object " << bag.message();
    }
    // Checksums of the kinds without geometry (camera, dummy) follow their bags.
    if (actual->GetChecksum(kFullChecksum) != expected->GetChecksum(kFullChecksum) && !expected->IsGeomObject())
        return ::testing::AssertionFailure() << "object checksum differs";
    if (expected->IsGeomObject()) {
        ::testing::AssertionResult geometry = SameGeometry(*static_cast<C3DGeomObject const*>(actual),
                                                           *static_cast<C3DGeomObject const*>(expected));
        if (!geometry)
            return geometry;
    }
    if (expected->GetKindOf() == kObjectCurve &&
        static_cast<C3DCurve const*>(actual)->GetMaterialID() != static_cast<C3DCurve const*>(expected)->GetMaterialID())
        return ::testing::AssertionFailure() << "curve material " << static_cast<C3DCurve const*>(actual)->GetMaterialID()
                                             << ", expected " << static_cast<C3DCurve const*>(expected)->GetMaterialID();
    return ::testing::AssertionSuccess();
}

// Nodes alone (not their children): name, flags, keys, bag and object.
inline ::testing::AssertionResult SameNode(C3DSceneNode const& actual, C3DSceneNode const& expected,
                                           SceneCompareOptions const& options = {}) {
    if (!(actual.GetName() == expected.GetName()))
        return ::testing::AssertionFailure() << "name \"" << actual.GetName().GetString() << "\"";
    if (actual.GetFlags() != expected.GetFlags())
        return ::testing::AssertionFailure() << "flags 0x" << std::hex << actual.GetFlags() << ", expected 0x"
                                             << expected.GetFlags();
    ::testing::AssertionResult keys = SameKeys(actual, expected);
    if (!keys)
        return keys;
    if (options.nodeBags) {
        ::testing::AssertionResult bag = SameBag(actual.GetCustomData(), expected.GetCustomData());
        if (!bag)
            return bag;
    }
    return SameObject(actual.GetBaseObject(), expected.GetBaseObject(), options);
}

// Material tables: the same IDs, and for each the name, the stored flags,
// keys, maps, vertex-colour channel and bag.
inline ::testing::AssertionResult SameMaterials(CMaterials const& actual, CMaterials const& expected) {
    if (actual.GetCount() != expected.GetCount())
        return ::testing::AssertionFailure() << actual.GetCount() << " materials, expected " << expected.GetCount();
    for (unsigned int position = expected.GetFirstMaterial(); position != kHashNoPosition;) {
        C3DMaterial const* const e = expected.GetNextMaterial(position);
        C3DMaterial const* const a = actual.FindByID(e->GetMaterialID());
        if (!a)
            return ::testing::AssertionFailure() << "material " << e->GetMaterialID() << " missing";
        const std::string where = "material " + std::to_string(e->GetMaterialID()) + " \"" +
                                  e->GetName().GetString() + "\": ";
        if (!(a->GetName() == e->GetName()))
            return ::testing::AssertionFailure() << where << "name \"" << a->GetName().GetString() << "\"";
        if ((a->GetFlags() & ~kMaterialTransientMarks) != (e->GetFlags() & ~kMaterialTransientMarks))
            return ::testing::AssertionFailure() << where << "flags 0x" << std::hex << a->GetFlags();
        if (!a->HasSameParameters(*e))
            return ::testing::AssertionFailure() << where << "keys, maps or vertex-colour channel differ";
        ::testing::AssertionResult bag = SameBag(a->GetCustomData(), e->GetCustomData());
        if (!bag)
            return ::testing::AssertionFailure() << where << bag.message();
    }
    return ::testing::AssertionSuccess();
}

// Whole scenes: the walk of both trees in order, node by node at the same
// depth; the root's keys; then materials, settings and kept-document class.
inline ::testing::AssertionResult SameScene(C3DScene const& actual, C3DScene const& expected,
                                            SceneCompareOptions const& options = {}) {
    ::testing::AssertionResult rootKeys = SameKeys(*actual.GetRoot(), *expected.GetRoot());
    if (!rootKeys)
        return ::testing::AssertionFailure() << "root: " << rootKeys.message();
    C3DNodePos a = actual.GetFirstNode(nullptr, 0, nullptr);
    C3DNodePos e = expected.GetFirstNode(nullptr, 0, nullptr);
    for (int index = 0;; ++index) {
        C3DSceneNode* const na = actual.GetNextNode(a);
        C3DSceneNode* const ne = expected.GetNextNode(e);
        if (!na && !ne)
            break;
        if (!na || !ne)
            return ::testing::AssertionFailure() << "node " << index << ": "
                                                 << (na ? "extra node \"" + std::string(na->GetName().GetString()) + "\""
                                                        : "missing \"" + std::string(ne->GetName().GetString()) + "\"");
        const std::string where =
            "node " + std::to_string(index) + " \"" + std::string(ne->GetName().GetString()) + "\": ";
        if (C3DScene::GetChildDepth(na) != C3DScene::GetChildDepth(ne))
            return ::testing::AssertionFailure() << where << "depth " << C3DScene::GetChildDepth(na) << ", expected "
                                                 << C3DScene::GetChildDepth(ne);
        if (na->GetScene() != &actual)
            return ::testing::AssertionFailure() << where << "not linked to its scene";
        ::testing::AssertionResult node = SameNode(*na, *ne, options);
        if (!node)
            return ::testing::AssertionFailure() << where << node.message();
    }
    if (options.materials) {
        ::testing::AssertionResult materials = SameMaterials(actual.GetMaterials(), expected.GetMaterials());
        if (!materials)
            return materials;
    }
    if (options.settings) {
        ::testing::AssertionResult settings = SameBag(actual.GetCustomData(), expected.GetCustomData());
        if (!settings)
            return ::testing::AssertionFailure() << "settings: " << settings.message();
    }
    if (options.keptDocument) {
        uint32_t classA = 0, classE = 0;
        const_cast<C3DScene&>(actual).GetParserData(classA, false);
        const_cast<C3DScene&>(expected).GetParserData(classE, false);
        if (classA != classE)
            return ::testing::AssertionFailure() << "kept document class '" << FourCCText(classA) << "', expected '"
                                                 << FourCCText(classE) << "'";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace scene_testing
}  // namespace kelvane
