// The scene I/O manager: C3DParser is the interface every scene format
// implements (the base answers "cannot" in every slot), C3DIo the I/O object
// bound to one file name or file class that creates the format's parser —
// a plug-in module's when the file-type row says so — and owns it. C3DIo
// completes the options with the parser's defaults, runs the parser's read,
// write or update between the import checkout and the export preparation,
// keeps the result code and the options' log entries, and tries the next
// parser of the extension after a failed read. A scene's kept document is
// freed through C3DIo::ReleaseParser by a parser of the document's class.
#pragma once

#include <cstdint>

#include "ToolsModule/FileIo.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XString.h"

namespace kelvane {

class C3DScene;
class CSceneExportOptions;
class CSceneImportOptions;

class KELVANE_API C3DParser : public CFileParser {
public:
    explicit C3DParser(CFileIo& owner) : CFileParser(owner) {}
    ~C3DParser() override = default;

    // Whether the format's options dialog must be shown.
    virtual bool MustShowDialog() const;
    // Sets the options' default and forced bits for the format; nothing here.
    virtual void LoadDefaultOptions(CSceneImportOptions& options);
    // A description of the import options (empty texts on this platform).
    virtual CXTString<char> GetLoadParametersInfo(CSceneImportOptions const& options);
    // A new scene with one reference owned by the caller, or null.
    virtual C3DScene* Read(CXTString<char> const& fileName, CSceneImportOptions& options);
    virtual void SaveDefaultOptions(CSceneExportOptions& options);
    virtual CXTString<char> GetSaveParametersInfo(CSceneExportOptions const& options);
    // The base cannot write: result -2 in the owner, false.
    virtual bool Save(CXTString<char> const& fileName, C3DScene* scene, CSceneExportOptions& options);
    // With a null document: whether the format can update at all.
    virtual bool CanUpdate(void* document);
    virtual bool Update(CXTString<char> const& fileName, C3DScene* scene, void* document,
                        CSceneExportOptions& options);
    // Frees a document the format kept with a scene; the base frees nothing.
    virtual bool ReleaseParser(bool flag, void* document);
};

class KELVANE_API C3DIo : public CFileIo {
public:
    C3DIo(CFileNameSpec const& name, uint32_t flags, CXWnd* parent = nullptr) : CFileIo(name, flags, parent) {}
    C3DIo(uint32_t fileClass, uint32_t flags, CXWnd* parent = nullptr) : CFileIo(fileClass, flags, parent) {}
    ~C3DIo() override = default;

    // The plug-in parser of the file's row, else the built-in parser of the
    // class; null with result -2 when there is none.
    C3DParser* InitParser() override;
    // Clears the prepared flag and deletes the parser.
    void CloseParser() override;
    // The current parser; null before InitParser.
    C3DParser* GetParser() const { return static_cast<C3DParser*>(GetCurrentParser()); }
    bool IsPrepared() const { return m_prepared; }

    // The file must exist (a URL must be a file URL), then InitParser; true
    // once prepared. A missing file gives result -1 and makes no parser.
    bool PrepareReading();
    // InitParser unless prepared; true once prepared.
    bool PrepareSaving();

    // A new scene owned by the caller, checked out with the options (null:
    // the defaults), or null with the result code set. After a failed read
    // the next parser registered for the extension is tried. A parser's
    // exception is logged as -5 and passed on.
    virtual C3DScene* Read(CSceneImportOptions* options);
    // Writes the export copy of the scene (or updates the kept document);
    // false with the result code set. A parser's exception is logged as -5
    // and passed on.
    virtual bool Save(C3DScene* scene, CSceneExportOptions* options);

    // Whether the class's parser can update the scene's kept document (null:
    // whether it can update at all).
    static bool CanUpdate(uint32_t fileClass, C3DScene* scene);
    // A parser of the class frees the document (the flag becomes the I/O
    // object's loading flag); false when no parser can be made.
    static bool ReleaseParser(bool flag, uint32_t fileClass, void* document);
    // The class's parser's description of the options saved in the bag;
    // empty when no parser can be made.
    static CXTString<char> GetParametersInfo(CCustomData& savedOptions, uint32_t fileClass, bool import);

protected:
    bool m_prepared = false;
};

}  // namespace kelvane
