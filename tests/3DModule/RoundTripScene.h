// A scene that holds one of everything a scene file stores, for round trips
// of the scene writers and readers (and the fuzz seeds): every object kind,
// every mesh channel kind, back-face materials, node keys of every class
// with a TCB curve, hidden and selected nodes, a shared object, materials
// with keys and all five maps, and the scene settings. No test framework.
#pragma once

#include <initializer_list>
#include <vector>

#include "3DModule/3DBaseObject.h"
#include "3DModule/3DCamera.h"
#include "3DModule/3DCurve.h"
#include "3DModule/3DDummy.h"
#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DKeyCurve.h"
#include "3DModule/3DKeyframe.h"
#include "3DModule/3DLight.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/3DTools.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/MaterialMap.h"
#include "3DModule/NormalChannel.h"
#include "3DModule/UVWChannel.h"
#include "BitmapModule/Color.h"
#include "ToolsModule/posix/XStringTools.h"

namespace kelvane {
namespace scene_testing {

// IDs the round-trip scene uses.
constexpr unsigned int kRoundTripUVChannel = 20000;
// Only the diffuse map refers to this ID; the mesh gets no channel with it, so the number has to
// survive on the material alone.
constexpr unsigned int kRoundTripBackUVChannel = 20001;
constexpr unsigned int kRoundTripColorChannel = 20002;
constexpr unsigned int kRoundTripNormalChannel = 20003;
constexpr unsigned int kRoundTripFrontMaterial = 1;
constexpr unsigned int kRoundTripBackMaterial = 2;
constexpr unsigned int kRoundTripCurveMaterial = 3;

// Replaces the list's faces with the given ones, one inner vector per face. The size is set first
// because the faces are then filled in by index; corner counts may differ from face to face.
inline void FillFaces(CFaceList& list, std::vector<std::vector<int> > const& faces) {
    list.SetSize(static_cast<int>(faces.size()), kSetSizeDefault, 0);
    for (size_t i = 0; i < faces.size(); ++i)
        list.SetFaceIndexes(static_cast<unsigned int>(i), faces[i].data(), static_cast<unsigned int>(faces[i].size()));
}

// The reverse of FillFaces: copies the indexes out, so the result does not depend on the list
// afterwards. GetFaceIndexes reports the corner count through n, which bounds each copy.
inline std::vector<std::vector<int> > FacesOf(CFaceList const& list) {
    std::vector<std::vector<int> > faces;
    for (int i = 0; i < list.GetSize(); ++i) {
        int n = 0;
        int const* const indexes = list.GetFaceIndexes(static_cast<unsigned int>(i), n);
        faces.emplace_back(indexes, indexes + n);
    }
    return faces;
}

// One key of each class on the node or material; the translation carries a
// TCB curve.
inline void AddKeysOfEveryClass(C3DKeyframable& target) {
    C4x4TMatrix<float> matrix;
    matrix.SetIdentity();
    // One element away from identity, so a matrix key that was dropped to its default shows up as
    // a difference.
    matrix[3] = 7;
    // The keys in this function are made with new and not deleted here: the target has to take
    // them over in AddKey.
    target.AddKey(0, new C3DMatrixKey(matrix));
    C3DVectorKey* const pivot = new C3DVectorKey(kKeyPivot);
    pivot->SetVector(C3DTVector<float>(0.5f, 0, -0.5f));
    target.AddKey(0, pivot);
    C3DScaleKey* const scale = new C3DScaleKey(kKeyScale);
    scale->SetVector(C3DTVector<float>(1, 2, 3));
    target.AddKey(10, scale);
    // Two keys at different times whose x equals the time (0 and 20), so mixed-up times or values
    // show.
    for (int time : {0, 20}) {
        C3DTranslateKey* const move = new C3DTranslateKey(kKeyTranslate);
        move->SetVector(C3DTVector<float>(float(time), 1, 2));
        // The key creates the curve and keeps hold of it; the returned pointer only serves to fill
        // it in. The static cast is right only because the TCB kind is requested.
        C3DTCBCurve* const curve = static_cast<C3DTCBCurve*>(move->CreateCurve(kKeyCurveTCB));
        // The three fractions are exact in binary floating point, so SameCurve can compare them
        // with == after a round trip.
        curve->tension = 0.25f;
        curve->continuity = -0.5f;
        curve->bias = 0.75f;
        curve->easeTo = 10;
        curve->easeFrom = 5;
        target.AddKey(time, move);
    }
    target.AddKey(5, new C3DRotateKey(0.5f, C3DTVector<float>(0, 0, 1)));
    // From here on each key has a four-character code of its own besides its class, which keeps
    // the keys sharing time 0 apart.
    C3DFloatKey* const f = new C3DFloatKey(xKeyID(kKeyClassFloat, xFourCC("TFLT")));
    f->value = 1.5f;
    // A record in the key's own bag, which SameKeys compares separately from the key's value.
    f->GetCustomData().SetInt(xFourCC("ORIG"), 3);
    target.AddKey(0, f);
    C3DDoubleKey* const d = new C3DDoubleKey(xKeyID(kKeyClassDouble, xFourCC("TDBL")));
    d->value = -2.25;
    target.AddKey(0, d);
    C3DIntKey* const i = new C3DIntKey(xKeyID(kKeyClassInt, xFourCC("TINT")));
    i->value = -7;
    target.AddKey(0, i);
    C3DUIntKey* const u = new C3DUIntKey(xKeyID(kKeyClassUInt, xFourCC("TUNT")));
    // 4294967280, above the largest signed 32-bit value; read back as a signed int it would turn
    // into -16.
    u->value = 0xFFFFFFF0u;
    target.AddKey(0, u);
    C3DColorKey* const c = new C3DColorKey(xKeyID(kKeyClassColor, xFourCC("TCOL")));
    // Four different components, so a swapped colour order or a lost alpha cannot go unnoticed.
    c->value = CRGBColor(10, 20, 30, 40);
    target.AddKey(0, c);
}

// The cube: 8 points, 6 quads with front material 1 and back material 2, a
// UVW channel, a vertex-colour channel and specified normals.
inline C3DSceneNode* MakeRoundTripMesh() {
    C3DSceneNode* const node =
        CreateCube(C3DTPoint<float>(1, 2, 3), 2, 2, 2, true, kRoundTripFrontMaterial, kRoundTripUVChannel);
    C3DGeomObject* const mesh = node->GetGeomObject();
    C3DFaceList* const faces = mesh->GetFaceList();
    // Copied once for reuse: the colour channel has one value per mesh point, so its faces use the
    // same indexes as the mesh. The normals have one value per face and need faces of their own.
    const std::vector<std::vector<int> > corners = FacesOf(*faces);
    for (int face = 0; face < faces->GetSize(); ++face)
        faces->SetBackFaceMaterial(static_cast<unsigned int>(face), kRoundTripBackMaterial);

    CVCChannel* const colors = new CVCChannel(kRoundTripColorChannel);
    CVCPointList& colorValues = *colors->GetVCPointList();
    colorValues.SetSize(mesh->GetPointNbr(), false, -1);
    // With 8 points the first component runs from 0 to 210 and the second from 255 down to 45.
    // From a tenth point on, i * 30 would pass 255 and no longer fit a byte.
    for (int i = 0; i < mesh->GetPointNbr(); ++i)
        colorValues[i] = CVCPoint(CRGBColor(i * 30, 255 - i * 30, 7, 200));
    FillFaces(*colors->GetFaceList(), corners);
    mesh->AddChannel(colors);

    CSpecNormalChannel* const normals = new CSpecNormalChannel(kRoundTripNormalChannel);
    C3DVectorList& vectors = *static_cast<C3DVectorList*>(normals->GetPointList());
    vectors.SetSize(faces->GetSize(), false, -1);
    const C3DTVector<float> axes[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    std::vector<std::vector<int> > normalFaces;
    for (int face = 0; face < faces->GetSize(); ++face) {
        // The remainder keeps the lookup inside the six-entry table whatever the face count.
        vectors[face] = axes[face % 6];
        // This builds a vector of as many entries as the face has corners, each holding the face
        // number: face 2 of the cube becomes {2, 2, 2, 2}. All corners of a face thus share one
        // normal.
        normalFaces.emplace_back(corners[size_t(face)].size(), face);
    }
    FillFaces(*normals->GetFaceList(), normalFaces);
    mesh->AddChannel(normals);
    // This record sits on the object, not the node, so the instance node that shares the mesh sees
    // it as well.
    mesh->GetCustomData().SetInt(xFourCC("MTST"), 11);
    return node;
}

inline C3DMaterial* AddRoundTripMaterial(C3DScene& scene, unsigned int id, const char* name) {
    C3DMaterial* const material = scene.CreateNewMaterial(id);
    material->SetName(name);
    return material;
}

// A new scene (the caller deletes it):
//   root
//   +- "group" (selected, a bag value)
//   |  +- "mesh" (keys of every class, a bag value)
//   |  +- "curve" (material 3)
//   |  +- "inner" (hidden group)
//   |     +- "patch"
//   +- "camera" (hidden)
//   +- "light" (selected)
//   +- "dummy" (type 'LOOK')
//   +- "instance" (sharing the mesh)
// with materials 1 (keys, all five maps, a back-face channel), 2 and 3, and
// every scene setting.
inline C3DScene* MakeRoundTripScene() {
    C3DScene* const scene = new C3DScene;
    C3DObjectCreator creator;

    C3DSceneNode* const group = new C3DSceneNode(creator.GetNewGroupObject());
    group->SetName("group");
    group->SetFlags(kNodeSelected, true);
    group->GetCustomData().SetInt(xFourCC("GTST"), 5);
    // A null parent places the node directly under the root. SameScene walks both trees in order,
    // so moving these AddNode calls can change the sequence it expects.
    scene->AddNode(nullptr, group, true);

    C3DSceneNode* const mesh = MakeRoundTripMesh();
    mesh->SetName("mesh");
    AddKeysOfEveryClass(*mesh);
    // The node's own bag, apart from the object's bag filled in MakeRoundTripMesh; losing either
    // one shows up as a different failure.
    mesh->GetCustomData().SetDouble(xFourCC("NTST"), 0.125);
    scene->AddNode(group, mesh, true);

    C3DCurve* const curve = static_cast<C3DCurve*>(creator.GetNewCurveObject());
    C3DPointList& curvePoints = *curve->GetPointList();
    curvePoints.SetSize(4, false, -1);
    // Points on a parabola, (0,0), (1,1), (2,4) and (3,9), so that a changed point order is
    // visible.
    for (int i = 0; i < 4; ++i)
        curvePoints[i] = C3DTPoint<float>(float(i), float(i * i), 0);
    curve->SetMaterialID(kRoundTripCurveMaterial);
    C3DSceneNode* const curveNode = new C3DSceneNode(curve);
    curveNode->SetName("curve");
    scene->AddNode(group, curveNode, true);

    C3DSceneNode* const inner = new C3DSceneNode(creator.GetNewGroupObject());
    inner->SetName("inner");
    // Only the group carries the flag; the patch below it is not marked, so a reader that pushes
    // the flag down to children fails the comparison.
    inner->SetFlags(kNodeHidden, true);
    scene->AddNode(group, inner, true);

    C3DGeomObject* const patch = static_cast<C3DGeomObject*>(creator.GetNewPatchObject());
    C3DPointList& patchPoints = *patch->GetPointList();
    patchPoints.SetSize(9, false, -1);
    // A 3 by 3 grid: i % 3 is the column, i / 3 the row, and odd points are raised by 0.5. Point
    // 5, for instance, lies at (2, 1, 0.5).
    for (int i = 0; i < 9; ++i)
        patchPoints[i] = C3DTPoint<float>(float(i % 3), float(i / 3), float((i % 2) * 0.5));
    // Each quad runs around one grid cell. In the first, 0 and 1 are in the lower row and 4 and 3
    // in the row above, taken backwards so that the outline does not cross itself.
    FillFaces(*patch->GetFaceList(), {{0, 1, 4, 3}, {1, 2, 5, 4}, {3, 4, 7, 6}, {4, 5, 8, 7}});
    C3DSceneNode* const patchNode = new C3DSceneNode(patch);
    patchNode->SetName("patch");
    scene->AddNode(inner, patchNode, true);

    C3DCamera* const camera = static_cast<C3DCamera*>(creator.GetNewCamera());
    camera->SetProjection(kCameraOrthographic);
    camera->SetFov(0.6);
    camera->SetAspectRatio(1.5);
    camera->SetZoom(2);
    camera->SetNearFarClip(0.1, 500);
    camera->SetFocusDistance(12);
    camera->SetAperture(2.8);
    // The target is a node ID kept as an int, not a pointer, and it is taken after the mesh node
    // has joined the scene.
    camera->SetTarget(int(mesh->GetNodeID()));
    C3DSceneNode* const cameraNode = new C3DSceneNode(camera);
    cameraNode->SetName("camera");
    cameraNode->SetFlags(kNodeHidden, true);
    cameraNode->AddKey(0, new C3DRotateKey(1.0f, C3DTVector<float>(0, 1, 0)));
    scene->AddNode(nullptr, cameraNode, true);

    C3DLight* const light = static_cast<C3DLight*>(creator.GetNewLight());
    light->SetLightKind(kLightSpot);
    light->SetColor(CRGBColor(255, 240, 200, 255));
    light->SetIntensity(0.8);
    // Inner and outer values differ for both the radii and the angles, so a reader that swaps a
    // pair is caught.
    light->SetInnerRadius(1);
    light->SetOuterRadius(10);
    light->SetInnerAngle(0.3);
    light->SetOuterAngle(0.7);
    C3DSceneNode* const lightNode = new C3DSceneNode(light);
    lightNode->SetName("light");
    lightNode->SetFlags(kNodeSelected, true);
    scene->AddNode(nullptr, lightNode, true);

    C3DDummy* const dummy = static_cast<C3DDummy*>(creator.GetNewDummy());
    dummy->SetType(DummyType(xFourCC("LOOK")));
    C3DSceneNode* const dummyNode = new C3DSceneNode(dummy);
    dummyNode->SetName("dummy");
    scene->AddNode(nullptr, dummyNode, true);

    // The new node shares the mesh object instead of copying it. SameObject compares instance
    // counts by default, so a reader that duplicates the geometry fails there.
    C3DSceneNode* const instance = C3DScene::CreateInstance(mesh);
    instance->SetName("instance");
    instance->AddKey(0, new C3DScaleKey(kKeyScale));
    scene->AddNode(nullptr, instance, true);

    // Mesh and curve name their materials by number only, which is why the table can be filled
    // after the nodes are in place.
    C3DMaterial* const front = AddRoundTripMaterial(*scene, kRoundTripFrontMaterial, "front");
    front->SetAmbientColor(0, CRGBColor(10, 10, 10, 255));
    front->SetDiffuseColor(0, CRGBColor(200, 100, 50, 255));
    // A second diffuse key at time 30 makes this colour animated, while the other parameters have
    // a single key at time 0.
    front->SetDiffuseColor(30, CRGBColor(50, 100, 200, 255));
    front->SetSpecularColor(0, CRGBColor(255, 255, 255, 255));
    front->SetAmbientFactor(0, 0.5f);
    front->SetDiffuseFactor(0, 0.9f);
    front->SetSpecularFactor(0, 0.3f);
    front->SetTransparencyFactor(0, 0.25f);
    front->SetBumpFactor(0, 0.1f);
    front->SetReflectionFactor(0, 0.2f);
    front->SetRefractionFactor(0, 1.33f);
    front->SetSmoothAngle(0, 0.5f);
    front->SetVertexColor(0, kRoundTripColorChannel, 0.75f);
    front->SetFlags(kMaterialBackUVWChannel | kMaterialReaderMark, true);
    front->GetCustomData().SetInt(xFourCC("MATT"), 9);
    // Each row pairs a map type with a different projection, so the five maps also cover five
    // projections.
    const struct {
        MapType type;
        const char* file;
        MapProjection projection;
    } maps[] = {
        {kMapDiffuse, "maps/wood.png", kMapUVW},        {kMapAmbient, "maps/ambient.jpg", kMapPlanar},
        {kMapSpecular, "maps/shine.png", kMapCylindrical}, {kMapTransparency, "maps/cut.png", kMapSpherical},
        {kMapBump, "maps/bump.png", kMapBox},
    };
    for (auto const& entry : maps) {
        CMaterialMap* const map = front->AddMaterialMap(entry.file, kRoundTripUVChannel, entry.type, entry.projection);
        map->SetAxis(kMapAxisY);
        // Tiling and offset differ between the axes, so exchanged components are noticed.
        map->SetTile(0, C3DTVector<float>(2, 3, 1));
        map->SetTranslation(0, C3DTVector<float>(0.5f, 0.25f, 0));
    }
    // Fetched again by type because the loop keeps no pointers. Only this map gets a second
    // channel, an alpha file and a rotation key, so the other four cover a map without them.
    CMaterialMap* const diffuse = front->GetMaterialMap(kMapDiffuse);
    diffuse->SetChannelID(kRoundTripBackUVChannel, false);
    diffuse->SetAlphaFileName("maps/wood-alpha.png");
    // Made from angle and axis: the record stores those and the reader
    // rebuilds the matrix from them (a quaternion-made matrix can differ in
    // its last bits).
    diffuse->AddKey(10, new C3DRotateKey(0.5f, C3DTVector<float>(0, 0, 1)));
    // Materials 2 and 3 have just a name and one diffuse key, which covers records where the other
    // parameters were not set.
    AddRoundTripMaterial(*scene, kRoundTripBackMaterial, "back")->SetDiffuseColor(0, CRGBColor(0, 255, 0, 255));
    AddRoundTripMaterial(*scene, kRoundTripCurveMaterial, "line")->SetDiffuseColor(0, CRGBColor(0, 0, 255, 255));

    scene->SetUnit(kUnitCentimetre);
    scene->SetScaleFactor(2.54);
    scene->SetSmoothAngle(0.7f, false);
    scene->SetSmoothMode(kNormalSmoothAngle, false);
    scene->SetPatchLevel(2);
    CXStringArray folders;
    folders.Add(CXTString<char>("/textures/"));
    scene->GetCustomData().SetStringArray(kSceneTexturePathsKey, folders);
    // An integer next to the string array, so the scene's bag holds records of more than one type.
    scene->GetCustomData().SetInt(xFourCC("STST"), 1234);
    return scene;
}

}  // namespace scene_testing
}  // namespace kelvane
