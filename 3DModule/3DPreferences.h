// C3DPreferences: the process-wide user preferences of 3D work. Scenes fall
// back on its smoothing angle and mode, patches on its subdivision level,
// the bitmap search on its texture folders; it also keeps the LightWave
// content folders, the SketchUp installation path, the view angle and free
// byte records. One instance per process, made and loaded on first use from
// "3dprefs.prefs" in the user's preferences folder; setters change memory
// only, and the file is written by Save alone (and never while preference
// saving is disabled).
//
// The preferences live in one property bag, stored in the preference file
// under the record keys '3DVW' 'PREF':
//   'VWAG' float   view angle (radians)          absent: pi/6
//   'PHLV' u32     patch subdivision level        absent: 1
//   'SMAG' float   smoothing angle (radians)      absent: 31 degrees
//   'SMMD' u32     smoothing mode                 absent: by face area
//   'TXTP' strings texture folders                absent: none
//   'LWVP' strings LightWave content folders      absent: none
//   'SKPP' string  SketchUp installation path
//   any other id   SetBinaryData records
#pragma once

#include <cstdint>

#include "3DModule/NormalChannel.h"
#include "ToolsModule/CustomData.h"
#include "ToolsModule/FourCC.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XString.h"
#include "ToolsModule/posix/XStringTools.h"
#include "ToolsModule/posix/XSync.h"

namespace kelvane {

// The defaults of absent preferences.
constexpr float kDefaultViewAngle = 0.5235988f;     // 30 degrees
constexpr unsigned int kDefaultPatchLevel = 1;
constexpr float kDefaultSmoothAngle = 0.54105204f;  // 31 degrees
constexpr _NormalSmoothMode kDefaultSmoothMode = kNormalSmoothArea;

class KELVANE_API C3DPreferences {
public:
    // Property-bag keys of the preferences.
    static constexpr uint32_t kViewAngleKey = xFourCC("VWAG");
    static constexpr uint32_t kPatchLevelKey = xFourCC("PHLV");
    static constexpr uint32_t kSmoothAngleKey = xFourCC("SMAG");
    static constexpr uint32_t kSmoothModeKey = xFourCC("SMMD");
    static constexpr uint32_t kTexturePathsKey = xFourCC("TXTP");
    static constexpr uint32_t kLightWavePathsKey = xFourCC("LWVP");
    static constexpr uint32_t kSketchupPathKey = xFourCC("SKPP");
    // Record keys of the bag in the preference file.
    static constexpr uint32_t kPrefsKey1 = xFourCC("3DVW");
    static constexpr uint32_t kPrefsKey2 = xFourCC("PREF");

    // The process's preferences, created on first use (once, whichever
    // threads ask first) and loaded from the file before any caller sees
    // them. Release3DPrefs destroys them at application exit.
    static C3DPreferences* Get3DPreferences();
    virtual ~C3DPreferences();
    C3DPreferences(C3DPreferences const&) = delete;
    C3DPreferences& operator=(C3DPreferences const&) = delete;

    // Loads the file once (when preference saving is enabled), then copies
    // the folder lists out of the bag.
    void Init();
    // The user preferences folder + "3dprefs.prefs".
    CXTString<char> GetPreferencesFile() const;
    // Writes the bag to the file when preference saving is enabled; whether
    // it was written.
    bool Save() const;

    float GetViewAngle() const;
    void SetViewAngle(float angle);
    unsigned int GetPatchLevel() const;
    void SetPatchLevel(unsigned int level);
    float GetSmoothAngle() const;
    // Ignored outside 0 to 180.005 degrees.
    void SetSmoothAngle(float angle);
    _NormalSmoothMode GetSmoothMode() const;
    // Ignored for 0.
    void SetSmoothMode(_NormalSmoothMode mode);

    // Copies of the folder lists, taken under the lock: the host may set
    // them while a reader on another thread looks for a texture or a
    // LightWave object in them.
    CXStringArray GetTexturePaths() const;
    CXStringArray GetLWPaths() const;
    void SetTexturePaths(CXStringArray const& paths);
    void SetLWPaths(CXStringArray const& paths);

    // 'SKPP' when it names something that exists, else the application path.
    CXTString<char> GetSketchupPath() const;
    // Kept only when the path exists.
    void SetSketchupPath(CXTString<char> const& path);
    // The process-wide Maya path (never stored in the file); the flags are
    // not used.
    CXTString<char> GetMayaPath(bool& unused1, bool unused2) const;
    void SetMayaPath(CXTString<char> const& path, bool unused1, bool unused2);

    void SetBinaryData(uint32_t key, void const* data, uint32_t length);
    // Copies a record of exactly that length; false otherwise.
    bool GetBinaryData(uint32_t key, void* buffer, uint32_t length) const;

private:
    friend KELVANE_API void Release3DPrefs();
    C3DPreferences() = default;

    void SetPaths(uint32_t key, CXStringArray& target, CXStringArray const& paths);
    // The bag's float or u32 of the key, or the default.
    template <class T>
    T ValueOr(uint32_t key, T defaultValue) const;

    mutable CXCriticalSection m_lock;
    bool m_loaded = false;
    CCustomData m_customData;
    CXStringArray m_texturePaths;
    CXStringArray m_lightWavePaths;
};

// Exit callback: destroys the preferences and the Maya path; the next
// Get3DPreferences starts afresh.
KELVANE_API void Release3DPrefs();

}  // namespace kelvane
