// Texture maps: CMaterialMap fills one map slot of a material with a bitmap
// (and optionally an alpha bitmap), says how its texture coordinates are
// found (the map's own front and back-face UVW channels, or a projection
// about an axis) and holds its placement as keys, so that it can be
// animated. It also finds a bitmap on disk when the stored path no longer
// points at it.
//
// Placement keys (absent key: the value on the right):
//   'ROTA'|0       rotation             no rotation
//   'MATR'|0       matrix               identity
//   'TRAN'|'TRAN'  translation          (0, 0, 0)
//   'SCAL'|0       scale                (1, 1, 1)
//   'MATR'|'MPSW'  axis-swap matrix     identity
//   'VECT'|'MPTL'  tiling               (1, 1, 1)
//
// Record of a map (little-endian, no padding); maps are archived inline by
// their material, never as object references:
//   key list (see 3DAnimatable.h)
//   string  file name        (backslashes read back as slashes)
//   string  alpha file name
//   u32     map type
//   u32     projection
//   u32     projection axis
//   u32     front UVW channel ID
//   u32     flags
//   property bag (CCustomData archive form)
// The back-face UVW channel travels in the bag as the 4-byte binary record
// 'BKID'; a map without a back-face channel carries none.
#pragma once

#include <cstdint>

#include "3DModule/3DAnimatable.h"
#include "3DModule/3DPoint.h"
#include "3DModule/4x4Matrix.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/Quaternion.h"
#include "CommonClass/HashMap.h"
#include "ToolsModule/CustomData.h"
#include "ToolsModule/FourCC.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XObject.h"
#include "ToolsModule/XString.h"

namespace kelvane {

class C3DScene;

// Channel renaming: {old ID, type} -> {new ID, type}.
using CChannelInfoMap = CHashMap<CChannelInfo, CChannelInfo const&, CChannelInfo, CHashMethods<CChannelInfo> >;

// How a texture map gets its UVW coordinates. Values above kMapUVW are
// generated from the object's points (C3DGeomObject::CreateUVWChannel).
enum MapProjection : unsigned int {
    kMapProjectionNone = 0,
    kMapUVW = 1,  // the object's own UVW channel
    kMapPlanar = 2,
    kMapCylindrical = 3,
    kMapSpherical = 4,
    kMapBox = 5,          // one plane per face, chosen by the face normal
    kMapMirroredBox = 6,  // as kMapBox, mirrored by the sign of the normal
};

enum MapAxis : unsigned int { kMapAxisX = 0, kMapAxisY = 1, kMapAxisZ = 2 };

// The map slots of a material; kMapAnyType asks for every map.
enum MapType : unsigned int {
    kMapAnyType = 0,
    kMapDiffuse = 1,
    kMapAmbient = 2,
    kMapSpecular = 3,
    kMapTransparency = 4,
    kMapBump = 5,
};

// Where FindBitmap looks: the scene's folder, its parent and its root, then
// the texture folders of the scene and of the preferences. Taken once for a
// pass over many maps (a read, an export), during which neither the scene's
// file name, its texture folders nor the preferences change.
struct KELVANE_API CBitmapFolders {
    // A null scene gives the preferences' folders alone.
    explicit CBitmapFolders(C3DScene const* scene);

    bool hasScene;
    CXStringArray paths;        // the scene's texture folders, then the preferences'
    CXTString<char> folder;     // the scene's folder ('/'-terminated), or empty
    CXTString<char> parent;     // its parent folder, or empty
    CXTString<char> folderRoot; // the root of the scene's folder, or empty
};

class KELVANE_API CMaterialMap : public CXObject, public C3DKeyframable {
public:
    // Bag key of the back-face UVW channel.
    static constexpr uint32_t kBackChannelKey = xFourCC("BKID");

    // No file, no channels, type and projection 0, no keys.
    CMaterialMap();
    // What Create makes, for a caller that holds the map itself.
    CMaterialMap(CXTString<char> const& fileName, unsigned int channelID, MapType type, MapProjection projection);
    ~CMaterialMap() override;
    CMaterialMap(CMaterialMap const&) = delete;

    // A new map the caller owns: the file name with backslashes turned to
    // slashes, the front channel, type and projection.
    static CMaterialMap* Create(CXTString<char> const& fileName, unsigned int channelID, MapType type,
                                MapProjection projection);

    // The record at the top of this file.
    void Serialize(CXArchive& archive) override;

    // Names, keys, channels, type, projection, axis and flags; the bag is
    // not copied.
    CMaterialMap& operator=(CMaterialMap const& other);
    // The same fields compared (names byte for byte); the bag is not.
    bool operator==(CMaterialMap const& other) const;
    bool operator!=(CMaterialMap const& other) const { return !(*this == other); }

    // ---- files ------------------------------------------------------------------------
    void GetFileName(CXTString<char>& name) const { name = m_fileName; }
    void GetAlphaFileName(CXTString<char>& name) const { name = m_alphaFileName; }
    // AdjustFilename into the name with the base folder, made relative.
    void SetFileName(CXTString<char> const& name, CXTString<char> const& base = CXTString<char>());
    void SetAlphaFileName(CXTString<char> const& name, CXTString<char> const& base = CXTString<char>());
    // The source with backslashes turned to slashes and, with makeRelative
    // and a base folder, made relative to the base, into the target;
    // whether the target changed.
    bool AdjustFilename(CXTString<char>& target, CXTString<char> source, CXTString<char> const& base,
                        bool makeRelative) const;
    // Whether the map has an alpha bitmap (the scene is not consulted).
    bool HasAlpha(C3DScene const* scene) const;

    // Looks for the named bitmap: the name itself when absolute, then in the
    // scene's folder, its parent folder and the texture folders of the scene
    // and the preferences; a relative name that is not found is tried again
    // by its file name alone. The path found is absolute, or relative to the
    // scene's folder without absolute. Not found: the name itself and false.
    bool FindBitmap(C3DScene const* scene, CXTString<char> const& name, CXTString<char>& found,
                    bool absolute) const;
    bool FindBitmap(CBitmapFolders const& folders, CXTString<char> const& name, CXTString<char>& found,
                    bool absolute) const;
    // The bitmap's (or alpha bitmap's) path as FindBitmap gives it; when the
    // file is not found, the name placed against the scene's folder. The
    // forms taking the folders serve passes over many maps.
    CXTString<char> GetBitmapPath(C3DScene const* scene, bool alpha, bool absolute) const;
    CXTString<char> GetBitmapPath(CBitmapFolders const& folders, bool alpha, bool absolute) const;
    // Both names resolved against the scene, then made relative to the base
    // folder when asked.
    void AdjustPaths(C3DScene const* scene, CXTString<char> const& base, bool makeRelative);
    void AdjustPaths(CBitmapFolders const& folders, CXTString<char> const& base, bool makeRelative);

    // ---- channels and projection --------------------------------------------------------
    MapType GetType() const { return m_type; }
    void SetType(MapType type) { m_type = type; }
    MapProjection GetProjection() const { return m_projection; }
    void SetProjection(MapProjection projection) { m_projection = projection; }
    MapAxis GetAxis() const { return m_axis; }
    void SetAxis(MapAxis axis) { m_axis = axis; }
    // The front (true) or back-face (false) UVW channel; kNewChannelID when none.
    unsigned int GetChannelID(bool front) const { return front ? m_channelID : m_backChannelID; }
    void SetChannelID(unsigned int id, bool front) { (front ? m_channelID : m_backChannelID) = id; }
    // Renames the front channel, and the back-face one when there is one,
    // through {ID, UVW} keys of the map; nothing for an empty map.
    void ChangeChannelID(CChannelInfoMap const& map);

    // Flag bits belong to the format readers and writers.
    void SetFlag(unsigned int bits, bool on);
    bool IsFlagSet(unsigned int bits) const { return (m_flags & bits) == bits; }

    CCustomData& GetCustomData() { return m_customData; }
    CCustomData const& GetCustomData() const { return m_customData; }

    // ---- placement: each setter makes or reuses the key at the time ---------------------
    void SetMatrix(unsigned int time, C4x4TMatrix<float> const& matrix);
    void SetScale(unsigned int time, C3DTVector<float> const& scale);
    void SetTranslation(unsigned int time, C3DTVector<float> const& translation);
    void SetTile(unsigned int time, C3DTVector<float> const& tile);
    // The scale key multiplied component-wise by the factors.
    void Scale(unsigned int time, C3DTVector<float> const& factors);
    // The translation key plus the offset.
    void Translate(unsigned int time, C3DTVector<float> const& offset);
    void SetRotation(unsigned int time, CQuaternion const& rotation);
    // From heading, pitch and bank (x, y, z).
    void SetHPBRotation(unsigned int time, C3DTVector<float> const& angles);
    // The rotation key's quaternion multiplied by the rotation.
    void Rotate(unsigned int time, CQuaternion const& rotation);
    // Deletes every key.
    void ResetTransformation();

    void GetScale(unsigned int time, C3DTVector<float>& scale) const;
    void GetTranslation(unsigned int time, C3DTVector<float>& translation) const;
    void GetTile(unsigned int time, C3DTVector<float>& tile) const;
    void GetRotation(unsigned int time, CQuaternion& rotation) const;
    void GetHPBRotation(unsigned int time, C3DTVector<float>& angles) const;
    // Rotation x matrix x translation x scale of the keys that exist; with
    // an axis-swap key, x swap, and the translation turned by the swap too.
    void GetMatrix(unsigned int time, C4x4TMatrix<float>& matrix) const;
    // The axis-swap matrix alone (identity without its key): box
    // projections turn face normals by it.
    void GetSwapMatrix(unsigned int time, C4x4TMatrix<float>& matrix) const;
    // Generated projections only: the time-0 axis-swap key (made when
    // needed) is multiplied by the swap matrix of the mask.
    void SwapCoordinates(unsigned int mask);

private:
    // The evaluated matrix of the key into out; false without such a key.
    bool EvaluateMatrix(unsigned int time, uint64_t keyID, C4x4TMatrix<float>& out) const;
    // The evaluated vector of the key, or the fallback.
    C3DTVector<float> EvaluateVector(unsigned int time, uint64_t keyID, C3DTVector<float> const& fallback) const;
    // The key at the time, made when needed, as the vector key it is.
    C3DVectorKey* VectorKeyAt(unsigned int time, uint64_t keyID);

    CXTString<char> m_fileName;
    CXTString<char> m_alphaFileName;
    CCustomData m_customData;
    unsigned int m_channelID = kNewChannelID;
    unsigned int m_backChannelID = kNewChannelID;
    MapType m_type = kMapAnyType;
    MapProjection m_projection = kMapProjectionNone;
    MapAxis m_axis = kMapAxisX;
    unsigned int m_flags = 0;
};

}  // namespace kelvane
