// The 3D preferences: a lazily made singleton over one property bag, loaded
// from and saved to the user's "3dprefs.prefs".
#include "3DModule/3DPreferences.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <type_traits>

#include "ToolsModule/AppPaths.h"
#include "ToolsModule/ExitCallbacks.h"
#include "ToolsModule/FileTools.h"

namespace kelvane {

namespace {

// The singleton and the Maya path. The creation lock makes the first use
// from several threads at once (the parallel normal loops ask for the
// smoothing defaults) create one instance; later uses read the pointer only.
std::atomic<C3DPreferences*> prefs3D{nullptr};
CXTString<char>* mayaPath = nullptr;
std::mutex& creationLock() {
    static std::mutex lock;
    return lock;
}

constexpr char kPreferencesFileName[] = "3dprefs.prefs";
// Largest smoothing angle the preferences keep, in degrees.
constexpr double kMaxSmoothDegrees = 180.005;

}  // namespace

C3DPreferences* C3DPreferences::Get3DPreferences() {
    C3DPreferences* prefs = prefs3D.load(std::memory_order_acquire);
    if (!prefs) {
        std::lock_guard<std::mutex> guard(creationLock());
        prefs = prefs3D.load(std::memory_order_relaxed);
        if (!prefs) {
            prefs = new C3DPreferences;
            AddApplicationExitCallback(Release3DPrefs, 0);
            prefs3D.store(prefs, std::memory_order_release);
        }
    }
    prefs->Init();
    return prefs;
}

C3DPreferences::~C3DPreferences() = default;

void Release3DPrefs() {
    std::lock_guard<std::mutex> guard(creationLock());
    delete prefs3D.exchange(nullptr);
    delete mayaPath;
    mayaPath = nullptr;
}

void C3DPreferences::Init() {
    // Under the lock: a thread that arrives while the first one loads waits
    // for the whole load instead of reading half-filled lists.
    CXSingleLock lock(&m_lock, true);
    if (m_loaded)
        return;
    m_loaded = true;
    if (IsPreferencesSavingEnabled())
        m_customData.LoadFromPrefs(GetPreferencesFile(), kPrefsKey1, kPrefsKey2);
    m_customData.GetStringArray(kTexturePathsKey, m_texturePaths);
    m_customData.GetStringArray(kLightWavePathsKey, m_lightWavePaths);
}

CXTString<char> C3DPreferences::GetPreferencesFile() const {
    return GetUserPreferencesPath() + kPreferencesFileName;
}

bool C3DPreferences::Save() const {
    if (!IsPreferencesSavingEnabled())
        return false;
    CXSingleLock lock(&m_lock, true);
    return m_customData.SaveToPrefs(GetPreferencesFile(), kPrefsKey1, kPrefsKey2);
}

template <class T>
T C3DPreferences::ValueOr(uint32_t key, T defaultValue) const {
    CXSingleLock lock(&m_lock, true);
    T value = defaultValue;
    if constexpr (std::is_same<T, float>::value)
        m_customData.GetFloat(key, value, defaultValue);
    else
        m_customData.GetUInt(key, value, defaultValue);
    return value;
}

float C3DPreferences::GetViewAngle() const { return ValueOr(kViewAngleKey, kDefaultViewAngle); }

void C3DPreferences::SetViewAngle(float angle) {
    CXSingleLock lock(&m_lock, true);
    m_customData.SetFloat(kViewAngleKey, angle);
}

unsigned int C3DPreferences::GetPatchLevel() const { return ValueOr(kPatchLevelKey, kDefaultPatchLevel); }

void C3DPreferences::SetPatchLevel(unsigned int level) {
    CXSingleLock lock(&m_lock, true);
    m_customData.SetUInt(kPatchLevelKey, level);
}

float C3DPreferences::GetSmoothAngle() const { return ValueOr(kSmoothAngleKey, kDefaultSmoothAngle); }

void C3DPreferences::SetSmoothAngle(float angle) {
    double const degrees = double(angle) * 180.0 / M_PI;
    // Written so that NaN, which compares false with everything, is out of
    // range too.
    if (!(degrees >= 0.0 && degrees <= kMaxSmoothDegrees))
        return;
    CXSingleLock lock(&m_lock, true);
    m_customData.SetFloat(kSmoothAngleKey, angle);
}

_NormalSmoothMode C3DPreferences::GetSmoothMode() const {
    return _NormalSmoothMode(ValueOr(kSmoothModeKey, static_cast<unsigned int>(kDefaultSmoothMode)));
}

void C3DPreferences::SetSmoothMode(_NormalSmoothMode mode) {
    if (mode == 0)
        return;
    CXSingleLock lock(&m_lock, true);
    m_customData.SetUInt(kSmoothModeKey, mode);
}

void C3DPreferences::SetPaths(uint32_t key, CXStringArray& target, CXStringArray const& paths) {
    CXSingleLock lock(&m_lock, true);
    CopyStringArray(target, paths, true, false);
    m_customData.SetStringArray(key, target);
}

CXStringArray C3DPreferences::GetTexturePaths() const {
    CXSingleLock lock(&m_lock, true);
    return m_texturePaths;
}

CXStringArray C3DPreferences::GetLWPaths() const {
    CXSingleLock lock(&m_lock, true);
    return m_lightWavePaths;
}

void C3DPreferences::SetTexturePaths(CXStringArray const& paths) { SetPaths(kTexturePathsKey, m_texturePaths, paths); }

void C3DPreferences::SetLWPaths(CXStringArray const& paths) {
    SetPaths(kLightWavePathsKey, m_lightWavePaths, paths);
}

CXTString<char> C3DPreferences::GetSketchupPath() const {
    CXTString<char> path;
    {
        CXSingleLock lock(&m_lock, true);
        m_customData.GetString(kSketchupPathKey, path, CXTString<char>());
    }
    return !path.IsEmpty() && fileExists(path) ? path : GetApplicationPath();
}

void C3DPreferences::SetSketchupPath(CXTString<char> const& path) {
    if (!fileExists(path))
        return;
    CXSingleLock lock(&m_lock, true);
    m_customData.SetString(kSketchupPathKey, path);
}

CXTString<char> C3DPreferences::GetMayaPath(bool& unused1, bool unused2) const {
    (void)unused1;
    (void)unused2;
    std::lock_guard<std::mutex> guard(creationLock());
    return mayaPath ? *mayaPath : CXTString<char>();
}

void C3DPreferences::SetMayaPath(CXTString<char> const& path, bool unused1, bool unused2) {
    (void)unused1;
    (void)unused2;
    std::lock_guard<std::mutex> guard(creationLock());
    if (!mayaPath)
        mayaPath = new CXTString<char>;
    *mayaPath = path;
}

void C3DPreferences::SetBinaryData(uint32_t key, void const* data, uint32_t length) {
    CXSingleLock lock(&m_lock, true);
    m_customData.SetBinary(key, data, length);
}

bool C3DPreferences::GetBinaryData(uint32_t key, void* buffer, uint32_t length) const {
    CXSingleLock lock(&m_lock, true);
    return m_customData.GetBinary(key, buffer, length);
}

}  // namespace kelvane
