// Import checkout: every scene a reader hands back passes through
// C3DScene::CheckoutImport before the caller sees it. Raw geometry is
// validated (NaN coordinates, corner indexes out of range, missing
// materials), unnamed nodes and materials get default names, siblings are
// put in name order, then the import flag word asks for the rest (axis
// conversion, welding, triangulation, concatenation, UVW, seams).
//
// The per-object loop runs in parallel; what it finds (missing materials,
// log entries) is kept per object and merged in object order afterwards, so
// that the material table and the log read the same at any thread count.
#include <omp.h>
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DScene.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/Io3dmgrConfig.h"
#include "3DModule/NormalChannel.h"
#include "CommonClass/HashMap.h"
#include "ToolsModule/FileTools.h"
#include "ToolsModule/LogFile.h"
#include "ToolsModule/OutOfMemoryGuard.h"
#include "ToolsModule/ThreadRegistry.h"
#include "ToolsModule/XTime.h"
#include "ToolsModule/posix/XStringTools.h"

namespace kelvane {

namespace {

// The import flag bits this step gives meaning to.
enum : uint32_t {
    kCheckoutTriangulate = 0x1,        // per object
    kCheckoutWeld = 0x2,               // per object: coincident points only
    kCheckoutMergeCoplanar = 0x4,      // per object
    kCheckoutUnifyNormals = 0x8,       // per object
    kCheckoutConcatenate = 0x10,       // everything into one node named after the file
    kCheckoutByMaterials = 0x20,       // one node per material pair (unless 0x10)
    kCheckoutGlobalize = 0x40,         // transforms baked into the geometry
    kCheckoutCleanGroups = 0x80,       // empty groups go
    kCheckoutGenerateUVW = 0x100,      // UVW channels of projected maps
    kCheckoutDisconnectSeams = 0x200,  // points split along attribute seams
    kCheckoutDropHidden = 0x400,       // geometric nodes with node flag 1 go with their subtree
};

// Resource texts of the log entries.
enum : unsigned int {
    kTextUVWGenerated = 304,
    kTextGlobalized = 306,  // format: the file name twice
    kTextBadIndex = 307,    // followed by " (face n)"
    kTextByMaterials = 310,
    kTextOriented = 313,
    kTextHiddenRemoved = 314,  // format: the node's name
    kTextConcatenated = 318,
    kTextSwapped = 319,
    kTextMaterial = 369,
};

// Log level of the validation entries.
constexpr uint32_t kLevelInformation = 1;
constexpr uint32_t kLevelWarning = 2;

// Point and face flags of the seam split.
constexpr unsigned int kSeamPointBits = 0x90;
constexpr unsigned int kSeamFaceBits = 0x5000;

using MaterialIDSet = CHashTable<unsigned int>;

// What the loop found on one object, merged in object order afterwards.
struct ObjectFindings {
    std::vector<unsigned int> missingMaterials;
    std::vector<unsigned int> badFaces;  // a level-2 entry each
};

bool isBadIndex(int index, int count) { return index < 0 || index >= count; }

void clearNaNs(C3DPointList& points) {
    for (int i = 0; i < points.GetCount(); ++i) {
        C3DTPoint<float>& p = points[i];
        if (std::isnan(p.x))
            p.x = 0.0f;
        if (std::isnan(p.y))
            p.y = 0.0f;
        if (std::isnan(p.z))
            p.z = 0.0f;
    }
}

// Notes a material the table lacks; consecutive faces mostly share one.
void noteMaterial(unsigned int id, MaterialIDSet const& existing, ObjectFindings& found) {
    if (!found.missingMaterials.empty() && found.missingMaterials.back() == id)
        return;
    if (!existing.IsEntryAt(existing.FindPos(id)))
        found.missingMaterials.push_back(id);
}

// Live faces: their materials, and the first corner out of range flags the
// face degenerate (so that Clean removes it).
void checkFaces(C3DFaceList& faces, int pointCount, MaterialIDSet const& existing, ObjectFindings& found) {
    bool const withBack = faces.HasBackFaceMaterials();
    for (unsigned int f = 0; f < static_cast<unsigned int>(faces.GetSize()); ++f) {
        if (faces.GetFaceFlags(f) & kFaceInactive)
            continue;
        noteMaterial(faces.GetFrontMaterial(f), existing, found);
        if (withBack) {
            // -1 is "no back material", not a material that is missing.
            unsigned int const back = faces.GetBackMaterial(f);
            if (back != C3DFaceList::kNoMaterial)
                noteMaterial(back, existing, found);
        }
        int count = 0;
        int const* const indexes = faces.GetFaceIndexes(f, count);
        for (int c = 0; c < count; ++c) {
            if (isBadIndex(indexes[c], pointCount)) {
                faces.SetFacesFlags(f, f + 1, kFaceDegenerate, true);
                found.badFaces.push_back(f);
                break;
            }
        }
    }
}

// Channel faces parallel the geometry's: a face dropped there is dropped
// here, and a corner out of the channel's range retires the channel face.
void checkChannelFaces(CChannel& channel, unsigned int faceCount, ObjectFindings& found) {
    CFaceList* const faces = channel.GetFaceList();
    if (!faces)
        return;
    CPointList* const values = channel.GetPointList();
    int const valueCount = values ? values->GetCount() : 0;
    unsigned int const limit = std::min(faceCount, static_cast<unsigned int>(faces->GetSize()));
    for (unsigned int f = 0; f < limit; ++f) {
        int count = 0;
        int const* const indexes = faces->GetFaceIndexes(f, count);
        if (faces->GetFaceFlags(f) & kFaceInactive) {
            faces->SetFacesFlags(f, f + 1, kFaceInactive, true);
            if (count > 0)
                faces->SetFaceIndexes(f, nullptr, 0);
            continue;
        }
        for (int c = 0; c < count; ++c) {
            if (isBadIndex(indexes[c], valueCount)) {
                faces->SetFacesFlags(f, f + 1, kFaceLostGeometry, true);
                found.badFaces.push_back(f);
                break;
            }
        }
    }
    faces->FreeExtra();
    if (values)
        values->FreeExtra();
}

// Validation and the per-object import options of one object.
void checkoutObject(C3DGeomObject& object, uint32_t flags, MaterialIDSet const& existing, ObjectFindings& found) {
    C3DPointList* const points = object.GetPointList();
    if (points)
        clearNaNs(*points);
    int const pointCount = points ? points->GetCount() : 0;
    if (C3DFaceList* const faces = object.GetFaceList()) {
        checkFaces(*faces, pointCount, existing, found);
        if (CDependentChannels* const channels = object.GetChannels()) {
            if (CSpecNormalChannel* const normals = channels->GetSpecNormalChannel())
                if (!normals->Normalize())
                    channels->RemoveChannel(normals);
        }
        faces->FreeExtra();
        if (points)
            points->FreeExtra();
        if (CDependentChannels* const channels = object.GetChannels())
            for (int c = 0; c < channels->GetSize(); ++c)
                checkChannelFaces(*(*channels)[c], static_cast<unsigned int>(faces->GetSize()), found);
        object.Clean();
    }
    object.SortFaces(kSortByMaterialToo);
    if (!points)
        return;
    // A curve's points are its path in order: merging them would drop the
    // sides that come back to a point, such as the closing side of an outline.
    if ((flags & kCheckoutWeld) && object.GetKindOf() != kObjectCurve)
        object.Weld3DPoints(0.0, true, kChannelAllTypes, 0);
    if (flags & kCheckoutMergeCoplanar)
        object.MergeCoplanarFaces(0.0, kChannelAllTypes);
    if (flags & kCheckoutUnifyNormals)
        object.UnifyNormals();
    if (flags & kCheckoutTriangulate)
        object.Triangulate(kChannelAllTypes, _FACE_PROPERTIES(0), true);
}

int elapsedSince(uint64_t start) { return static_cast<int>(timeGetTick() - start); }

// Adapts the tree's sibling sort, which hands over tree node pointers.
int compareTreeNodes(void const* a, void const* b) {
    C3DSceneNode* const first = static_cast<C3DSceneNode*>(*static_cast<CTreeNode* const*>(a));
    C3DSceneNode* const second = static_cast<C3DSceneNode*>(*static_cast<CTreeNode* const*>(b));
    return nodeCompareProc(&first, &second);
}

}  // namespace

void C3DScene::CheckoutImport(CSceneImportOptions& options) {
    uint32_t const flags = options.sceneFlags;
    if (flags & kImportSkipCheckout)
        return;
    uint64_t const start = timeGetTick();

    if (flags & kCheckoutDropHidden) {
        C3DNodePos cursor = GetFirstNode(kObjectGeometric, 0, nullptr, nullptr);
        while (C3DSceneNode* const node = GetNextNode(cursor)) {
            if (!node->IsFlagSet(kNodeHidden))
                continue;
            options.AddLogInfo(kLevelInformation, FormatString(kTextHiddenRemoved, node->GetName().GetString()));
            RemoveNode(node, cursor, true);
        }
    }
    if (flags & kCheckoutCleanGroups)
        CleanGroups(true);
    if (OrientScene(options.upAxis, true))
        options.AddLogInfo(kLevelInformation, LoadResourceString(kTextOriented));
    if (SwapCoordinates(options.swapAxis))
        options.AddLogInfo(kLevelInformation, LoadResourceString(kTextSwapped));

    CheckoutNode(options);

    CXTString<char> const fileName = GetFilename().GetFileName();
    if (flags & kCheckoutGlobalize) {
        ConvertToGlobalCoordinates(nullptr);
        options.AddLogInfo(kLevelInformation,
                           FormatString(kTextGlobalized, fileName.GetString(), fileName.GetString()));
    }
    if (flags & kCheckoutConcatenate) {
        if (C3DSceneNode* const node = Concatenate(nullptr, kConcatenateUnderRoot | kConcatenateSortFaces, nullptr))
            node->SetName(fileStripPath(fileName.GetString(), false));
        options.AddLogInfo(kLevelInformation, LoadResourceString(kTextConcatenated));
    } else if (flags & kCheckoutByMaterials) {
        ConcatenateByMaterials(nullptr, kConcatenateUnderRoot, nullptr, nullptr);
        options.AddLogInfo(kLevelInformation, LoadResourceString(kTextByMaterials));
    }
    if ((flags & kCheckoutGenerateUVW) && GenerateUVW())
        options.AddLogInfo(kLevelInformation, LoadResourceString(kTextUVWGenerated));
    if (flags & kCheckoutDisconnectSeams)
        DisconnectBorderFaces(kChannelAllTypes, kSeamPointBits, kSeamFaceBits);

    // Unnamed materials are named after their place in the table.
    CXTString<char> const materialText = LoadResourceString(kTextMaterial, "Material");
    int n = 1;
    for (unsigned int pos = GetFirstMaterial(); pos != kHashNoPosition; ++n) {
        C3DMaterial* const material = GetNextMaterial(pos);
        if (material->GetName().IsEmpty())
            material->SetName(FormatString("%s %d", materialText.GetString(), n));
    }

    if (IsLogFileEnabled())
        WriteToLogFile("C3DScene::CheckoutImport time %d ms\n", elapsedSince(start));
}

void C3DScene::CheckoutNode(CSceneImportOptions& options) {
    uint64_t const start = timeGetTick();
    SetDefaultName(this);

    MaterialIDSet existing;
    existing.InitHashTable(23);
    for (unsigned int pos = GetFirstMaterial(); pos != kHashNoPosition;)
        existing.Insert(GetNextMaterial(pos)->GetMaterialID());

    C3DSceneNodeArray nodes;
    GetNodesByType(nullptr, kObjectGeometric, nodes, true, true);
    int const count = nodes.GetSize();
    std::vector<ObjectFindings> findings(static_cast<size_t>(count));
    uint32_t const flags = options.sceneFlags;
    int const chunk = static_cast<int>(OMPGetScheduleChunkSize(static_cast<uint32_t>(count)));
    // The clean-up throws only for want of memory, raised again on the
    // calling thread once the loop is done.
    COutOfMemoryGuard guard;
    // One object is checked on the calling thread: a scene file that loads
    // an object file per item reads each through here, and waking the whole
    // team for a single object cost more than the object itself.
#pragma omp parallel for num_threads(OMPGetMaxThreadCount()) schedule(dynamic, chunk) if (count > 1)
    for (int i = 0; i < count; ++i)
        guard.Run([&] {
            C3DBaseObject* const object = nodes[i]->GetBaseObject();
            if (object && object->IsGeomObject())
                checkoutObject(*static_cast<C3DGeomObject*>(object), flags, existing, findings[size_t(i)]);
        });
    guard.RaiseIfRanOut();

    MaterialIDSet missing;
    missing.InitHashTable(23);
    CXTString<char> const badIndexText = LoadResourceString(kTextBadIndex);
    for (ObjectFindings const& found : findings) {
        for (unsigned int id : found.missingMaterials)
            missing.Insert(id);
        for (unsigned int face : found.badFaces)
            options.AddLogInfo(kLevelWarning, FormatString("%s (face %d)", badIndexText.GetString(), int(face)));
    }
    for (unsigned int pos = missing.GetFirstPos(); pos != kHashNoPosition;) {
        unsigned int id = 0;
        missing.GetNext(pos, id);
        CreateNewMaterial(id);
    }

    // Children of one parent end up in name order; equal names keep theirs.
    Sort(GetRoot(), compareTreeNodes);

    if (IsLogFileEnabled())
        WriteToLogFile("C3DScene::CheckoutNode time %d ms\n", elapsedSince(start));
}

int nodeCompareProc(void const* a, void const* b) {
    C3DSceneNode const* const first = *static_cast<C3DSceneNode* const*>(a);
    C3DSceneNode const* const second = *static_cast<C3DSceneNode* const*>(b);
    CTreeNode const* const parentA = CTree::GetConstParent(first);
    CTreeNode const* const parentB = CTree::GetConstParent(second);
    // Siblings (all the import sort compares) share their depth: the walks to
    // the root are skipped for them, which in a deep chain cost the length of
    // the chain per comparison.
    if (parentA != parentB) {
        unsigned int const depthA = CTree::GetDepth(first);
        unsigned int const depthB = CTree::GetDepth(second);
        if (depthA != depthB)
            return depthA < depthB ? -1 : 1;
        return std::less<CTreeNode const*>()(parentA, parentB) ? -1 : 1;
    }
    return strcasecmp(first->m_name.GetString(), second->m_name.GetString());
}

}  // namespace kelvane
