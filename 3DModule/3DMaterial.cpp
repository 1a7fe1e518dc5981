// Materials and the material table: IDs and lookup.
#include "3DModule/3DMaterial.h"

#include <atomic>

namespace kelvane {

namespace {
// Materials are made by readers running in parallel loops.
std::atomic<unsigned int> nextMaterialID{0};
}  // namespace

C3DMaterial::C3DMaterial() : m_materialID(nextMaterialID.fetch_add(1)) {}

void C3DMaterial::SetMaterialID(unsigned int id) {
    m_materialID = id;
    unsigned int current = nextMaterialID.load();
    while (current <= id && id != 0xFFFFFFFF && !nextMaterialID.compare_exchange_weak(current, id + 1)) {
    }
}

void C3DMaterial::ChangeChannelID(CChannelInfoMap const& map) {
    CChannelInfo mapped;
    if (map.GetCount() != 0 && map.Find(CChannelInfo(m_vcChannelID, kChannelVC), mapped))
        m_vcChannelID = mapped.m_channelID;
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

KELVANE_IMPLEMENT_RUNTIME_CREATE(C3DMaterial, CXObject, 1)
KELVANE_IMPLEMENT_RUNTIME_CREATE(CMaterials, CXObject, 1)

}  // namespace kelvane
