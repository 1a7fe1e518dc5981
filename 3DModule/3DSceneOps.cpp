// Scene-wide geometry operations of C3DScene: up-axis conversion, axis swap,
// baking transforms into the geometry, uniform scaling, normals and UVW
// generation, border disconnection, cleaning and the removal of empty group
// nodes. Each decides which objects take part and hands the work to the
// object's own operation; the per-object loops run in parallel.
#include <omp.h>

#include <cmath>

#include "3DModule/3DGeomObject.h"
#include "3DModule/3DKeyframe.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DScene.h"
#include "3DModule/GeomInfo.h"
#include "3DModule/Io3dmgrConfig.h"
#include "3DModule/MaterialMap.h"
#include "ToolsModule/LogFile.h"
#include "ToolsModule/OutOfMemoryGuard.h"
#include "ToolsModule/ThreadRegistry.h"
#include "ToolsModule/XTime.h"

namespace kelvane {

namespace {

// cos 90° as the double computation leaves it, rounded to float: rotation
// blocks keep it where a plain 0 would be expected, so that a file written
// back carries the same matrices a round trip through the maths gives.
float const kCos90 = static_cast<float>(std::cos(3.14159265358979323846 / 2.0));

// Flags of GenerateNormals: the first set of these picks the normals made;
// the whole word also goes to the specified-normal generator.
enum : unsigned int {
    kPointNormals = 0x4,
    kFaceNormals = 0x8,
    kSpecifiedNormals = 0x10,
};

// A matrix from the rows of its 3x3 part; the rest is the identity's.
C4x4TMatrix<float> rotationRows(float const (&rows)[3][3]) {
    C4x4TMatrix<float> matrix;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            matrix.m[r][c] = rows[r][c];
    return matrix;
}

// The Y-up to Z-up rotation about X (file Y becomes Z) and its inverse.
C4x4TMatrix<float> yUpToZUp() { return rotationRows({{1, 0, 0}, {0, kCos90, -1}, {0, 1, kCos90}}); }
C4x4TMatrix<float> zUpToYUp() { return rotationRows({{1, 0, 0}, {0, kCos90, 1}, {0, -1, kCos90}}); }
// The rotation about Y that follows it for an X-up file, and its inverse.
C4x4TMatrix<float> xUpTurn() { return rotationRows({{kCos90, 0, -1}, {0, 1, 0}, {1, 0, kCos90}}); }
C4x4TMatrix<float> xUpTurnBack() { return rotationRows({{kCos90, 0, 1}, {0, 1, 0}, {-1, 0, kCos90}}); }

// The rotation that orients the scene; the identity for modes without one.
C4x4TMatrix<float> orientationMatrix(_UP_AXIS_MODE mode, bool import) {
    switch (mode) {
        case kUpAxisY: return import ? yUpToZUp() : zUpToYUp();
        case kUpAxisX: return import ? xUpTurn() * yUpToZUp() : zUpToYUp() * xUpTurnBack();
        default: return C4x4TMatrix<float>();
    }
}

// The node's matrix key at time 0, made when missing.
C3DMatrixKey* matrixKeyAtTimeZero(C3DSceneNode* node) {
    return static_cast<C3DMatrixKey*>(node->CreateKey(0, kKeyMatrix, 0));
}

// Replaces the node's time-0 matrix M by edit(M).
template <class EDIT>
void editTimeZeroMatrix(C3DSceneNode* node, EDIT edit) {
    C3DMatrixKey* const key = matrixKeyAtTimeZero(node);
    if (!key)
        return;
    C4x4TMatrix<float> matrix = key->ToMatrix();
    edit(matrix);
    key->SetMatrix(matrix);
    node->KeyframesChanged(kKeyMatrix);
}

// Runs body(object) on the geometric object of every node, each by one
// thread, with the project's thread count and chunk size.
template <class BODY>
void forEachObjectInParallel(C3DSceneNodeArray const& nodes, BODY body) {
    int const count = nodes.GetSize();
    int const chunk = static_cast<int>(OMPGetScheduleChunkSize(static_cast<uint32_t>(count)));
    // The objects' operations throw only for want of memory, raised again on
    // the calling thread once the loop is done.
    COutOfMemoryGuard guard;
#pragma omp parallel for num_threads(OMPGetMaxThreadCount()) schedule(dynamic, chunk)
    for (int i = 0; i < count; ++i)
        guard.Run([&] { body(nodes[i]->GetGeomObject()); });
    guard.RaiseIfRanOut();
}

}  // namespace

// ---- placement ------------------------------------------------------------------------------

bool C3DScene::OrientScene(_UP_AXIS_MODE mode, bool import) {
    if (mode == kUpAxisKeep)
        return false;
    C4x4TMatrix<float> const rotation = orientationMatrix(mode, import);
    for (CTreeNode* child = CTree::GetChild(GetRoot()); child; child = CTree::GetRight(child))
        editTimeZeroMatrix(static_cast<C3DSceneNode*>(child),
                           [&rotation](C4x4TMatrix<float>& matrix) { matrix = rotation * matrix; });
    return true;
}

bool C3DScene::SwapCoordinates(int code) {
    if (code == 0)
        return false;
    unsigned int const mask = static_cast<unsigned int>(code);
    C3DNodePos cursor = GetFirstNode(0xFFFFFFFF, kWalkSharedOnce, nullptr, nullptr);
    while (C3DSceneNode* const node = GetNextNode(cursor))
        node->SwapPoints(mask);
    cursor = GetFirstNode(0xFFFFFFFF, 0, nullptr, nullptr);
    while (C3DSceneNode* const node = GetNextNode(cursor))
        node->SwapTransformations(mask);
    for (unsigned int pos = GetFirstMaterial(); pos != kHashNoPosition;) {
        C3DMaterial* const material = GetNextMaterial(pos);
        for (MapType type : {kMapDiffuse, kMapAmbient, kMapSpecular, kMapTransparency, kMapBump})
            if (CMaterialMap* const map = material->GetMaterialMap(type))
                map->SwapCoordinates(mask);
    }
    return true;
}

void C3DScene::ConvertToGlobalCoordinates(C3DSceneNode* start) {
    C3DSceneNode* const top = start ? start : GetRoot();
    bool const fromRoot = top == GetRoot();
    C3DNodePos cursor = GetFirstNode(0xFFFFFFFF, kWalkInsideStart, top, nullptr);
    while (C3DSceneNode* const node = GetNextNode(cursor)) {
        C4x4TMatrix<float> global;
        node->GetNodeTM(m_currentTime, global, fromRoot);
        if (global.IsIdentity())
            continue;
        node->DeleteObjectInstanciation();
        node->GetBaseObject()->MatrixTransform(global);
    }
    // The keys go only now: every node above was read with its ancestors' keys.
    // A node without object loses its keys too: they are baked into the
    // geometry below it, and kept they would place it a second time.
    if (fromRoot)
        GetRoot()->DeleteAllKeys();
    cursor = GetFirstNode(0xFFFFFFFF, kWalkInsideStart | kWalkNodesWithoutObject, top, nullptr);
    while (C3DSceneNode* const node = GetNextNode(cursor))
        node->DeleteAllKeys();
}

void C3DScene::Scale(C3DTVector<float> const& factors) {
    for (CTreeNode* child = CTree::GetChild(GetRoot()); child; child = CTree::GetRight(child))
        editTimeZeroMatrix(static_cast<C3DSceneNode*>(child), [&factors](C4x4TMatrix<float>& matrix) {
            matrix.PreScale(factors.x, factors.y, factors.z);
        });
}

// ---- normals, UVW, seams, cleaning ----------------------------------------------------------

bool C3DScene::GenerateNormals(C3DSceneNode* start, unsigned int flags, _NormalSmoothMode mode) {
    uint64_t const begin = timeGetTick();
    C3DSceneNodeArray nodes;
    GetNodesByType(start, kObjectGeometric, nodes, true, true);

    // New specified-normal channels are made here, in node order, so that
    // their IDs do not depend on which thread reaches an object first.
    if (flags & kSpecifiedNormals) {
        for (int i = 0; i < nodes.GetSize(); ++i) {
            C3DGeomObject* const object = nodes[i]->GetGeomObject();
            if (object->GetChannels() && !object->GetChannelByIndex(0, kChannelSpecNormal, false))
                object->AddChannel(new CSpecNormalChannel(CChannel::CreateID()));
        }
    }

    LogFileAddTab(true);
    forEachObjectInParallel(nodes, [flags, mode](C3DGeomObject* object) {
        if (flags & kSpecifiedNormals) {
            auto* const channel =
                static_cast<CSpecNormalChannel*>(object->GetChannelByIndex(0, kChannelSpecNormal, false));
            if (!channel)
                return;
            CGeomInfo context(object);
            channel->GenerateNormals(&context, flags, object->GetSmoothAngle(), mode);
        } else if (flags & kPointNormals) {
            object->GetPointNormalChannel();
        } else if (flags & kFaceNormals) {
            object->GetFaceNormalChannel();
        }
    });
    LogFileAddTab(false);
    WriteToLogFile("C3DScene::GenerateNormals time %d ms\n", static_cast<int>(timeGetTick() - begin));
    return true;
}

bool C3DScene::GenerateUVW() {
    CHashTable<CMaterialMap*> maps;
    maps.InitHashTable(23);
    CMaterialCountMap used;
    bool any = false;
    C3DNodePos cursor = GetFirstNode(kObjectGeometric, kWalkSharedOnce, nullptr, nullptr);
    C3DGeomObject* object = nullptr;
    while (GetNextNode(object, cursor)) {
        any = object->GenerateUVW(this, 0) || any;
        // Once any channel exists, every later object's maps are switched
        // too, whether or not it made a channel itself.
        if (!any)
            continue;
        object->GetMaterialsHashMap(used, true, true);
        for (unsigned int pos = used.GetFirstPos(); pos != kHashNoPosition;) {
            unsigned int id = 0, faces = 0;
            used.GetNext(pos, id, faces);
            if (!m_materials.IsGenerateUVWNeeded(id, kMapDiffuse))
                continue;
            C3DMaterial* const material = m_materials.FindByID(id);
            CMaterialMap* const map = material ? material->GetDiffuseMaps() : nullptr;
            if (!map)
                continue;
            maps.Insert(map);
            if (CChannel* const channel = object->GetChannelByID(map->GetChannelID(true), kChannelUVW))
                channel->SetFlag(kChannelGenerated, false);
        }
    }
    for (unsigned int pos = maps.GetFirstPos(); pos != kHashNoPosition;) {
        CMaterialMap* map = nullptr;
        maps.GetNext(pos, map);
        map->SetProjection(kMapUVW);
        map->ResetTransformation();
    }
    return any;
}

bool C3DScene::DisconnectBorderFaces(unsigned int channelMask, unsigned int pointBits, unsigned int faceBits) {
    C3DSceneNodeArray nodes;
    GetNodesByType(nullptr, kObjectGeometric, nodes, true, true);
    int any = 0;
    forEachObjectInParallel(nodes, [&](C3DGeomObject* object) {
        if (object->IsFlagSet(kObjectEmpty))
            return;
        if (object->DisconnectBorderFaces(channelMask, pointBits, faceBits, nullptr, false, nullptr)) {
#pragma omp atomic write
            any = 1;
        }
    });
    return any != 0;
}

void C3DScene::Clean() {
    C3DSceneNodeArray nodes;
    GetNodesByType(nullptr, kObjectGeometric, nodes, true, true);
    forEachObjectInParallel(nodes, [](C3DGeomObject* object) {
        if (!object->IsFlagSet(kObjectEmpty))
            object->Clean();
    });
}

// ---- groups ---------------------------------------------------------------------------------

void C3DScene::CleanGroups(bool keepSingleChildren) {
    if (keepSingleChildren) {
        // Only group leaves go, so one walk from the bottom up does it: a
        // node comes after its whole subtree, which is gone when it was all
        // groups.
        C3DSceneNodeArray nodes;
        C3DNodePos cursor = GetFirstNode(0xFFFFFFFF, 0, nullptr, nullptr);
        while (C3DSceneNode* const node = GetNextNode(cursor))
            nodes.Add(node);
        for (int i = nodes.GetSize() - 1; i >= 0; --i)
            if (!CTree::GetChild(nodes[i]) && nodes[i]->GetBaseObject()->GetKindOf() == kObjectGroup)
                RemoveNode(nodes[i], true);
        return;
    }
    // Each pass stops at its first change and the next one resumes at the
    // changed node's parent, which may have become a leaf itself. The cursor
    // moves on only past a node left alone: finding the node after a leaf
    // climbs its parents, and doing that for the leaf about to change would
    // cost a climb of the whole chain per level lifted or removed.
    C3DSceneNode* restart = nullptr;
    for (bool changed = true; changed;) {
        changed = false;
        unsigned int const flags = restart ? kWalkFromStart : 0u;
        C3DNodePos cursor = GetFirstNode(0xFFFFFFFF, flags, restart, nullptr);
        for (C3DSceneNode* node = cursor.GetNode(); node; cursor.AdvanceFrom(node), node = cursor.GetNode()) {
            if (CTree::GetChild(node))
                continue;
            C3DSceneNode* const parent = GetParent(node);
            C3DSceneNode* const next = IsSceneRoot(parent) ? nullptr : parent;
            if (node->GetBaseObject()->GetKindOf() == kObjectGroup) {
                RemoveNode(node, true);
                restart = next;
                changed = true;
                break;
            }
            if (IsSceneRoot(parent) || GetChildCount(parent, 0xFFFFFFFF) != 1)
                continue;
            // The lone leaf takes its parent's place, the parent's own
            // transform folded into its time-0 matrix.
            C4x4TMatrix<float> parentMatrix;
            parent->GetObjectLocalTM(0, parentMatrix);
            editTimeZeroMatrix(node, [&parentMatrix](C4x4TMatrix<float>& matrix) { matrix = parentMatrix * matrix; });
            C3DSceneNode* const grandParent = GetParent(parent);
            RemoveNode(node, false);
            AddNode(grandParent, node, false);
            RemoveNode(parent, true);
            restart = IsSceneRoot(grandParent) ? nullptr : grandParent;
            changed = true;
            break;
        }
    }
}

// ---- free functions -------------------------------------------------------------------------

CQuaternion QuaternionFromMatrix33(C4x4TMatrix<float> const& m) {
    float const t = 1.0f + m.m[0][0] + m.m[1][1] + m.m[2][2];
    if (t > 1e-5f) {
        float const s = 2.0f * std::sqrt(t);
        return CQuaternion((m.m[2][1] - m.m[1][2]) / s, (m.m[0][2] - m.m[2][0]) / s, (m.m[1][0] - m.m[0][1]) / s,
                           s / 4.0f);
    }
    if (m.m[0][0] > m.m[1][1] && m.m[0][0] > m.m[2][2]) {
        float const s = 2.0f * std::sqrt(1.0f + m.m[0][0] - m.m[1][1] - m.m[2][2]);
        return CQuaternion(s / 4.0f, (m.m[1][0] + m.m[0][1]) / s, (m.m[0][2] + m.m[2][0]) / s,
                           (m.m[2][1] - m.m[1][2]) / s);
    }
    if (m.m[1][1] > m.m[2][2]) {
        float const s = 2.0f * std::sqrt(1.0f + m.m[1][1] - m.m[0][0] - m.m[2][2]);
        return CQuaternion((m.m[1][0] + m.m[0][1]) / s, s / 4.0f, (m.m[2][1] + m.m[1][2]) / s,
                           (m.m[0][2] - m.m[2][0]) / s);
    }
    float const s = 2.0f * std::sqrt(1.0f + m.m[2][2] - m.m[0][0] - m.m[1][1]);
    return CQuaternion((m.m[0][2] + m.m[2][0]) / s, (m.m[2][1] + m.m[1][2]) / s, s / 4.0f,
                       (m.m[1][0] - m.m[0][1]) / s);
}

}  // namespace kelvane
