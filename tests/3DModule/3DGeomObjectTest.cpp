// Geometry object: the archive's word sequence, a channel-carrying round
// trip, refused corrupt archives, smoothing settings, cached boxes,
// materials, channel renaming, copies and the checksum rules.
#include "3DModule/3DGeomObject.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/3DTools.h"
#include "3DModule/ChannelFaceList.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/NormalChannel.h"
#include "3DModule/UVWChannel.h"
#include "ArchiveTestTools.h"
#include "CountedMemoryRefusal.h"
#include "LiveBlockCount.h"

namespace kelvane {
namespace {

using testing_archive::ArchiveCauseOf;
using testing_archive::Bytes;
using testing_archive::Concat;
using testing_archive::ForgedCase;
using testing_archive::LoadBytes;
using testing_archive::StoreBytes;

C3DTPoint<float> const kOrigin(0, 0, 0);
constexpr unsigned int kNewID = 0xFFFFFFFF;
constexpr unsigned int kAllChecksumParts =
    kChecksumWithChannels | kChecksumValues | kChecksumFlags | CFaceList::kChecksumIndexes | CFaceList::kChecksumRecords;

// Objects are reference counted: the test's reference goes with DeleteMe.
template <class T>
using Ref = std::unique_ptr<T, bool (*)(CInstanciatedObject*)>;
template <class T>
Ref<T> Hold(T* object) {
    return Ref<T>(object, DeleteMe);
}

Bytes U32(uint32_t value) {
    return Bytes{uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

Bytes Store(C3DGeomObject& object) {
    return StoreBytes([&](CXArchive& archive) { object.Serialize(archive); });
}

// The mesh of a new cube node, taken out of the node.
Ref<C3DObject> Cube(bool withUVW) {
    std::unique_ptr<C3DSceneNode> node(CreateCube(kOrigin, 2, 2, 2, withUVW, 7, kNewID));
    C3DObject* const mesh = static_cast<C3DObject*>(node->GetBaseObject());
    node->SetObject(nullptr, false);
    return Hold(mesh);
}

// A cube carrying UV, vertex-colour and specified-normal channels.
Ref<C3DObject> ChannelCube() {
    Ref<C3DObject> cube = Cube(true);
    C3DFaceList const& faces = *cube->GetFaceList();

    CVCChannel* const vc = new CVCChannel;
    vc->GetVCPointList()->SetSize(8, false, -1);
    for (int i = 0; i < 8; ++i)
        (*vc->GetVCPointList())[i] = CVCPoint(CRGBColor(i * 30, 255 - i * 30, 7));
    vc->GetVCFaceList()->SetSize(faces.GetSize());
    CSpecNormalChannel* const normals = new CSpecNormalChannel;
    normals->GetNormalVectorList()->SetSize(6, false, -1);
    normals->GetNormalFaceList()->SetSize(faces.GetSize());
    for (int f = 0; f < faces.GetSize(); ++f) {
        int count = 0;
        int const* indexes = faces.GetFaceIndexes(unsigned(f), count);
        vc->GetVCFaceList()->SetFaceIndexes(unsigned(f), indexes, unsigned(count));
        std::vector<int> const same(size_t(count), f);
        normals->GetNormalFaceList()->SetFaceIndexes(unsigned(f), same.data(), unsigned(count));
        (*normals->GetNormalVectorList())[f] = C3DTVector<float>(float(f), 1, 0);
    }
    EXPECT_EQ(cube->AddChannel(vc), 1);
    EXPECT_EQ(cube->AddChannel(normals), 2);
    cube->SetGlobalVCChannel(vc->GetChannelID(), 0.5f);
    cube->SetSmoothAngle(0.75f);
    cube->SetSmoothMode(kNormalSmoothEdge);
    return cube;
}

void LoadInto(C3DGeomObject& object, Bytes const& bytes) {
    LoadBytes(bytes, [&](CXArchive& archive) { object.Serialize(archive); });
}

TEST(GeomObjectArchiveTest, NewObjectArchivesToTheFixedWordSequence) {
    C3DGeomObject object;
    Bytes const bag = StoreBytes([](CXArchive& archive) { CCustomData().Serialize(archive); });
    Bytes const channels = StoreBytes([](CXArchive& archive) { CDependentChannels().Serialize(archive); });
    Bytes const expected = Concat({U32(0), U32(object.GetObjectID()), bag,  // base part
                                   U32(0),                                   // no face list
                                   U32(0),                                   // no point list
                                   channels,                                 // empty channel set
                                   U32(0xBF800000),                          // smoothing angle -1.0
                                   U32(0), U32(0),                           // face mode, smoothing mode
                                   U32(0xFFFFFFFF), U32(0xFFFFFFFF),         // no global UVW / VC channel
                                   U32(0x3F800000)});                        // VC value 1.0
    EXPECT_EQ(Store(object), expected);
}

TEST(GeomObjectArchiveTest, ChannelCubeRoundTripsToEqualChecksumAndBytes) {
    Ref<C3DObject> cube = ChannelCube();
    Bytes const bytes = Store(*cube);

    C3DObject loaded;
    LoadInto(loaded, bytes);
    EXPECT_EQ(loaded.GetChecksum(kAllChecksumParts), cube->GetChecksum(kAllChecksumParts));
    EXPECT_NE(loaded.GetChecksum(kAllChecksumParts), loaded.GetChecksum(kAllChecksumParts & ~kChecksumWithChannels));
    EXPECT_EQ(loaded.GetChannels()->GetSize(), 3);
    float vcValue = 0;
    EXPECT_EQ(loaded.GetGlobalVCChannel(vcValue), cube->GetGlobalVCChannel(vcValue));
    EXPECT_EQ(vcValue, 0.5f);
    EXPECT_EQ(loaded.GetSmoothAngle(), 0.75f);
    EXPECT_EQ(loaded.GetSmoothMode(), kNormalSmoothEdge);
    EXPECT_EQ(Store(loaded), bytes);
}

TEST(GeomObjectArchiveTest, FaceGridCacheNeverReachesTheArchive) {
    Ref<C3DObject> cube = ChannelCube();
    Bytes const plain = Store(*cube);
    cube->GetFaceList()->AddDataChunk(kChunkFaceGridCache, new CGridFaceCacheMethods);
    EXPECT_EQ(Store(*cube), plain);
}

TEST(GeomObjectArchiveTest, EveryPrimitiveSurvivesTheLoadChecks) {
    std::vector<C3DSceneNode*> const nodes = {
        CreateSphere(kOrigin, 1, 3, 5, true, 0, kNewID),
        CreateCone(kOrigin, 1, 1, 5, 2, true, 0, kNewID),
        CreateCylinder(kOrigin, 1, 1, 5, 2, true, true, 0, kNewID),
        CreatePlane(kOrigin, C3DTVector<float>(1, 2, 3), 1, 1, 3, 4, true, 0, kNewID),
        CreateCapsule(kOrigin, 1, 3, 6, 2, 3, kAxisZ, 0, 0, 0),
    };
    for (C3DSceneNode* node : nodes) {
        std::unique_ptr<C3DSceneNode> owner(node);
        C3DGeomObject* const mesh = node->GetGeomObject();
        Bytes const bytes = Store(*mesh);
        C3DObject loaded;
        EXPECT_EQ(ArchiveCauseOf([&] { LoadInto(loaded, bytes); }), kArchiveNone) << node->GetName().GetString();
        EXPECT_EQ(loaded.GetChecksum(kAllChecksumParts), mesh->GetChecksum(kAllChecksumParts));
    }
}

// The bytes with the first occurrence of one text replaced by another of
// the same length.
Bytes Renamed(Bytes bytes, char const* from, char const* to) {
    size_t const length = std::strlen(from);
    for (size_t i = 0; i + length <= bytes.size(); ++i) {
        if (std::memcmp(&bytes[i], from, length) == 0) {
            std::memcpy(&bytes[i], to, length);
            return bytes;
        }
    }
    ADD_FAILURE() << from << " not found";
    return bytes;
}

Bytes ArraysMesh(std::vector<int> const& triangle) {
    float const xyz[] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    Ref<C3DObject> mesh = Hold(CreateObjectFromArrays(xyz, sizeof xyz, triangle.data(), 12, nullptr, 0));
    return Store(*mesh);
}

TEST(GeomObjectArchiveTest, CorruptArchivesAreRefused) {
    std::vector<ForgedCase> cases;
    cases.push_back({"face index past the points", ArraysMesh({0, 1, 3}), kArchiveBadIndex});
    cases.push_back({"negative face index", ArraysMesh({0, -1, 2}), kArchiveBadIndex});
    {
        Ref<C3DObject> cube = Cube(true);
        CChannel* const uvw = cube->GetChannelByIndex(0, kChannelUVW, true);
        uvw->GetFaceList()->SetSize(5);
        cases.push_back({"channel with fewer faces", Store(*cube), kArchiveBadIndex});
    }
    {
        Ref<C3DObject> cube = Cube(true);
        CChannel* const uvw = cube->GetChannelByIndex(0, kChannelUVW, true);
        int const outside[] = {0, 1, 2, 4};
        uvw->GetFaceList()->SetFaceIndexes(3, outside, 4);
        cases.push_back({"channel index past its values", Store(*cube), kArchiveBadIndex});
    }
    Bytes const good = Store(*ChannelCube());
    cases.push_back({"face list of another kind", Renamed(good, "C3DFaceList", "CVCFaceList"), kArchiveBadClass});
    cases.push_back({"point list of another kind", Renamed(good, "C3DPointList", "CVCPointList"),
                     kArchiveBadClass});
    cases.push_back({"unknown class", Renamed(good, "C3DFaceList", "C3DFaceLisX"), kArchiveBadClass});
    cases.push_back({"cut short", Bytes(good.begin(), good.end() - 2), kArchiveEndOfFile});
    for (ForgedCase const& forged : cases) {
        Ref<C3DObject> target = Cube(true);
        EXPECT_EQ(ArchiveCauseOf([&] { LoadInto(*target, forged.bytes); }), forged.cause) << forged.what;
        // A refused archive leaves an empty object that can be stored again.
        EXPECT_EQ(target->GetFaceList(), nullptr) << forged.what;
        EXPECT_EQ(target->GetPointList(), nullptr) << forged.what;
        ASSERT_NE(target->GetChannels(), nullptr) << forged.what;
        EXPECT_EQ(target->GetChannels()->GetSize(), 0) << forged.what;
        EXPECT_FALSE(Store(*target).empty()) << forged.what;
    }
}

TEST(GeomObjectArchiveTest, MissingFaceListWordDropsTheHeldList) {
    C3DGeomObject empty;
    Bytes const bytes = Store(empty);
    Ref<C3DObject> cube = Cube(false);
    LoadInto(*cube, bytes);
    EXPECT_EQ(cube->GetFaceList(), nullptr);
    EXPECT_EQ(cube->GetPointList(), nullptr);
    EXPECT_NE(cube->GetChannels(), nullptr);
}

TEST(GeomObjectTest, SmoothAngleIsClampedAndChangesOnlyOnce) {
    struct Row {
        float given;
        float held;
    } const rows[] = {{-1.0f, -1.0f}, {4.0f, 3.1415927f}, {-0.5f, 0.0f}, {1.0f, 1.0f}, {3.1415927f, 3.1415927f}};
    for (Row const& row : rows) {
        C3DGeomObject object;
        object.SetSmoothAngle(row.given);
        bool fromScene = false;
        float const angle = object.GetSmoothAngle(&fromScene);
        EXPECT_EQ(fromScene, row.held == -1.0f) << row.given;
        EXPECT_EQ(angle, fromScene ? kDefaultSmoothAngle : row.held) << row.given;
    }

    Ref<C3DObject> cube = Cube(false);
    cube->AddChannel(new CPointNormalChannel);
    cube->GetChannels()->SetFlag(kChannelAllTypes, kChannelStale, false);
    cube->SetSmoothAngle(0.5f);
    CChannel* const normals = cube->GetChannelByIndex(0, kChannelPointNormal, false);
    ASSERT_TRUE(normals);
    EXPECT_TRUE(normals->IsFlagSet(kChannelStale));
    normals->SetFlag(kChannelStale, false);
    cube->SetSmoothAngle(0.5f);
    EXPECT_FALSE(normals->IsFlagSet(kChannelStale));
    cube->SetSmoothMode(kNormalSmoothAngle);
    EXPECT_TRUE(normals->IsFlagSet(kChannelStale));
}

TEST(GeomObjectTest, ReplacingListsInvalidatesBoxesAndChannels) {
    Ref<C3DObject> cube = Cube(true);
    cube->AddChannel(new CPointNormalChannel);
    C3DTBBox<float> box;
    cube->GetBoundingBox(box, kBoxFromPoints, 0, false, nullptr);
    cube->GetChannels()->SetFlag(kChannelAllTypes, kChannelStale, false);
    cube->SetUpdateFlags(kUpdateUVW, false);

    // The same list again changes nothing.
    cube->SetPointList(cube->GetPointList(), true);
    EXPECT_FALSE(cube->GetUpdateFlags() & kUpdateUVW);

    // A list the caller still holds is swapped in without releasing the old.
    C3DPointList* const old = cube->GetPointList();
    old->AddRef();
    C3DPointList* const moved = C3DPointList::Create(nullptr);
    moved->SetSize(1, false, -1);
    (*moved)[0] = C3DTPoint<float>(5, 5, 5);
    cube->SetPointList(moved, false);
    EXPECT_EQ(old->GetRefCount(), 2);  // the object's former reference passes to the caller
    DeleteMe(old);
    DeleteMe(old);
    EXPECT_TRUE(moved->IsFlagSet(kPointListChanged));
    EXPECT_TRUE(cube->GetUpdateFlags() & kUpdateUVW);
    EXPECT_TRUE(cube->GetChannelByIndex(0, kChannelPointNormal, false)->IsFlagSet(kChannelStale));
    EXPECT_FALSE(cube->GetBoundingBox(box, kBoxFromPoints, 0, false, nullptr));  // recomputed: one point
    EXPECT_EQ(box.minimum.x, 5);
    cube->SetPointList(nullptr, true);
    EXPECT_EQ(cube->GetPointNbr(), 0);
}

TEST(GeomObjectTest, SmoothingFallsBackOnTheScene) {
    C3DScene scene;
    scene.GetCustomData().SetFloat(kSceneSmoothAngleKey, 0.25f);
    scene.GetCustomData().SetUInt(kSceneSmoothModeKey, kNormalSmoothUnweighted);
    C3DGeomObject object;
    object.SetScene(&scene);
    bool fromScene = false;
    EXPECT_EQ(object.GetSmoothAngle(&fromScene), 0.25f);
    EXPECT_TRUE(fromScene);
    EXPECT_EQ(object.GetSmoothMode(&fromScene), kNormalSmoothUnweighted);
    EXPECT_TRUE(fromScene);
    object.SetSmoothMode(kNormalSmoothEdge);
    EXPECT_EQ(object.GetSmoothMode(&fromScene), kNormalSmoothEdge);
    EXPECT_FALSE(fromScene);
}

TEST(GeomObjectTest, BoundingBoxesAreCachedUntilPointsChange) {
    Ref<C3DObject> cube = Cube(false);
    C3DTBBox<float> box;
    EXPECT_TRUE(cube->GetBoundingBox(box, kBoxFromFaces, 0, false, nullptr));
    EXPECT_EQ(box.maximum.x, 1);
    // A masked request is computed, and neither answered from the cache nor
    // kept in it: the flagged points, and the flagged faces, are those of
    // the side at x = 1.
    C3DPointList& points = *cube->GetPointList();
    for (int k = 0; k < points.GetCount(); ++k) points[k].m_flags = points[k].x > 0 ? unsigned(kPointBorder) : 0u;
    C3DFaceList& faces = *cube->GetFaceList();
    for (int f = 0; f < faces.GetSize(); ++f) {
        int n = 0;
        int const* idx = faces.GetFaceIndexes(unsigned(f), n);
        if (std::all_of(idx, idx + n, [&](int p) { return points[p].x > 0; }))
            *faces.GetFaceProperties(unsigned(f)) |= kFaceBorder;
    }
    struct {
        unsigned int source, mask;
    } const rows[] = {{kBoxFromFaces, kFaceBorder}, {kBoxFromPoints, kPointBorder}};
    for (auto const& row : rows) {
        C3DTBBox<float> masked;
        EXPECT_TRUE(cube->GetBoundingBox(masked, row.source, row.mask, true, nullptr));
        EXPECT_EQ(masked.minimum.x, 1) << row.source;
        C3DTBBox<float> full;
        EXPECT_TRUE(cube->GetBoundingBox(full, row.source, 0, false, nullptr));
        EXPECT_EQ(full.minimum.x, -1) << row.source;
        EXPECT_TRUE(cube->GetBoundingBox(masked, row.source, row.mask, true, nullptr));
        EXPECT_EQ(masked.minimum.x, 1) << row.source;
    }
    // Neither source, or an empty object: nothing.
    EXPECT_FALSE(cube->GetBoundingBox(box, 0, 0, false, nullptr));
    EXPECT_FALSE(box.IsValid());
    EXPECT_FALSE(cube->GetBoundingBox(box, kBoxFromFaces | kBoxWithNodeTM, 0, false, nullptr));

    // Through the node's transform, never cached.
    C3DSceneNode node;
    C4x4TMatrix<float> moved;
    moved.SetTranslation(10, 0, 0);
    node.AddKey(0, new C3DMatrixKey(moved));
    EXPECT_TRUE(cube->GetBoundingBox(box, kBoxFromPoints | kBoxWithNodeTM, 0, false, &node));
    EXPECT_EQ(box.maximum.x, 11);

    // All points in one place: a valid box without extent.
    for (int i = 0; i < 8; ++i)
        (*cube->GetPointList())[i] = C3DTPoint<float>(2, 2, 2);
    cube->Invalidate(kUpdatePoints, true);
    EXPECT_FALSE(cube->GetBoundingBox(box, kBoxFromPoints, 0, false, nullptr));
    EXPECT_TRUE(box.IsValid());
    C3DTPoint<float> centre;
    EXPECT_TRUE(cube->GetCG(centre));
    EXPECT_EQ(centre.x, 2);
}

TEST(GeomObjectTest, ReplaceMaterialsRenamesUsedMaterialsOnly) {
    Ref<C3DObject> cube = Cube(false);
    CMaterialCountMap map;
    EXPECT_FALSE(cube->ReplaceMaterials(map));
    map.Insert(99, 100);
    EXPECT_FALSE(cube->ReplaceMaterials(map));
    map.Insert(7, 8);
    EXPECT_TRUE(cube->ReplaceMaterials(map));
    CMaterialCountMap used;
    EXPECT_EQ(cube->GetMaterialsHashMap(used, false, true), 1u);
    unsigned int faces = 0;
    EXPECT_TRUE(used.Find(8, faces));
    EXPECT_EQ(faces, 6u);
}

TEST(GeomObjectTest, ChangeChannelIDRemapsGlobalChannelsAndMaterials) {
    C3DScene scene;
    C3DMaterial* const material = scene.GetMaterials().CreateNewMaterial(C3DMaterial::kAnyMaterialID);
    material->SetVertexColor(0, 40, 1.0f);
    Ref<C3DObject> cube = Cube(false);
    cube->ReplaceMaterial(7, material->GetMaterialID());
    cube->SetGlobalUVWChannel(20);
    cube->SetGlobalVCChannel(30, 0.25f);

    CChannelInfoMap map;
    map.Insert(CChannelInfo(20, kChannelUVW), CChannelInfo(21, kChannelUVW));
    map.Insert(CChannelInfo(30, kChannelVC), CChannelInfo(31, kChannelVC));
    map.Insert(CChannelInfo(40, kChannelVC), CChannelInfo(41, kChannelVC));
    cube->ChangeChannelID(&scene, map);
    float value = 0;
    EXPECT_EQ(cube->GetGlobalUVWChannel(), 21u);
    EXPECT_EQ(cube->GetGlobalVCChannel(value), 31u);
    EXPECT_EQ(value, 1.0f);
    EXPECT_EQ(material->GetVertexColor(0, value), 41u);
}

// A curve object: copies of curves fit curves only.
class CurveObject : public C3DGeomObject {
public:
    CurveObject() { m_kind = kObjectCurve; }
};

TEST(GeomObjectTest, InternalCopyDuplicatesListsAndChannels) {
    Ref<C3DObject> cube = ChannelCube();
    C3DBaseObject* target = nullptr;
    ASSERT_TRUE(cube->InternalCopy(target, 0, nullptr));
    Ref<C3DBaseObject> copy = Hold(target);
    C3DGeomObject* const geom = static_cast<C3DGeomObject*>(target);
    EXPECT_NE(geom->GetPointList(), cube->GetPointList());
    // Specified normals are kept; channels keep their IDs.
    EXPECT_EQ(geom->GetChecksum(kAllChecksumParts), cube->GetChecksum(kAllChecksumParts));
    EXPECT_EQ(geom->GetSmoothAngle(), 0.75f);

    CurveObject curve;
    C3DBaseObject* mesh = new C3DObject;
    EXPECT_FALSE(curve.InternalCopy(mesh, 0, nullptr));
    DeleteMe(mesh);
}

// Init made its lists and UVW channel held by no one: a refused block lost
// the lists made before it, or the channel when its place among the
// channels was refused, and the object had already dropped its old lists.
// Each refusal now keeps nothing and leaves the object as it was.
TEST(GeomObjectTest, InitRefusedItsMemoryKeepsNothingAndTheOldLists) {
    for (bool const withUVW : {false, true}) {
        SCOPED_TRACE(withUVW ? "with UVW" : "without UVW");
        ExpectEachRefusalKeepsNothing([&] {
            Ref<C3DObject> object = Hold(new C3DObject);
            return object->Init(8, 6, 4, withUVW, 4, kNewID);
        });
        ExpectEachRefusalLeavesItSound<C3DObject>(
            [](C3DObject& object) { object.Init(3, 1, 3, false, 0, kNewID); },
            [&](C3DObject& object) { object.Init(8, 6, 4, withUVW, 4, kNewID); },
            [](C3DObject const& object) {
                return std::vector<int>{object.GetPointNbr(), object.GetFaceNbr(), object.GetChannels()->GetSize()};
            },
            true);
    }
}

TEST(GeomObjectTest, FaceNormalsAreMadeForMeshesOnly) {
    Ref<C3DObject> cube = Cube(false);
    CFaceNormalChannel* const normals = cube->GetFaceNormalChannel();
    ASSERT_TRUE(normals);
    EXPECT_EQ(cube->GetFaceNormalChannel(), normals);
    EXPECT_EQ(cube->GetChannels()->GetSize(), 1);
    ASSERT_EQ(normals->GetNormalVectorList()->GetCount(), 6);
    C3DTVector<float> const top = (*normals->GetNormalVectorList())[0];  // face (1, 2, 3, 0) at y = +1
    EXPECT_FLOAT_EQ(std::fabs(top.y), 1.0f);

    CurveObject curve;
    EXPECT_EQ(curve.GetFaceNormalChannel(), nullptr);
}

TEST(GeomObjectTest, ChecksumCountsUsableChannelsOnlyWhenAsked) {
    Ref<C3DObject> cube = ChannelCube();
    unsigned int const geometry = cube->GetChecksum(kAllChecksumParts & ~kChecksumWithChannels);
    unsigned int const all = cube->GetChecksum(kAllChecksumParts);
    EXPECT_NE(geometry, all);
    cube->GetChannels()->SetFlag(kChannelAllTypes, kChannelUnusable, true);
    EXPECT_EQ(cube->GetChecksum(kAllChecksumParts), geometry);
    cube->GetChannels()->SetFlag(kChannelAllTypes, kChannelUnusable, false);
    cube->GetChannels()->SetFlag(kChannelAllTypes, kChannelGenerated, true);
    EXPECT_EQ(cube->GetChecksum(kAllChecksumParts), geometry);
}

// ---- channel keys ----------------------------------------------------------------

TEST(GeomObjectChannelKeyTest, KeysHashWithTheirThirtyTwoBitMixes) {
    // Worked out by hand from the two mixes: W32u(channel) + material and
    // W32s(point) + channel.
    struct MapRow {
        CMapChannelID key;
        uint32_t hash;
    } const mapRows[] = {
        {{0, 0}, 0x4636B9C9u},
        {{1, 2}, 0x62BAF5A2u},
        {{7, 0x12345678u}, 0xD02F46C4u},
        {{0x80000000u, 5}, 0xA31BDCE9u},
    };
    for (MapRow const& row : mapRows)
        EXPECT_EQ(CHashMethods<CMapChannelID>::HashValue(row.key), row.hash) << row.key.channelID;
    struct PointRow {
        ChannelPt key;
        uint32_t hash;
    } const pointRows[] = {
        {{0, 0}, 0u},
        {{1, 2}, 0x46E9572Cu},
        {{7, 0x12345678u}, 0x731604CFu},
        {{5, 0x80000000u}, 0x5CE4DCE9u},  // the point mixes as a signed value
        {{1, 0xFFFFFFFFu}, 0x2374039Bu},
    };
    for (PointRow const& row : pointRows)
        EXPECT_EQ(CHashMethods<ChannelPt>::HashValue(row.key), row.hash) << row.key.point;
    EXPECT_FALSE(CHashMethods<ChannelPt>::IsEqual(ChannelPt{1, 2}, ChannelPt{2, 1}));
}

TEST(GeomObjectChannelKeyTest, ChannelTableIsWalkedInTheOrderItsHashGives) {
    // The first entry of a material met in this walk is the channel that
    // merging uses for the material's faces.
    CMapChannelTable table;
    for (unsigned int channel = 1; channel <= 5; ++channel)
        table.Insert(CMapChannelID{channel, 9});
    std::vector<unsigned int> walked;
    for (unsigned int pos = table.GetFirstPos(); pos != kHashNoPosition;) {
        CMapChannelID entry;
        table.GetNext(pos, entry);
        walked.push_back(entry.channelID);
    }
    EXPECT_EQ(walked, (std::vector<unsigned int>{1, 4, 3, 5, 2}));
}

}  // namespace
}  // namespace kelvane
