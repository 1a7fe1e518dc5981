// Materials and the material table: IDs, texture maps and the UVW
// channels they use, and lookup.
#include "3DModule/3DMaterial.h"

#include <atomic>

#include "3DModule/3DGeomObject.h"
#include "3DModule/GeomInfo.h"

namespace kelvane {

namespace {
// Materials are made by readers running in parallel loops.
std::atomic<unsigned int> nextMaterialID{0};
}  // namespace

// ---- CMaterialMap -------------------------------------------------------------------

CMaterialMap::CMaterialMap(CXTString<char> const& fileName, unsigned int channelID, MapType type,
                           MapProjection projection)
    : m_fileName(fileName), m_channelID(channelID), m_type(type), m_projection(projection) {}

void CMaterialMap::ChangeChannelID(CChannelInfoMap const& map) {
    CChannelInfo mapped;
    if (map.Find(CChannelInfo(m_channelID, kChannelUVW), mapped))
        m_channelID = mapped.m_channelID;
    if (m_backChannelID != kNewChannelID && map.Find(CChannelInfo(m_backChannelID, kChannelUVW), mapped))
        m_backChannelID = mapped.m_channelID;
}

void CMaterialMap::GetTile(unsigned int time, C3DTVector<float>& tile) const {
    (void)time;  // one value for every time until the placement is keyed
    tile = m_tile;
}

void CMaterialMap::SetTile(C3DTVector<float> const& tile) { m_tile = tile; }

void CMaterialMap::GetMatrix(unsigned int time, C4x4TMatrix<float>& matrix) const {
    (void)time;
    matrix = m_matrix;
}

void CMaterialMap::SetMatrix(C4x4TMatrix<float> const& matrix) { m_matrix = matrix; }

void CMaterialMap::GetSwapMatrix(int time, C4x4TMatrix<float>& matrix) const {
    (void)time;
    matrix = m_swapMatrix;
}

void CMaterialMap::SetSwapMatrix(C4x4TMatrix<float> const& matrix) { m_swapMatrix = matrix; }

// ---- C3DMaterial --------------------------------------------------------------------

C3DMaterial::C3DMaterial() : m_materialID(nextMaterialID.fetch_add(1)) {}

C3DMaterial::~C3DMaterial() { DeleteMaps(); }

void C3DMaterial::SetMaterialID(unsigned int id) {
    m_materialID = id;
    unsigned int current = nextMaterialID.load();
    while (current <= id && id != 0xFFFFFFFF && !nextMaterialID.compare_exchange_weak(current, id + 1)) {
    }
}

void C3DMaterial::ChangeChannelID(CChannelInfoMap const& map) {
    CChannelInfo mapped;
    if (map.GetCount() == 0)
        return;
    if (map.Find(CChannelInfo(m_vcChannelID, kChannelVC), mapped))
        m_vcChannelID = mapped.m_channelID;
    for (CMaterialMap* texture : m_maps)
        if (texture)
            texture->ChangeChannelID(map);
}

void C3DMaterial::SetFlag(unsigned int bits, bool on) {
    if (on)
        m_flags |= bits;
    else
        m_flags &= ~bits;
}

CMaterialMap* C3DMaterial::AddMaterialMap(CXTString<char> const& fileName, unsigned int channelID, MapType type,
                                          MapProjection projection) {
    if (fileName.IsEmpty() || type < kMapDiffuse || type > kMapBump)
        return nullptr;
    CMaterialMap*& slot = m_maps[type - 1];
    if (!slot)
        slot = new CMaterialMap(fileName, channelID, type, projection);
    return slot;
}

CMaterialMap* C3DMaterial::GetMaterialMap(MapType type) const {
    return type >= kMapDiffuse && type <= kMapBump ? m_maps[type - 1] : nullptr;
}

void C3DMaterial::DeleteMaps() {
    for (CMaterialMap*& texture : m_maps) {
        delete texture;
        texture = nullptr;
    }
}

unsigned int C3DMaterial::GetUVWChannelID(CGeomInfo const* context, MapType type, bool front) const {
    C3DGeomObject* const object = context ? context->GetGeomObject() : nullptr;
    if (type == kMapDiffuse && object && object->GetGlobalUVWChannel() != kNewChannelID)
        return object->GetGlobalUVWChannel();
    CMaterialMap const* const texture = GetMaterialMap(type);
    if (!texture)
        return kNewChannelID;
    if (!object || front)
        return texture->GetChannelID(front);
    unsigned int const back = texture->GetChannelID(false);
    if (!IsFlagSet(kMaterialBackUVWChannel) || object->HasBackFaceMaterials() ||
        object->GetChannelByID(back, kChannelUVW))
        return back;
    return texture->GetChannelID(true);
}

unsigned int C3DMaterial::CreateMissingUVWBackChannels(CGeomInfo const* context, MapType type,
                                                       unsigned int property) const {
    C3DGeomObject* const object = context ? context->GetGeomObject() : nullptr;
    if (!object || object->HasBackFaceMaterials() || !IsFlagSet(kMaterialBackUVWChannel))
        return 0;
    unsigned int made = 0;
    for (CMaterialMap const* texture : m_maps) {
        if (!texture || (type != kMapAnyType && texture->GetType() != type))
            continue;
        // A map without a back-face ID has nothing to name the copy by (the
        // ID kNewChannelID means "no channel").
        unsigned int const back = texture->GetChannelID(false);
        if (back == kNewChannelID)
            continue;
        CChannel const* const front = object->GetChannelByID(texture->GetChannelID(true), kChannelUVW);
        if (!front || object->GetChannelByID(back, kChannelUVW))
            continue;
        CChannel* const copy = front->Copy(0);
        if (!copy)
            continue;
        copy->SetChannelID(back);
        copy->SetFlag(property, true);
        object->AddChannel(copy);
        ++made;
    }
    return made;
}

bool C3DMaterial::IsGenerateUVWNeeded(MapType type) const {
    for (CMaterialMap const* texture : m_maps)
        if (texture && (type == kMapAnyType || texture->GetType() == type) &&
            texture->GetProjection() > kMapUVW)
            return true;
    return false;
}

unsigned int C3DMaterial::GetNextMaterialID() { return nextMaterialID.load(); }

CMaterials::~CMaterials() { RemoveAll(); }

bool CMaterials::AddMaterial(C3DMaterial* material) {
    if (!material)
        return false;
    C3DMaterial* held = nullptr;
    if (m_materials.Find(material->GetMaterialID(), held) && held != material)
        delete held;
    m_materials.Insert(material->GetMaterialID(), material);
    return true;
}

C3DMaterial* CMaterials::GetMaterialByID(unsigned int id) const {
    C3DMaterial* material = nullptr;
    return m_materials.Find(id, material) ? material : nullptr;
}

void CMaterials::RemoveAll() {
    unsigned int pos = m_materials.GetFirstPos();
    while (pos != kHashNoPosition) {
        unsigned int id = 0;
        C3DMaterial* material = nullptr;
        m_materials.GetNext(pos, id, material);
        delete material;
    }
    m_materials.Free();
}

unsigned int CMaterials::CreateMissingUVWBackChannels(CGeomInfo const* context, unsigned int id, MapType type,
                                                      unsigned int property) const {
    if (id != kNewChannelID) {
        C3DMaterial const* const material = GetMaterialByID(id);
        return material ? material->CreateMissingUVWBackChannels(context, type, property) : 0;
    }
    unsigned int made = 0;
    unsigned int pos = m_materials.GetFirstPos();
    while (pos != kHashNoPosition) {
        unsigned int key = 0;
        C3DMaterial* material = nullptr;
        m_materials.GetNext(pos, key, material);
        made += material->CreateMissingUVWBackChannels(context, type, property);
    }
    return made;
}

bool CMaterials::IsGenerateUVWNeeded(unsigned int id, MapType type) const {
    if (id != kNewChannelID) {
        C3DMaterial const* const material = GetMaterialByID(id);
        return material && material->IsGenerateUVWNeeded(type);
    }
    unsigned int pos = m_materials.GetFirstPos();
    while (pos != kHashNoPosition) {
        unsigned int key = 0;
        C3DMaterial* material = nullptr;
        m_materials.GetNext(pos, key, material);
        if (material->IsGenerateUVWNeeded(kMapAnyType))
            return true;
    }
    return false;
}

KELVANE_IMPLEMENT_RUNTIME_CREATE(C3DMaterial, CXObject, 1)
KELVANE_IMPLEMENT_RUNTIME_CREATE(CMaterials, CXObject, 1)

}  // namespace kelvane
