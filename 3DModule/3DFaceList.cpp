// The face list of a polygon mesh: materials, back-face materials, the
// material-pair cache, single-face flips and bounding boxes.
#include "3DModule/3DFaceList.h"

#include <algorithm>
#include <cstring>

#include "3DModule/3DGeomObject.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DScene.h"
#include "3DModule/GeomInfo.h"
#include "ToolsModule/RegisteredFile.h"

namespace kelvane {

// ---- record methods -------------------------------------------------------------------

void C3DFacePropertyMethods::ConstructElement(void* element) { std::memset(element, 0, 8); }
unsigned int C3DFacePropertyMethods::GetType() const { return xFourCC("3DFA"); }
KELVANE_IMPLEMENT_RUNTIME_CREATE(C3DFacePropertyMethods, CFacePropertyMethods, 1)

unsigned int CGridFaceCacheMethods::GetType() const { return xFourCC("GFCH"); }
unsigned int CGridFaceCacheMethods::GetBaseType() const { return xFourCC("GFCH"); }
void CGridFaceCacheMethods::ConstructElement(void* element) {
    std::memset(element, 0, kRecordSize);
    float const plane[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    std::memcpy(element, plane, sizeof plane);
}

// ---- CFBMaterialHashMap -----------------------------------------------------------------

namespace {

void addToCount(CMaterialCountMap& map, unsigned int key, unsigned int count) {
    unsigned int old = 0;
    map.Find(key, old);
    map.Insert(key, old + count);
}

}  // namespace

void CFBMaterialHashMap::AddCount(FBMaterialID const& key, unsigned int count) {
    unsigned int old = 0;
    Find(key, old);
    Insert(key, old + count);
}

unsigned int CFBMaterialHashMap::GetFrontHash(CMaterialCountMap& output, bool clear, bool dropNone) const {
    if (clear)
        output.Free();
    for (unsigned int pos = GetFirstPos(); pos != kHashNoPosition;) {
        FBMaterialID key;
        unsigned int count = 0;
        GetNext(pos, key, count);
        addToCount(output, key.front, count);
    }
    if (dropNone)
        output.Remove(kNoMaterial, false);
    return output.GetCount();
}

unsigned int CFBMaterialHashMap::GetBackHash(CMaterialCountMap& output, bool clear, bool dropNone) {
    if (clear)
        output.Free();
    if (!m_backMaterials)
        return 0;
    for (unsigned int pos = GetFirstPos(); pos != kHashNoPosition;) {
        FBMaterialID key;
        unsigned int count = 0;
        GetNext(pos, key, count);
        addToCount(output, key.back, count);
    }
    if (dropNone)
        output.Remove(kNoMaterial, false);
    if (output.GetCount() == 0)
        m_backMaterials = false;
    return output.GetCount();
}

unsigned int CFBMaterialHashMap::GetFrontBackHash(CMaterialCountMap& output, bool clear, bool dropNone) {
    GetFrontHash(output, clear, false);
    GetBackHash(output, false, false);
    if (dropNone)
        output.Remove(kNoMaterial, false);
    return output.GetCount();
}

unsigned int CFBMaterialHashMap::Rekey(unsigned int oldID, unsigned int newID, bool back) {
    CXArray<FBMaterialID, FBMaterialID const&> keys;
    for (unsigned int pos = GetFirstPos(); pos != kHashNoPosition;) {
        FBMaterialID key;
        unsigned int count = 0;
        GetNext(pos, key, count);
        if ((back ? key.back : key.front) == oldID)
            keys.Add(key);
    }
    for (int i = 0; i < keys.GetSize(); ++i) {
        FBMaterialID key = keys[i];
        unsigned int count = 0;
        Find(key, count);
        Remove(key, false);
        (back ? key.back : key.front) = newID;
        AddCount(key, count);
    }
    return static_cast<unsigned int>(keys.GetSize());
}

unsigned int CFBMaterialHashMap::ReplaceFrontMaterial(unsigned int oldID, unsigned int newID) {
    return Rekey(oldID, newID, false);
}

unsigned int CFBMaterialHashMap::ReplaceBackMaterial(unsigned int oldID, unsigned int newID) {
    return Rekey(oldID, newID, true);
}

// ---- C3DFaceList: construction --------------------------------------------------------------

KELVANE_IMPLEMENT_RUNTIME_CREATE(C3DFaceList, CFaceList, 1)

C3DFaceList::C3DFaceList(CFaceList* model) : CFaceList(model) { EnsurePropertyRecords(); }

C3DFaceList::~C3DFaceList() { C3DFaceList::RemoveAll(); }

C3DFaceList* C3DFaceList::Create(CFaceList* model) { return new C3DFaceList(model); }

CElementMethods* C3DFaceList::CreatePropertyMethods() const { return new C3DFacePropertyMethods; }

void C3DFaceList::EnsurePropertyRecords() {
    CElementArray const* main = m_chunks.GetMainChunk();
    if (!main || m_chunks.GetMainChunkID() != kChunkFaceProperties || main->GetSizeOfElement() < 8)
        AddDataChunk(kChunkFaceProperties, new C3DFacePropertyMethods);
}

void C3DFaceList::RemoveAll() {
    InternalDeleteFaceGridMap(this, m_faceGridMap, true);
    m_chunks.RemoveDataChunk(kChunkFaceGridCache);
    DeleteFBMaterialsHashMap();
    CFaceList::RemoveAll();
}

CFaceList& C3DFaceList::operator=(CFaceList const& other) {
    if (&other == this)
        return *this;
    CFaceList::operator=(other);
    // A model with 4-byte records would leave no room for the material.
    EnsurePropertyRecords();
    InternalDeleteFaceGridMap(this, m_faceGridMap, true);
    m_chunks.RemoveDataChunk(kChunkFaceGridCache);
    DeleteFBMaterialsHashMap();
    return *this;
}

C3DFaceList& C3DFaceList::operator=(C3DFaceList const& other) {
    *this = static_cast<CFaceList const&>(other);
    return *this;
}

CFace* C3DFaceList::CreateFace() const { return new C3DFace; }

bool C3DFaceList::UpdateList(CGeomInfo const* context) {
    if (!IsFlagSet(kFaceListFacesChanged))
        return false;
    DeleteFBMaterialsHashMap();
    return CFaceList::UpdateList(context);
}

// ---- materials ------------------------------------------------------------------------------

unsigned int C3DFaceList::GetFrontMaterial(unsigned int face) const {
    unsigned int const* properties = GetFaceProperties(face);
    if (!properties || (properties[0] & kFaceInactive) || m_chunks.GetMainChunk()->GetSizeOfElement() < 8)
        return kNoMaterial;
    return properties[1];
}

unsigned int C3DFaceList::GetBackMaterial(unsigned int face) const {
    CElementArray const* back = m_chunks.GetData(kChunkBackMaterial);
    if (!back || face >= static_cast<unsigned int>(back->GetCount()))
        return kNoMaterial;
    uint32_t value = 0;
    std::memcpy(&value, back->GetElement(static_cast<int>(face)), sizeof value);
    return value;
}

void C3DFaceList::SaveMaterials(std::vector<unsigned int>& saved) const {
    CElementArray const* const main = m_chunks.GetMainChunk();
    if (main && main->GetSizeOfElement() >= 8)
        for (unsigned int i = 0; i < static_cast<unsigned int>(m_faceCount); ++i)
            if (unsigned int const* properties = GetFaceProperties(i))
                saved.push_back(properties[1]);
    if (CElementArray const* back = m_chunks.GetData(kChunkBackMaterial))
        for (int i = 0; i < back->GetCount(); ++i) {
            uint32_t value = 0;
            std::memcpy(&value, back->GetElement(i), sizeof value);
            saved.push_back(value);
        }
}

void C3DFaceList::PutBackMaterials(std::vector<unsigned int> const& saved, size_t from) {
    CElementArray const* const main = m_chunks.GetMainChunk();
    if (main && main->GetSizeOfElement() >= 8)
        for (unsigned int i = 0; i < static_cast<unsigned int>(m_faceCount) && from < saved.size(); ++i)
            if (unsigned int* properties = GetFaceProperties(i))
                properties[1] = saved[from++];
    if (CElementArray* back = m_chunks.GetData(kChunkBackMaterial))
        for (int i = 0; i < back->GetCount() && from < saved.size(); ++i) {
            uint32_t const value = saved[from++];
            std::memcpy(back->GetElement(i), &value, sizeof value);
        }
    DeleteFBMaterialsHashMap();
}

void C3DFaceList::CreateFBMaterialsHashMap() {
    if (m_fbMaterials)
        m_fbMaterials->Clear();
    else
        m_fbMaterials = new CFBMaterialHashMap;
    // A map refused part way is not kept: later asks would trust its counts.
    try {
        // Runs of faces with the same pair are counted in one step.
        bool inRun = false;
        FBMaterialID run;
        unsigned int runLength = 0;
        for (unsigned int i = 0; i < static_cast<unsigned int>(m_faceCount); ++i) {
            if (!IsFaceActive(i))
                continue;
            FBMaterialID pair;
            pair.front = GetFrontMaterial(i);
            unsigned int const back = GetBackMaterial(i);
            pair.back = back != kNoMaterial ? back : pair.front;
            if (inRun && pair.front == run.front && pair.back == run.back) {
                ++runLength;
                continue;
            }
            if (inRun)
                m_fbMaterials->AddCount(run, runLength);
            run = pair;
            runLength = 1;
            inRun = true;
        }
        if (inRun)
            m_fbMaterials->AddCount(run, runLength);
    } catch (...) {
        DeleteFBMaterialsHashMap();
        throw;
    }
}

void C3DFaceList::DeleteFBMaterialsHashMap() {
    delete m_fbMaterials;
    m_fbMaterials = nullptr;
}

CFBMaterialHashMap* C3DFaceList::GetFBMaterialsHashMap(CGeomInfo const* context) {
    UpdateList(context);
    if (!m_fbMaterials)
        CreateFBMaterialsHashMap();
    return m_fbMaterials;
}

unsigned int C3DFaceList::GetMaterialsHashMap(CGeomInfo const* context, CMaterialCountMap& output, bool withBack,
                                              bool clear) {
    if (clear)
        output.Free();
    CFBMaterialHashMap* pairs = GetFBMaterialsHashMap(context);
    if (withBack)
        pairs->GetFrontBackHash(output, false, true);
    else
        pairs->GetFrontHash(output, false, true);
    return output.GetCount();
}

bool C3DFaceList::ReplaceMaterial(unsigned int oldID, unsigned int newID) {
    if (oldID == newID)
        return false;
    bool const hasBack = HasBackFaceMaterials();
    unsigned int changes = 0;
    for (unsigned int i = 0; i < static_cast<unsigned int>(m_faceCount); ++i) {
        unsigned int* properties = GetFaceProperties(i);
        if (properties && m_chunks.GetMainChunk()->GetSizeOfElement() >= 8 && properties[1] == oldID) {
            properties[1] = newID;
            ++changes;
        }
        if (hasBack && GetBackMaterial(i) == oldID) {
            SetBackFaceMaterial(i, newID);
            ++changes;
        }
    }
    if (changes && m_fbMaterials) {
        // A map refused part way would no longer match the faces.
        try {
            m_fbMaterials->ReplaceFrontMaterial(oldID, newID);
            m_fbMaterials->ReplaceBackMaterial(oldID, newID);
        } catch (...) {
            DeleteFBMaterialsHashMap();
            throw;
        }
    }
    return changes != 0;
}

void C3DFaceList::SetBackFaceMaterial(unsigned int face, unsigned int material) {
    CElementArray* back = m_chunks.GetData(kChunkBackMaterial);
    if (!back || face >= static_cast<unsigned int>(back->GetCount())) {
        if (face >= static_cast<unsigned int>(m_faceCount))
            return;
        if (!back)
            AddDataChunk(kChunkBackMaterial, new CBackFaceMaterialMethods);
        back = m_chunks.GetData(kChunkBackMaterial);
        if (!back || face >= static_cast<unsigned int>(back->GetCount()))
            return;
    }
    uint32_t const value = material;
    std::memcpy(back->GetElement(static_cast<int>(face)), &value, sizeof value);
}

bool C3DFaceList::RemoveBackFaceMaterials() {
    if (!m_chunks.RemoveDataChunk(kChunkBackMaterial))
        return false;
    if (IsFlagSet(kFaceList3DReserved))
        DeleteFBMaterialsHashMap();
    return true;
}

bool C3DFaceList::CompareBackAndFrontMaterials(bool removeIfSame, bool unused, CGeomInfo const* context) {
    (void)unused;
    if (!HasBackFaceMaterials())
        return true;
    C3DScene const* const scene = context ? context->GetScene() : nullptr;
    for (unsigned int i = 0; i < static_cast<unsigned int>(m_faceCount); ++i) {
        unsigned int const front = GetFrontMaterial(i);
        if (front != GetBackMaterial(i))
            return false;
        C3DMaterial const* const material = scene ? scene->GetMaterialByID(front) : nullptr;
        if (!material)
            continue;
        for (unsigned int type = kMapDiffuse; type <= kMapBump; ++type)
            if (material->GetUVWChannelID(context, MapType(type), true) !=
                material->GetUVWChannelID(context, MapType(type), false))
                return false;
    }
    if (removeIfSame) {
        RemoveBackFaceMaterials();
        if (C3DGeomObject* const object = context ? context->GetGeomObject() : nullptr)
            object->SetFaceMode(C3DGeomObject::kFaceModeSameBothSides);
    }
    return true;
}

bool C3DFaceList::HasDifferentFrontAndBackUVChannel(CGeomInfo const* context, MapType type) {
    C3DScene const* const scene = context ? context->GetScene() : nullptr;
    if (!scene || !context->GetGeomObject())
        return false;
    UpdateList(context);
    if (!m_fbMaterials)
        CreateFBMaterialsHashMap();
    unsigned int pos = m_fbMaterials->GetFirstPos();
    while (pos != kHashNoPosition) {
        FBMaterialID pair;
        unsigned int count = 0;
        m_fbMaterials->GetNext(pos, pair, count);
        C3DMaterial const* const front = scene->GetMaterialByID(pair.front);
        unsigned int const frontChannel = front ? front->GetUVWChannelID(context, type, true) : kNewChannelID;
        C3DMaterial const* const back = pair.back == pair.front ? front : scene->GetMaterialByID(pair.back);
        if (!back)
            continue;
        unsigned int const backChannel = back->GetUVWChannelID(context, type, false);
        if (backChannel != frontChannel && backChannel != kNewChannelID)
            return true;
    }
    return false;
}

// ---- geometry -------------------------------------------------------------------------------

void C3DFaceList::Flip(CGeomInfo const* context, unsigned int face) {
    if (face >= static_cast<unsigned int>(m_faceCount) || !IsFaceActive(face))
        return;
    C3DFace view;
    GetFace(face, view);
    view.Flip();
    CXArray<CFaceList*, CFaceList*> channels;
    CollectChannelFaceLists(context, channels, true);
    for (int c = 0; c < channels.GetSize(); ++c) {
        CFace channelFace;
        if (channels[c] && channels[c]->GetFace(face, channelFace) && channelFace.IsActive())
            channelFace.Flip();
    }
}

bool C3DFaceList::GetBoundingBox(CGeomInfo const* context, C3DTBBox<float>& box, unsigned int mask, bool invert,
                                 C4x4TMatrix<float> const* matrix) const {
    box.Reset();
    C3DPointList const* points =
        context ? dynamic_cast<C3DPointList const*>(context->GetSrcPointList(false)) : nullptr;
    bool taken = false;
    for (unsigned int i = 0; points && i < static_cast<unsigned int>(m_faceCount); ++i) {
        unsigned int const flags = GetFaceFlags(i);
        if (flags & kFaceInactive)
            continue;
        if (mask != 0 && ((flags & mask) != 0) != invert)
            continue;
        int n = 0;
        int const* idx = GetFaceIndexes(i, n);
        for (int k = 0; k < n; ++k) {
            if (idx[k] < 0 || idx[k] >= points->GetCount())
                continue;
            C3DTPoint<float> point = (*points)[idx[k]];
            if (matrix)
                point *= *matrix;
            if (!taken) {
                box.minimum = point;
                box.maximum = point;
                taken = true;
                continue;
            }
            box.minimum.Set(std::min(box.minimum.x, point.x), std::min(box.minimum.y, point.y),
                            std::min(box.minimum.z, point.z));
            box.maximum.Set(std::max(box.maximum.x, point.x), std::max(box.maximum.y, point.y),
                            std::max(box.maximum.z, point.z));
        }
    }
    box.valid = true;
    return !box.IsPoint();
}

bool C3DFaceList::GetBoundingBox(CGeomInfo const* context, C3DTPoint<float>& minimum, C3DTPoint<float>& maximum,
                                 unsigned int mask, bool invert, C4x4TMatrix<float> const* matrix) const {
    C3DTBBox<float> box;
    bool const result = GetBoundingBox(context, box, mask, invert, matrix);
    minimum = box.minimum;
    maximum = box.maximum;
    return result;
}

// ---- face grid cache ------------------------------------------------------------------------

void C3DFaceList::DeleteFaceGridMap() { InternalDeleteFaceGridMap(this, m_faceGridMap, false); }

void InternalDeleteFaceGridMap(C3DFaceList* list, CInstanciatedObject*& map, bool force) {
    if (!map)
        return;
    bool const last = map->Delete();
    if (last || force) {
        if (list)
            list->RemoveDataChunk(kChunkFaceGridCache);
        map = nullptr;
    }
}

}  // namespace kelvane
