// CAmapiIo: the reader of Amapi files (".a3d"). A file is the magic 'AMAP', a
// version and top-level 'BLOK' blocks; each 'SHAP' block holds one object as
// a list of 'blok' sub-blocks (name, colour, geometry, groups of nested
// objects, control objects). Everything is big-endian. Each shape becomes a
// node with a polygon mesh or a curve and a colour material of its own.
#pragma once

#include <cstdint>

#include "3DModule/Io3dmgr.h"
#include "3DModule/Io3dmgrConfig.h"
#include "ToolsModule/PartHolder.h"
#include "ToolsModule/XString.h"

namespace kelvane {

class C3DSceneNode;
class IoFile;

// One object's description while its sub-blocks are read.
struct FileDescription {
    int open = 0;       // bit 0 of the flag byte
    int bit1 = 0;
    int bit2 = 0;
    int hiddenBit = 0;  // bit 3 of the flag byte
    int curve = 0;      // the points alone make a curve
    int hidden = 0;     // the visible byte is 0
    uint32_t counts[8] = {};  // N points, M skipped records, F faces, K index words, four unused
    CXTString<char> name;
    unsigned int materialID = 0;
    uint8_t color[3] = {};
};

class CAmapiIo : public C3DParser {
public:
    // Deepest nesting of groups and control objects read.
    static constexpr int kMaxDepth = 32;

    explicit CAmapiIo(CFileIo& owner);
    ~CAmapiIo() override;

    // A new scene the caller owns (empty when the file holds no shape), or
    // null: -1 the file cannot be opened, -3 a block or its data is cut or
    // runs past what holds it, -4 out of memory, -11 cancelled; a file that is not an Amapi
    // file gives null with no result.
    C3DScene* Read(CXTString<char> const& fileName, CSceneImportOptions& options) override;

private:
    // Reads a block's type and size; the position after them, or -1 when
    // they cannot be read.
    int64_t StartChunk(IoFile& file, uint32_t& type, uint32_t& size);
    void FinishChunk(IoFile& file, int64_t start, uint32_t size);
    // The read itself; Read frees what it built when memory is refused.
    C3DScene* ReadFile(CXTString<char> const& fileName, CSceneImportOptions& options);
    // One object whose sub-blocks end at most at end; a new node for the
    // caller to add, or null. ended is set when a sub-block of size 0 ended it.
    PartHolder<C3DSceneNode> LoadAmapiObject(IoFile& file, bool& ended, C3DSceneNode* parent, int64_t end, int depth);
    bool ReadObjectInfo(IoFile& file, FileDescription& description);
    void LoadObjectColor(IoFile& file, FileDescription& description);
    void LoadObjectName(IoFile& file, FileDescription& description);
    void ReadControlInfos(IoFile& file, C3DSceneNode* parent, FileDescription& description, int64_t start,
                          uint32_t size, int64_t end, int depth);

    bool ReadU32(IoFile& file, uint32_t& value, int64_t end);
    int64_t Position(IoFile& file) const;
    void SeekTo(IoFile& file, int64_t position);

    C3DScene* m_scene = nullptr;
    // The options of the read under way, for what it leaves out.
    CSceneImportOptions* m_options = nullptr;
    uint32_t m_version = 0;
    int m_objectCounter = 1;
    int64_t m_length = 0;
    // A block, sub-block or geometry ran past what holds it: the file is
    // refused as bad data rather than read in part.
    bool m_truncated = false;
};

}  // namespace kelvane
