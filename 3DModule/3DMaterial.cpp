// Materials and the material table: keyed colours and factors, texture
// maps and the UVW channels they use, the ID, name and colour indexes, and
// the archive records.
#include "3DModule/3DMaterial.h"

#include <atomic>
#include <cmath>
#include <memory>

#include "3DModule/3DGeomObject.h"
#include "3DModule/3DPreferences.h"
#include "3DModule/GeomInfo.h"
#include "ToolsModule/LogFile.h"
#include "ToolsModule/XArchive.h"
#include "ToolsModule/XException.h"
#include "ToolsModule/posix/XStringTools.h"

namespace kelvane {

namespace {

// newMatID: the ID the next material takes. Readers make materials while
// parallel loops of other scenes run.
std::atomic<unsigned int> newMatID{0};

// Moves the counter past an ID a material took by request or from a file.
// IDs from kFirstInvalidMaterialID on would wrap it onto "any ID".
void moveCounterPast(unsigned int id) {
    if (id >= C3DMaterial::kFirstInvalidMaterialID)
        return;
    unsigned int current = newMatID.load();
    while (current <= id && !newMatID.compare_exchange_weak(current, id + 1)) {
    }
}

// Text of the name of material 0.
constexpr unsigned int kDefaultMaterialText = 354;
CXTString<char> defaultMaterialName() { return LoadResourceString(kDefaultMaterialText, "Default Material"); }

// Keyed parameters without a key.
CRGBColor const kDefaultAmbient(30, 30, 30, 255);
CRGBColor const kDefaultDiffuse(192, 192, 192, 255);
CRGBColor const kDefaultSpecular(192, 192, 192, 255);
constexpr float kDefaultSpecularFactor = 0.6f;
constexpr float kMaxRefraction = 10.0f;

// The map types in the order of the material record.
constexpr MapType kStoredMapOrder[] = {kMapAmbient, kMapDiffuse, kMapSpecular, kMapTransparency, kMapBump};

// A colour channel times a factor (single precision), truncated to a byte.
unsigned char scaledByte(unsigned char channel, float factor) {
    return pointdetail::TruncateClamped<unsigned char>(double(float(channel) * factor));
}

// Below the range to its low end, above to its high end; NaN passes.
float clampFactor(float value, float low, float high) {
    if (value < low)
        return low;
    if (value > high)
        return high;
    return value;
}

}  // namespace

// ---- C3DMaterial: identity, name, flags ---------------------------------------------

C3DMaterial::C3DMaterial() : m_materialID(newMatID.fetch_add(1)) {}

C3DMaterial::~C3DMaterial() { DeleteMaps(); }

unsigned int C3DMaterial::InitMaterialId() {
    m_materialID = newMatID.fetch_add(1);
    return m_materialID;
}

unsigned int C3DMaterial::GetNextMaterialID() { return newMatID.load(); }

// The entries under the new name and colour are made before the change and
// those under the old ones go after it (removing an entry takes no memory):
// a refused step never takes the material out of its table. A refused entry
// or a refused whole change (one that ends done or not begun: no `partway`)
// leaves the material and the indexes as they were. A change refused
// part-way leaves the material filed under the name it has (a name is
// assigned whole) and under the old and new colours and `partway`, the
// colour its keys have when cut short; Find passes over an entry whose
// material no longer has its colour, since it compares the parameters.
template <class CHANGE>
void C3DMaterial::ChangeIndexed(CXTString<char> const& name, CRGBColor const& color, CRGBColor const* partway,
                                CHANGE const& change) {
    // A material its table has forgotten (HashFree) is in no index of it.
    if (!m_owner || m_owner->Lookup(m_materialID) != this) {
        change();
        return;
    }
    CMaterials& table = *m_owner;
    unsigned int const id = m_materialID;
    CXTString<char> const oldName(m_name);
    CRGBColor const oldColor = GetDiffuseColor(0, false);
    bool const nameMoves = !(name == oldName);
    bool const colorMoves = !(color == oldColor);
    bool const partwayFiled = partway && !(*partway == oldColor) && !(*partway == color);
    bool nameFiled = false, colorFiled = false, begun = false;
    try {
        if (nameMoves) {
            table.m_nameIndex.AddAssociation(name, id);
            nameFiled = true;
        }
        if (colorMoves) {
            table.m_colorIndex.AddAssociation(color, id);
            colorFiled = true;
        }
        if (partwayFiled)
            table.m_colorIndex.AddAssociation(*partway, id);
        begun = true;
        change();
    } catch (...) {
        if (nameFiled)
            table.m_nameIndex.RemoveAssociation(m_name == name ? oldName : name, id);
        if (!begun || !partway) {
            if (colorFiled)
                table.m_colorIndex.RemoveAssociation(color, id);
            if (begun && partwayFiled)
                table.m_colorIndex.RemoveAssociation(*partway, id);
        }
        throw;
    }
    if (nameMoves)
        table.m_nameIndex.RemoveAssociation(oldName, id);
    if (colorMoves)
        table.m_colorIndex.RemoveAssociation(oldColor, id);
    if (partwayFiled)
        table.m_colorIndex.RemoveAssociation(*partway, id);
}

void C3DMaterial::SetName(CXTString<char> const& name) {
    if (!m_owner)
        m_name = name;
    else if (!(name == m_name))
        ChangeIndexed(name, GetDiffuseColor(0, false), nullptr, [&] { m_name = name; });
}

void C3DMaterial::SetFlags(unsigned int bits, bool on) {
    if (on)
        m_flags |= bits;
    else
        m_flags &= ~bits;
}

// ---- keyed parameters -----------------------------------------------------------------

float C3DMaterial::FloatValue(unsigned int time, uint64_t keyID, float fallback) const {
    // Evaluated into a key of our own: the cached key may be rewritten by
    // another thread evaluating the same material.
    C3DFloatKey key(keyID);
    return Evaluate(int(time), key) ? key.value : fallback;
}

CRGBColor C3DMaterial::ColorValue(unsigned int time, uint64_t keyID, CRGBColor const& fallback) const {
    C3DColorKey key(keyID);
    return Evaluate(int(time), key) ? key.value : fallback;
}

void C3DMaterial::SetClampedFactor(unsigned int time, uint64_t keyID, float value, float low, float high) {
    static_cast<C3DFloatKey*>(CreateKey(int(time), keyID, 0))->value = clampFactor(value, low, high);
}

void C3DMaterial::SetAmbientColor(unsigned int time, CRGBColor const& color) {
    static_cast<C3DColorKey*>(CreateKey(int(time), kKeyAmbientColor, 0))->value = color;
}

void C3DMaterial::SetDiffuseColor(unsigned int time, CRGBColor const& color) {
    auto const change = [&] { static_cast<C3DColorKey*>(CreateKey(int(time), kKeyDiffuseColor, 0))->value = color; };
    if (!m_owner) {
        change();
        return;
    }
    if (GetDiffuseColor(time, false) == color)
        return;
    // The colour at time 0 the table files it under, found on a copy of the
    // keys when the key goes elsewhere.
    CRGBColor filed = color;
    if (time != 0) {
        C3DKeyframable trial(*this);
        static_cast<C3DColorKey*>(trial.CreateKey(int(time), kKeyDiffuseColor, 0))->value = color;
        C3DColorKey key(kKeyDiffuseColor);
        filed = trial.Evaluate(0, key) ? key.value : kDefaultDiffuse;
    }
    ChangeIndexed(m_name, filed, nullptr, change);
}

void C3DMaterial::SetSpecularColor(unsigned int time, CRGBColor const& color) {
    static_cast<C3DColorKey*>(CreateKey(int(time), kKeySpecularColor, 0))->value = color;
}

void C3DMaterial::SetAmbientFactor(unsigned int time, float factor) {
    SetClampedFactor(time, kKeyAmbientFactor, factor, 0.0f, 1.0f);
}

void C3DMaterial::SetDiffuseFactor(unsigned int time, float factor) {
    SetClampedFactor(time, kKeyDiffuseFactor, factor, 0.0f, 1.0f);
}

void C3DMaterial::SetSpecularFactor(unsigned int time, float factor) {
    SetClampedFactor(time, kKeySpecularFactor, factor, 0.0f, 1.0f);
}

void C3DMaterial::SetTransparencyFactor(unsigned int time, float factor) {
    SetClampedFactor(time, kKeyTransparency, factor, 0.0f, 1.0f);
}

void C3DMaterial::SetBumpFactor(unsigned int time, float factor) {
    SetClampedFactor(time, kKeyBumpFactor, factor, 0.0f, 1.0f);
}

void C3DMaterial::SetReflectionFactor(unsigned int time, float factor) {
    SetClampedFactor(time, kKeyReflectionFactor, factor, 0.0f, 1.0f);
}

void C3DMaterial::SetRefractionFactor(unsigned int time, float factor) {
    SetClampedFactor(time, kKeyRefractionFactor, factor, 1.0f, kMaxRefraction);
}

void C3DMaterial::SetSmoothAngle(unsigned int time, float angle) {
    float stored = angle;
    if (angle != -1.0f) {
        double const degrees = double(angle) * 180.0 / 3.141592653589793;
        if (float(degrees) < 0.0f)
            stored = 0.0f;
        else if (degrees > 180.0)
            stored = 3.1415927f;
    }
    static_cast<C3DFloatKey*>(CreateKey(int(time), kKeySmoothAngle, 0))->value = stored;
}

void C3DMaterial::SetVertexColor(unsigned int time, unsigned int channelID, float factor) {
    SetClampedFactor(time, kKeyVertexColorFactor, factor, 0.0f, 1.0f);
    m_vcChannelID = channelID;
}

CRGBColor C3DMaterial::GetAmbientColor(unsigned int time, bool scaled) const {
    CRGBColor color = ColorValue(time, kKeyAmbientColor, kDefaultAmbient);
    if (scaled) {
        float const factor = GetAmbientFactor(time);
        color.SetColor(scaledByte(color.red, factor), scaledByte(color.green, factor),
                       scaledByte(color.blue, factor), color.alpha);
    }
    return color;
}

CRGBColor C3DMaterial::GetDiffuseColor(unsigned int time, bool scaled) const {
    CRGBColor color = ColorValue(time, kKeyDiffuseColor, kDefaultDiffuse);
    if (scaled) {
        float const factor = GetDiffuseFactor(time);
        color.SetColor(scaledByte(color.red, factor), scaledByte(color.green, factor),
                       scaledByte(color.blue, factor), scaledByte(color.alpha, 1.0f - GetTransparencyFactor(time)));
    }
    return color;
}

CRGBColor C3DMaterial::GetSpecularColor(unsigned int time) const {
    return ColorValue(time, kKeySpecularColor, kDefaultSpecular);
}

float C3DMaterial::GetAmbientFactor(unsigned int time) const { return FloatValue(time, kKeyAmbientFactor, 1.0f); }
float C3DMaterial::GetDiffuseFactor(unsigned int time) const { return FloatValue(time, kKeyDiffuseFactor, 1.0f); }
float C3DMaterial::GetSpecularFactor(unsigned int time) const {
    return FloatValue(time, kKeySpecularFactor, kDefaultSpecularFactor);
}
float C3DMaterial::GetTransparencyFactor(unsigned int time) const {
    return FloatValue(time, kKeyTransparency, 0.0f);
}
float C3DMaterial::GetBumpFactor(unsigned int time) const { return FloatValue(time, kKeyBumpFactor, 1.0f); }
float C3DMaterial::GetReflectionFactor(unsigned int time) const {
    return FloatValue(time, kKeyReflectionFactor, 0.0f);
}
float C3DMaterial::GetRefractionFactor(unsigned int time) const {
    return FloatValue(time, kKeyRefractionFactor, 1.0f);
}

float C3DMaterial::GetSmoothAngle(unsigned int time) const {
    C3DFloatKey key(kKeySmoothAngle);
    if (Evaluate(int(time), key) && key.value != -1.0f)
        return key.value;
    return C3DPreferences::Get3DPreferences()->GetSmoothAngle();
}

void C3DMaterial::FloatGetAmbientColor(unsigned int time, float& red, float& green, float& blue,
                                       float& alpha) const {
    CRGBColor const color = GetAmbientColor(time, false);
    float const factor = GetAmbientFactor(time);
    red = color.red / 255.0f * factor;
    green = color.green / 255.0f * factor;
    blue = color.blue / 255.0f * factor;
    alpha = color.alpha / 255.0f;
}

void C3DMaterial::FloatGetDiffuseColor(unsigned int time, float& red, float& green, float& blue,
                                       float& alpha) const {
    CRGBColor const color = GetDiffuseColor(time, false);
    float const factor = GetDiffuseFactor(time);
    red = color.red / 255.0f * factor;
    green = color.green / 255.0f * factor;
    blue = color.blue / 255.0f * factor;
    alpha = color.alpha / 255.0f * (1.0f - GetTransparencyFactor(time));
}

void C3DMaterial::FloatGetSpecularColor(unsigned int time, float& red, float& green, float& blue,
                                        float& alpha) const {
    CRGBColor const color = GetSpecularColor(time);
    red = color.red / 255.0f;
    green = color.green / 255.0f;
    blue = color.blue / 255.0f;
    alpha = color.alpha / 255.0f;
}

bool C3DMaterial::IsTransparent(unsigned int time) const {
    C3DFloatKey key(kKeyTransparency);
    if (Evaluate(int(time), key) && key.value > 0.0f)
        return true;
    return GetDiffuseColor(time, false).alpha < 255;
}

unsigned int C3DMaterial::GetVertexColor(unsigned int time, float& factor) const {
    factor = FloatValue(time, kKeyVertexColorFactor, 1.0f);
    return m_vcChannelID;
}

unsigned int C3DMaterial::GetVCChannelID(CGeomInfo const* context, unsigned int time, float& factor) const {
    if (C3DGeomObject const* const object = context ? context->GetGeomObject() : nullptr) {
        float objectFactor = 1.0f;
        unsigned int const global = object->GetGlobalVCChannel(objectFactor);
        if (global != kNewChannelID) {
            factor = objectFactor;
            return global;
        }
    }
    return GetVertexColor(time, factor);
}

// ---- texture maps -------------------------------------------------------------------

CMaterialMap* C3DMaterial::AddMaterialMap(CXTString<char> const& fileName, unsigned int channelID, MapType type,
                                          MapProjection projection) {
    if (fileName.IsEmpty() || type < kMapDiffuse || type > kMapBump)
        return nullptr;
    if (CMaterialMap* const existing = GetMaterialMap(type))
        return existing;
    // Held until the map table has room for it.
    std::unique_ptr<CMaterialMap> map(CMaterialMap::Create(fileName, channelID, type, projection));
    m_maps.Insert(type, map.get());
    return map.release();
}

CMaterialMap* C3DMaterial::GetMaterialMap(MapType type) const {
    CMaterialMap* map = nullptr;
    return m_maps.Find(type, map) ? map : nullptr;
}

int C3DMaterial::GetFirstMap() const {
    unsigned int const position = m_maps.GetFirstPos();
    return position == kHashNoPosition ? -1 : int(position);
}

CMaterialMap* C3DMaterial::GetNextMap(int& position, MapType& type) const {
    if (position < 0)
        return nullptr;
    unsigned int next = unsigned(position);
    CMaterialMap* map = nullptr;
    m_maps.GetNext(next, type, map);
    position = next == kHashNoPosition ? -1 : int(next);
    return map;
}

void C3DMaterial::DeleteMaps() {
    for (int position = GetFirstMap(); position >= 0;) {
        MapType type = kMapAnyType;
        delete GetNextMap(position, type);
    }
    m_maps.Free();
}

bool C3DMaterial::IsGenerateUVWNeeded(MapType type) const {
    for (int position = GetFirstMap(); position >= 0;) {
        MapType mapType = kMapAnyType;
        CMaterialMap const* const map = GetNextMap(position, mapType);
        if ((type == kMapAnyType || mapType == type) && map->GetProjection() > kMapUVW)
            return true;
    }
    return false;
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
                                                       unsigned int properties) const {
    C3DGeomObject* const object = context ? context->GetGeomObject() : nullptr;
    if (!object || object->HasBackFaceMaterials() || !IsFlagSet(kMaterialBackUVWChannel))
        return 0;
    auto copyFrontChannel = [object, properties](CMaterialMap const* texture) -> unsigned int {
        // A map without a back-face ID has nothing to name the copy by (the
        // ID kNewChannelID means "no channel").
        unsigned int const back = texture->GetChannelID(false);
        if (back == kNewChannelID || object->GetChannelByID(back, kChannelUVW))
            return 0;
        CChannel const* const front = object->GetChannelByID(texture->GetChannelID(true), kChannelUVW);
        CChannel* const copy = front ? front->Copy(0) : nullptr;
        if (!copy)
            return 0;
        copy->SetChannelID(back);
        copy->SetFlag(properties, true);
        object->AddChannel(copy);
        return 1;
    };
    unsigned int made = 0;
    if (type != kMapAnyType)
        if (CMaterialMap const* const texture = GetMaterialMap(type))
            made += copyFrontChannel(texture);
    for (int position = GetFirstMap(); position >= 0;) {
        MapType mapType = kMapAnyType;
        made += copyFrontChannel(GetNextMap(position, mapType));
    }
    return made;
}

void C3DMaterial::ChangeChannelID(CChannelInfoMap const& map) {
    CChannelInfo mapped;
    if (map.GetCount() != 0 && map.Find(CChannelInfo(m_vcChannelID, kChannelVC), mapped))
        m_vcChannelID = mapped.m_channelID;
    for (int position = GetFirstMap(); position >= 0;) {
        MapType type = kMapAnyType;
        GetNextMap(position, type)->ChangeChannelID(map);
    }
}

void C3DMaterial::AdjustPaths(C3DScene const* scene, CXTString<char> const& base, bool makeRelative) {
    AdjustPaths(CBitmapFolders(scene), base, makeRelative);
}

void C3DMaterial::AdjustPaths(CBitmapFolders const& folders, CXTString<char> const& base, bool makeRelative) {
    for (int position = GetFirstMap(); position >= 0;) {
        MapType type = kMapAnyType;
        GetNextMap(position, type)->AdjustPaths(folders, base, makeRelative);
    }
}

// ---- copy, compare, archive ---------------------------------------------------------

C3DMaterial& C3DMaterial::operator=(C3DMaterial const& other) {
    if (&other == this)
        return *this;
    auto const assign = [&] {
        C3DKeyframable::operator=(other);
        m_name = other.m_name;
        m_flags = other.m_flags & ~kMaterialTransientMarks;
        m_customData = other.m_customData;
        DeleteMaps();
        for (int position = other.GetFirstMap(); position >= 0;) {
            MapType type = kMapAnyType;
            CMaterialMap const* const source = other.GetNextMap(position, type);
            std::unique_ptr<CMaterialMap> copy(new CMaterialMap);
            *copy = *source;
            m_maps.Insert(type, copy.get());
            copy.release();
        }
        m_vcChannelID = other.m_vcChannelID;
    };
    // Its keys cut short before the diffuse colour, it has the default one.
    if (m_owner)
        ChangeIndexed(other.m_name, other.GetDiffuseColor(0, false), &kDefaultDiffuse, assign);
    else
        assign();
    return *this;
}

bool C3DMaterial::HasSameParameters(C3DMaterial const& other) const {
    if (!C3DKeyframable::operator==(other) || m_vcChannelID != other.m_vcChannelID ||
        m_maps.GetCount() != other.m_maps.GetCount())
        return false;
    for (int position = GetFirstMap(); position >= 0;) {
        MapType type = kMapAnyType;
        CMaterialMap const* const map = GetNextMap(position, type);
        CMaterialMap const* const match = other.GetMaterialMap(type);
        if (!match || *map != *match)
            return false;
    }
    return true;
}

bool C3DMaterial::operator==(C3DMaterial const& other) const {
    return m_name == other.m_name && HasSameParameters(other);
}

void C3DMaterial::Serialize(CXArchive& archive) {
    if (archive.IsStoring()) {
        C3DKeyframable::Serialize(archive);
        archive << m_flags;
        m_flags &= ~kMaterialTransientMarks;
        archive << m_name;
        for (MapType const type : kStoredMapOrder) {
            CMaterialMap* const map = GetMaterialMap(type);
            archive << uint32_t(map ? 1 : 0);
            if (map)
                map->Serialize(archive);
        }
        archive << m_vcChannelID << m_materialID;
        m_customData.Serialize(archive);
        return;
    }
    C3DKeyframable::Serialize(archive);
    archive >> m_flags;
    archive >> m_name;
    DeleteMaps();
    for (MapType const type : kStoredMapOrder) {
        uint32_t hasMap = 0;
        archive >> hasMap;
        if (!hasMap)
            continue;
        // Held before it reads: a record cut short leaves it to the
        // material's destructor. Until the table holds it, it is ours.
        std::unique_ptr<CMaterialMap> made(new CMaterialMap);
        m_maps.Insert(type, made.get());
        CMaterialMap* const map = made.release();
        map->Serialize(archive);
    }
    unsigned int id = 0;
    archive >> m_vcChannelID >> id;
    if (id == kAnyMaterialID)
        XThrow<CXArchiveException>(kArchiveBadIndex, "");
    m_materialID = id;
    moveCounterPast(id);
    m_customData.Serialize(archive);
}

// ---- CMaterials ---------------------------------------------------------------------

CMaterials::CMaterials() = default;

CMaterials::~CMaterials() { RemoveAll(); }

C3DMaterial* CMaterials::Lookup(unsigned int id) const {
    C3DMaterial* material = nullptr;
    return m_materials.Find(id, material) ? material : nullptr;
}

C3DMaterial* CMaterials::GetNextMaterial(unsigned int& position) const {
    unsigned int id = 0;
    C3DMaterial* material = nullptr;
    m_materials.GetNext(position, id, material);
    return material;
}

// The colour a material is filed under is worked out before the table is
// touched: evaluating its keys may ask memory (a cache entry), while adding
// to the ID map and removing from it and the indexes takes none.
void CMaterials::HashInsert(C3DMaterial* material) {
    if (!material)
        return;
    unsigned int const id = material->GetMaterialID();
    CRGBColor const color = material->GetDiffuseColor(0, false);
    m_materials.Insert(id, material);
    // All or nothing: an index entry refused its memory takes the material
    // out again, so that the caller, who still holds it, can free it.
    try {
        m_nameIndex.AddAssociation(material->m_name, id);
        m_colorIndex.AddAssociation(color, id);
    } catch (...) {
        unfile(*material, color);
        throw;
    }
}

void CMaterials::HashRemove(C3DMaterial* material) {
    if (material)
        unfile(*material, material->GetDiffuseColor(0, false));
}

void CMaterials::unfile(C3DMaterial const& material, CRGBColor const& color) {
    unsigned int const id = material.GetMaterialID();
    m_materials.Remove(id);
    m_nameIndex.RemoveAssociation(material.m_name, id);
    m_colorIndex.RemoveAssociation(color, id);
}

void CMaterials::HashFree() {
    m_materials.Free();
    m_colorIndex.Clear();
    m_nameIndex.Clear();
}

void CMaterials::RemoveAll() {
    for (unsigned int position = GetFirstMaterial(); position != kHashNoPosition;)
        delete GetNextMaterial(position);
    HashFree();
}

bool CMaterials::RemoveMaterial(unsigned int id) {
    C3DMaterial* const material = Lookup(id);
    if (!material)
        return false;
    HashRemove(material);
    delete material;
    return true;
}

C3DMaterial* CMaterials::CreateNewMaterial(unsigned int id) {
    // Freed if its name or its table entry is refused memory.
    std::unique_ptr<C3DMaterial> material(new C3DMaterial);
    if (id != C3DMaterial::kAnyMaterialID && !Lookup(id)) {
        material->m_materialID = id;
        // Later materials must not take the requested ID again.
        moveCounterPast(id);
    } else {
        // ID 0 is the default material's, which faces without a material
        // show: the first material a process makes must not take it. The
        // counter also comes round to "any ID" and to IDs this table holds
        // once a file's ID near the top has carried it there: a second
        // material under a held ID would leave the first unreachable.
        while (material->m_materialID == 0 || material->m_materialID == C3DMaterial::kAnyMaterialID ||
               Lookup(material->m_materialID))
            material->InitMaterialId();
    }
    if (id == 0)
        material->m_name = defaultMaterialName();
    material->m_owner = this;
    HashInsert(material.get());
    return material.release();
}

void CMaterials::SetDefaultMaterial(C3DMaterial const& material) {
    if (C3DMaterial* const held = Lookup(0)) {
        *held = material;
        return;
    }
    std::unique_ptr<C3DMaterial> created(new C3DMaterial);
    *created = material;
    created->m_materialID = 0;
    created->m_name = defaultMaterialName();
    created->m_owner = this;
    HashInsert(created.get());
    created.release();
}

C3DMaterial* CMaterials::FindByID(unsigned int id) const {
    C3DMaterial* const material = Lookup(id);
    if (material || id != 0)
        return material;
    // Material 0 is there whenever someone asks for it.
    const_cast<CMaterials*>(this)->SetDefaultMaterial(C3DMaterial());
    return Lookup(0);
}

C3DMaterial* CMaterials::FindByName(CXTString<char> const& name) const {
    CHashTable<unsigned int>* const ids = m_nameIndex.GetAssociations(name);
    if (!ids)
        return nullptr;
    unsigned int position = ids->GetFirstPos();
    if (position == kHashNoPosition)
        return nullptr;
    unsigned int id = 0;
    ids->GetNext(position, id);
    return Lookup(id);
}

C3DMaterial* CMaterials::Find(C3DMaterial const& material, bool byName) const {
    CHashTable<unsigned int>* const ids = byName ? m_nameIndex.GetAssociations(material.m_name)
                                                 : m_colorIndex.GetAssociations(material.GetDiffuseColor(0, false));
    if (!ids)
        return nullptr;
    for (unsigned int position = ids->GetFirstPos(); position != kHashNoPosition;) {
        unsigned int id = 0;
        ids->GetNext(position, id);
        C3DMaterial* const candidate = Lookup(id);
        if (candidate && candidate->HasSameParameters(material))
            return candidate;
    }
    return nullptr;
}

void CMaterials::CopyMaterials(CMaterials const& source, unsigned int flags, CMaterialIDSet const* ids) {
    // A table holds its materials already.
    if (&source == this)
        return;
    if (flags & kCopyMaterialsForgetFirst)
        HashFree();
    if ((flags & kCopyMaterialsListed) && !ids)
        return;
    for (unsigned int position = source.GetFirstMaterial(); position != kHashNoPosition;) {
        C3DMaterial const* const original = source.GetNextMaterial(position);
        unsigned int const id = original->GetMaterialID();
        if ((flags & kCopyMaterialsListed) && !ids->IsFound(id))
            continue;
        if (Lookup(id)) {
            if (flags & kCopyMaterialsSkipPresent)
                continue;
            // Two materials under one ID would leave the first unreachable.
            RemoveMaterial(id);
        }
        std::unique_ptr<C3DMaterial> copy(new C3DMaterial);
        *copy = *original;
        copy->m_materialID = id;
        copy->m_owner = this;
        HashInsert(copy.get());
        copy.release();
    }
}

unsigned int CMaterials::IsGenerateUVWNeeded(unsigned int id, MapType type) const {
    if (id != C3DMaterial::kAnyMaterialID) {
        C3DMaterial const* const material = Lookup(id);
        return material && material->IsGenerateUVWNeeded(type) ? 1 : 0;
    }
    unsigned int count = 0;
    for (unsigned int position = GetFirstMaterial(); position != kHashNoPosition;)
        if (GetNextMaterial(position)->IsGenerateUVWNeeded(kMapAnyType))
            ++count;
    return count;
}

unsigned int CMaterials::CreateMissingUVWBackChannels(CGeomInfo const* context, unsigned int id, MapType type,
                                                      unsigned int properties) const {
    if (id != C3DMaterial::kAnyMaterialID) {
        C3DMaterial const* const material = Lookup(id);
        return material ? material->CreateMissingUVWBackChannels(context, type, properties) : 0;
    }
    unsigned int made = 0;
    for (unsigned int position = GetFirstMaterial(); position != kHashNoPosition;)
        made += GetNextMaterial(position)->CreateMissingUVWBackChannels(context, type, properties);
    return made;
}

void CMaterials::AdjustPaths(C3DScene const* scene, CXTString<char> const& base, bool makeRelative) {
    CBitmapFolders const folders(scene);
    for (unsigned int position = GetFirstMaterial(); position != kHashNoPosition;)
        GetNextMaterial(position)->AdjustPaths(folders, base, makeRelative);
}

void CMaterials::Serialize(CXArchive& archive) {
    if (archive.IsStoring()) {
        archive.WriteCount(GetCount());
        for (unsigned int position = GetFirstMaterial(); position != kHashNoPosition;)
            archive.WriteObject(GetNextMaterial(position));
        return;
    }
    uint64_t const count = archive.ReadCount();
    // Each material takes more than one byte: a count the rest of the data
    // cannot hold is refused before anything is made.
    archive.CheckRemaining(count);
    for (uint64_t i = 0; i < count; ++i) {
        CXObject* const object = archive.ReadObject(C3DMaterial::GetThisRuntimeClassDescriptor());
        C3DMaterial* const material = static_cast<C3DMaterial*>(object);
        // A null or a back reference is no new material of this table.
        if (!material || material->m_owner || Lookup(material->GetMaterialID()) == material)
            XThrow<CXArchiveException>(kArchiveBadIndex, "");
        if (Lookup(material->GetMaterialID())) {
            WriteToLogFile("Material %u appears twice in the archive: the second one is dropped\n",
                           material->GetMaterialID());
            archive.ForgetObject(material);
            delete material;
            continue;
        }
        material->m_owner = this;
        // A material its table could not file is the reader's to free: the
        // table takes it out again, and the archive forgets it.
        try {
            HashInsert(material);
        } catch (...) {
            archive.ForgetObject(material);
            delete material;
            throw;
        }
    }
}

KELVANE_IMPLEMENT_RUNTIME_CREATE(C3DMaterial, CXObject, 1)
KELVANE_IMPLEMENT_RUNTIME_CREATE(CMaterials, CXObject, 1)

}  // namespace kelvane
