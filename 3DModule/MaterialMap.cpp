// Texture maps: files, channels, keyed placement, the bitmap search and the
// map record.
#include "3DModule/MaterialMap.h"

#include <memory>

#include "3DModule/3DPreferences.h"
#include "3DModule/3DScene.h"
#include "ToolsModule/FileInfo.h"
#include "ToolsModule/FileTools.h"
#include "ToolsModule/XArchive.h"
#include "ToolsModule/XMemoryMacros.h"
#include "ToolsModule/posix/XStringTools.h"

namespace kelvane {

namespace {

// Text of an empty bitmap name given to Create; it has no default text.
constexpr unsigned int kUntitledBitmapText = 394;

// The candidates of one pass, in search order; relative says whether the
// name is placed as it is (true) or by its file name alone (false).
void addFolderCandidates(CBitmapFolders const& search, CXTString<char> const& name, CXTString<char> const& fileName,
                         bool relative, CXStringArray& candidates) {
    if (!search.folder.IsEmpty())
        candidates.Add(relative ? fileMakeAbsolutePath(search.folder, name) : search.folder + fileName);
    if (!search.parent.IsEmpty())
        candidates.Add(relative ? fileMakeAbsolutePath(search.parent, name) : search.parent + fileName);
    for (int i = 0; i < search.paths.GetSize(); ++i) {
        CXTString<char> const& path = search.paths[i];
        if (relative) {
            // A relative search folder would make the name depend on the
            // current folder.
            if (!fileIsPathRelative(path))
                candidates.Add(fileMakeAbsolutePath(path, name));
        } else {
            CXTString<char> placed = fileMakeAbsolutePath(search.folder, path);
            fileSlashTerminate(placed);
            candidates.Add(placed + fileName);
        }
    }
}

// The first candidate that exists, or -1.
int firstExisting(CXStringArray const& candidates) {
    for (int i = 0; i < candidates.GetSize(); ++i)
        if (fileExists(candidates[i]))
            return i;
    return -1;
}

}  // namespace

CBitmapFolders::CBitmapFolders(C3DScene const* scene) : hasScene(scene != nullptr) {
    if (scene) {
        scene->GetTexturePaths(paths, true);
        folder = scene->GetFilepath();
    }
    CopyStringArray(paths, C3DPreferences::Get3DPreferences()->GetTexturePaths(), false, false);
    if (!folder.IsEmpty()) {
        parent = folder;
        if (!fileGetParentDirectory(parent))
            parent = CXTString<char>();
        CFileInfo folderInfo;
        folderInfo.Init(CFileNameSpec(folder));
        folderRoot = folderInfo.GetRoot();
    }
}

CMaterialMap::CMaterialMap() = default;

CMaterialMap::CMaterialMap(CXTString<char> const& fileName, unsigned int channelID, MapType type,
                           MapProjection projection)
    : m_channelID(channelID), m_type(type), m_projection(projection) {
    AdjustFilename(m_fileName, fileName.IsEmpty() ? LoadResourceString(kUntitledBitmapText) : fileName,
                   CXTString<char>(), false);
}

CMaterialMap::~CMaterialMap() = default;

CMaterialMap* CMaterialMap::Create(CXTString<char> const& fileName, unsigned int channelID, MapType type,
                                   MapProjection projection) {
    return new CMaterialMap(fileName, channelID, type, projection);
}

// ---- files --------------------------------------------------------------------------

bool CMaterialMap::AdjustFilename(CXTString<char>& target, CXTString<char> source, CXTString<char> const& base,
                                  bool makeRelative) const {
    if (!source.IsEmpty()) {
        fileConvertSlash(source);
        if (makeRelative && fileIsDirectory(base))
            source = fileMakeRelativePath(base, source);
    }
    if (source == target)
        return false;
    target = source;
    return true;
}

void CMaterialMap::SetFileName(CXTString<char> const& name, CXTString<char> const& base) {
    AdjustFilename(m_fileName, name, base, true);
}

void CMaterialMap::SetAlphaFileName(CXTString<char> const& name, CXTString<char> const& base) {
    AdjustFilename(m_alphaFileName, name, base, true);
}

bool CMaterialMap::HasAlpha(C3DScene const* scene) const {
    (void)scene;
    return !m_alphaFileName.IsEmpty();
}

bool CMaterialMap::FindBitmap(C3DScene const* scene, CXTString<char> const& name, CXTString<char>& found,
                              bool absolute) const {
    if (name.IsEmpty()) {
        found = CXTString<char>();
        return false;
    }
    return FindBitmap(CBitmapFolders(scene), name, found, absolute);
}

bool CMaterialMap::FindBitmap(CBitmapFolders const& search, CXTString<char> const& name, CXTString<char>& found,
                              bool absolute) const {
    if (name.IsEmpty()) {
        found = CXTString<char>();
        return false;
    }
    CFileInfo nameInfo;
    nameInfo.Init(CFileNameSpec(name));
    CXTString<char> const fileName = nameInfo.GetName();
    CXTString<char> const nameRoot = nameInfo.GetRoot();
    bool const relative = fileIsPathRelative(name);

    CXStringArray candidates;
    if (!relative)
        candidates.Add(name);
    if (!nameRoot.IsEmpty() && !search.folderRoot.IsEmpty())
        candidates.Add(search.folderRoot + nameInfo.GetPathWithoutRoot() + fileName);
    addFolderCandidates(search, name, fileName, relative, candidates);
    int hit = firstExisting(candidates);
    if (hit < 0 && relative) {
        // A relative name that is not where it says: look for its file alone.
        candidates.RemoveAll();
        addFolderCandidates(search, name, fileName, false, candidates);
        hit = firstExisting(candidates);
    }
    if (hit < 0) {
        found = name;
        return false;
    }
    CXTString<char> const& path = candidates[hit];
    if (absolute)
        found = fileIsPathRelative(path) ? fileMakeAbsolutePath(fileGetCurrentDirectory(), path) : path;
    else
        found = fileMakeRelativePath(search.folder, path);
    return true;
}

CXTString<char> CMaterialMap::GetBitmapPath(C3DScene const* scene, bool alpha, bool absolute) const {
    return GetBitmapPath(CBitmapFolders(scene), alpha, absolute);
}

CXTString<char> CMaterialMap::GetBitmapPath(CBitmapFolders const& search, bool alpha, bool absolute) const {
    CXTString<char> const& name = alpha ? m_alphaFileName : m_fileName;
    CXTString<char> result;
    if (FindBitmap(search, name, result, absolute))
        return result;
    CXTString<char> const& folder = search.folder;
    if (!result.IsEmpty())
        AdjustFilename(result, name, folder, true);
    if (absolute && search.hasScene && fileIsPathRelative(result)) {
        // A missing file is not resolved, so "./" would stay inside the joined
        // path and come back doubled each time the paths are made relative.
        while (result.GetLength() > 2 && result[0] == '.' && result[1] == '/')
            result = result.Mid(2);
        result = fileMakeAbsolutePath(folder, result);
    }
    return result;
}

void CMaterialMap::AdjustPaths(C3DScene const* scene, CXTString<char> const& base, bool makeRelative) {
    AdjustPaths(CBitmapFolders(scene), base, makeRelative);
}

void CMaterialMap::AdjustPaths(CBitmapFolders const& search, CXTString<char> const& base, bool makeRelative) {
    AdjustFilename(m_fileName, GetBitmapPath(search, false, true), base, makeRelative);
    AdjustFilename(m_alphaFileName, GetBitmapPath(search, true, true), base, makeRelative);
}

// ---- channels and flags -------------------------------------------------------------

void CMaterialMap::ChangeChannelID(CChannelInfoMap const& map) {
    if (map.GetCount() == 0)
        return;
    CChannelInfo mapped;
    if (map.Find(CChannelInfo(m_channelID, kChannelUVW), mapped))
        m_channelID = mapped.m_channelID;
    if (m_backChannelID != kNewChannelID && map.Find(CChannelInfo(m_backChannelID, kChannelUVW), mapped))
        m_backChannelID = mapped.m_channelID;
}

void CMaterialMap::SetFlag(unsigned int bits, bool on) {
    if (on)
        m_flags |= bits;
    else
        m_flags &= ~bits;
}

// ---- placement ----------------------------------------------------------------------

C3DVectorKey* CMaterialMap::VectorKeyAt(unsigned int time, uint64_t keyID) {
    return static_cast<C3DVectorKey*>(CreateKey(int(time), keyID, 0));
}

void CMaterialMap::SetMatrix(unsigned int time, C4x4TMatrix<float> const& matrix) {
    static_cast<C3DMatrixKey*>(CreateKey(int(time), kKeyMatrix, 0))->SetMatrix(matrix);
}

void CMaterialMap::SetScale(unsigned int time, C3DTVector<float> const& scale) {
    VectorKeyAt(time, kKeyScale)->SetVector(scale);
}

void CMaterialMap::SetTranslation(unsigned int time, C3DTVector<float> const& translation) {
    VectorKeyAt(time, kKeyTranslate)->SetVector(translation);
}

void CMaterialMap::SetTile(unsigned int time, C3DTVector<float> const& tile) {
    VectorKeyAt(time, kKeyMapTiling)->SetVector(tile);
}

void CMaterialMap::Scale(unsigned int time, C3DTVector<float> const& factors) {
    C3DVectorKey* const key = VectorKeyAt(time, kKeyScale);
    C3DTVector<float> const scale = key->GetVector();
    key->SetVector(C3DTVector<float>(scale.x * factors.x, scale.y * factors.y, scale.z * factors.z));
}

void CMaterialMap::Translate(unsigned int time, C3DTVector<float> const& offset) {
    C3DVectorKey* const key = VectorKeyAt(time, kKeyTranslate);
    C3DTVector<float> const translation = key->GetVector();
    key->SetVector(C3DTVector<float>(translation.x + offset.x, translation.y + offset.y, translation.z + offset.z));
}

void CMaterialMap::SetRotation(unsigned int time, CQuaternion const& rotation) {
    static_cast<C3DRotateKey*>(CreateKey(int(time), kKeyRotate, 0))->SetQuaternion(rotation);
}

void CMaterialMap::SetHPBRotation(unsigned int time, C3DTVector<float> const& angles) {
    SetRotation(time, CQuaternion(double(angles.x), double(angles.y), double(angles.z)));
}

void CMaterialMap::Rotate(unsigned int time, CQuaternion const& rotation) {
    C3DRotateKey* const key = static_cast<C3DRotateKey*>(CreateKey(int(time), kKeyRotate, 0));
    CQuaternion turned = key->GetQuaternion();
    turned *= rotation;
    key->SetQuaternion(turned);
}

void CMaterialMap::ResetTransformation() { DeleteAllKeys(); }

bool CMaterialMap::EvaluateMatrix(unsigned int time, uint64_t keyID, C4x4TMatrix<float>& out) const {
    // Evaluated into a key of our own: the cached key may be rewritten by
    // another thread evaluating the same map.
    std::unique_ptr<C3DKeyframe> key(C3DKeyframe::CreateKey(keyID, 0));
    if (!key || !Evaluate(int(time), *key))
        return false;
    out = static_cast<C3DMatrixKey const&>(*key).ToMatrix();
    return true;
}

C3DTVector<float> CMaterialMap::EvaluateVector(unsigned int time, uint64_t keyID,
                                              C3DTVector<float> const& fallback) const {
    std::unique_ptr<C3DKeyframe> key(C3DKeyframe::CreateKey(keyID, 0));
    if (!key || !Evaluate(int(time), *key))
        return fallback;
    return static_cast<C3DVectorKey const&>(*key).GetVector();
}

void CMaterialMap::GetScale(unsigned int time, C3DTVector<float>& scale) const {
    scale = EvaluateVector(time, kKeyScale, C3DTVector<float>(1.0f, 1.0f, 1.0f));
}

void CMaterialMap::GetTranslation(unsigned int time, C3DTVector<float>& translation) const {
    translation = EvaluateVector(time, kKeyTranslate, C3DTVector<float>(0.0f, 0.0f, 0.0f));
}

void CMaterialMap::GetTile(unsigned int time, C3DTVector<float>& tile) const {
    tile = EvaluateVector(time, kKeyMapTiling, C3DTVector<float>(1.0f, 1.0f, 1.0f));
}

void CMaterialMap::GetRotation(unsigned int time, CQuaternion& rotation) const {
    C3DRotateKey key(kKeyRotate);
    rotation = Evaluate(int(time), key) ? key.GetQuaternion() : CQuaternion();
}

void CMaterialMap::GetHPBRotation(unsigned int time, C3DTVector<float>& angles) const {
    C3DRotateKey key(kKeyRotate);
    double heading = 0.0, pitch = 0.0, bank = 0.0;
    if (Evaluate(int(time), key))
        key.GetQuaternion().GetHPBAngles(heading, pitch, bank);
    angles = C3DTVector<float>(float(heading), float(pitch), float(bank));
}

void CMaterialMap::GetMatrix(unsigned int time, C4x4TMatrix<float>& matrix) const {
    matrix = C4x4TMatrix<float>();
    C4x4TMatrix<float> part;
    for (uint64_t const keyID : {uint64_t(kKeyRotate), uint64_t(kKeyMatrix), uint64_t(kKeyTranslate),
                                 uint64_t(kKeyScale)})
        if (EvaluateMatrix(time, keyID, part))
            matrix *= part;
    C4x4TMatrix<float> swap;
    if (!EvaluateMatrix(time, kKeyMapSwap, swap))
        return;
    matrix *= swap;
    // The translation follows the axis swap as well.
    C3DTVector<float> translation = matrix.GetTranslation();
    translation *= swap;
    matrix.SetTranslation(translation.x, translation.y, translation.z);
    matrix.m[3][3] = 1.0f;
}

void CMaterialMap::GetSwapMatrix(unsigned int time, C4x4TMatrix<float>& matrix) const {
    if (!EvaluateMatrix(time, kKeyMapSwap, matrix))
        matrix = C4x4TMatrix<float>();
}

void CMaterialMap::SwapCoordinates(unsigned int mask) {
    if (m_projection == kMapProjectionNone || m_projection == kMapUVW)
        return;
    C4x4TMatrix<float> const swap = SwapMatrix(mask, C4x4TMatrix<float>());
    C3DMatrixKey* const key = static_cast<C3DMatrixKey*>(CreateKey(0, kKeyMapSwap, 0));
    key->SetMatrix(key->ToMatrix() * swap);
}

// ---- copy, compare, archive ---------------------------------------------------------

CMaterialMap& CMaterialMap::operator=(CMaterialMap const& other) {
    if (&other == this)
        return *this;
    AdjustFilename(m_fileName, other.m_fileName, CXTString<char>(), false);
    AdjustFilename(m_alphaFileName, other.m_alphaFileName, CXTString<char>(), false);
    m_axis = other.m_axis;
    m_flags = other.m_flags;
    m_channelID = other.m_channelID;
    m_backChannelID = other.m_backChannelID;
    m_type = other.m_type;
    m_projection = other.m_projection;
    C3DKeyframable::operator=(other);
    return *this;
}

bool CMaterialMap::operator==(CMaterialMap const& other) const {
    return m_type == other.m_type && m_axis == other.m_axis && m_projection == other.m_projection &&
           m_channelID == other.m_channelID && m_backChannelID == other.m_backChannelID &&
           m_fileName == other.m_fileName && m_alphaFileName == other.m_alphaFileName &&
           m_flags == other.m_flags && C3DKeyframable::operator==(other);
}

void CMaterialMap::Serialize(CXArchive& archive) {
    if (archive.IsStoring()) {
        // A map that lost its back-face channel must not carry the old one
        // into the file.
        if (m_backChannelID != kNewChannelID) {
            m_customData.SetBinary(kBackChannelKey, &m_backChannelID, sizeof m_backChannelID);
            // The bag drops a record it has no memory for: the file would
            // lose the channel without a word.
            if (!m_customData.HasData(kBackChannelKey))
                xThrowMemoryException();
        } else
            m_customData.RemoveCustom(kBackChannelKey);
        C3DKeyframable::Serialize(archive);
        archive << m_fileName << m_alphaFileName;
        archive << uint32_t(m_type) << uint32_t(m_projection) << uint32_t(m_axis) << m_channelID << m_flags;
        m_customData.Serialize(archive);
        return;
    }
    C3DKeyframable::Serialize(archive);
    CXTString<char> name, alphaName;
    archive >> name >> alphaName;
    AdjustFilename(m_fileName, name, CXTString<char>(), false);
    AdjustFilename(m_alphaFileName, alphaName, CXTString<char>(), false);
    uint32_t type = 0, projection = 0, axis = 0;
    archive >> type >> projection >> axis >> m_channelID >> m_flags;
    m_type = MapType(type);
    m_projection = MapProjection(projection);
    m_axis = MapAxis(axis);
    m_customData.Serialize(archive);
    uint32_t back = kNewChannelID;
    m_backChannelID = m_customData.GetBinary(kBackChannelKey, &back, sizeof back) ? back : kNewChannelID;
}

}  // namespace kelvane
