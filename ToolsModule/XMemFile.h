// Memory files: CXMemFile keeps a file in one growable block and lends that
// block to archives (CXArchive's direct buffer protocol), so archived data is
// written once, in place. CCustomMemFile can grow in proportion to its size,
// which keeps reallocations logarithmic for large archives; CCustomDataMemFile
// is the memory file of property bags.
#pragma once

#include <cstdint>

#include "ToolsModule/XExport.h"
#include "ToolsModule/XFile.h"
#include "ToolsModule/XObject.h"

namespace kelvane {

class KELVANE_API CXMemFile : public CXFile {
    KELVANE_DECLARE_RUNTIME_CLASS(CXMemFile)

    static constexpr uint64_t kDefaultGrowStep = 2048;
    // Blocks from this size up come from the thread's scratch cache.
    static constexpr uint64_t kCachedBlockFrom = uint64_t(1) << 20;

    // Empty and owning.
    explicit CXMemFile(unsigned int growStep = kDefaultGrowStep);
    // Empty, then Attach.
    CXMemFile(const unsigned char* block, uint64_t size, bool growable);
    ~CXMemFile() override;

    // Takes the block as the file's memory without copying. Growable: the
    // file owns it (it must come from xmalloc) and may reallocate it.
    // Otherwise the caller keeps it and the file never grows it: writes past
    // its end throw CXInvalidArgException. Null with a size throws too.
    void Attach(const unsigned char* block, uint64_t size, bool growable);
    // Hands the block to the caller (who frees it with xfree); the file is
    // empty afterwards.
    unsigned char* Detach();

    int64_t GetPosition() const override { return static_cast<int64_t>(m_position); }
    int64_t GetLength() const override { return static_cast<int64_t>(m_length); }
    uint64_t GetCapacity() const { return m_capacity; }
    uint64_t GetGrowStep() const { return m_growStep; }
    const unsigned char* GetBuffer() const { return m_block; }

    // Position beyond the length is allowed; the capacity grows to it.
    int64_t Seek(int64_t offset, SeekPosition origin) override;
    bool SetLength(uint64_t size) override;
    uint32_t Read(void* buffer, uint32_t size) override;
    void Write(const void* data, uint32_t size) override;
    void Abort() override;
    void Flush() override {}
    void Close() override;
    // Lends windows of the block: 0 read window, 1 write window, 2 commit,
    // 3 query (answers 1).
    uint64_t BufferCommand(uint32_t command, uint64_t count, unsigned char** start,
                           unsigned char** finish) override;
    // Makes the capacity at least needed, in whole grow steps. False for a
    // block the file may not reallocate; CXMemoryException when memory runs out.
    virtual bool GrowBuffer(uint64_t needed);

protected:
    // Raises the length to the position, clearing any gap a seek left.
    void ExtendLengthTo(uint64_t end);
    void Reset();

    uint64_t m_growStep = kDefaultGrowStep;  // 0 only for a block attached without growth
    uint64_t m_capacity = 0;
    uint64_t m_length = 0;
    uint64_t m_position = 0;
    unsigned char* m_block = nullptr;
    uint64_t m_blockBytes = 0;  // size of a block from the scratch cache (0: from xrealloc)
    bool m_ownsBlock = true;
};

// Growth-mode bits of CCustomMemFile.
enum CustomMemFileMode : unsigned int {
    kMemGrowProportional = 0x1,  // grow by 1.6 times the capacity, at least the step
};

class KELVANE_API CCustomMemFile : public CXMemFile {
public:
    CCustomMemFile(unsigned int growMode, unsigned int growStep);
    CCustomMemFile(const unsigned char* block, uint64_t size, bool growable, unsigned int growMode);
    ~CCustomMemFile() override;

    bool GrowBuffer(uint64_t needed) override;

private:
    unsigned int m_growMode;
};

// The property bag's memory file: a CXMemFile by another name.
class KELVANE_API CCustomDataMemFile : public CXMemFile {
public:
    using CXMemFile::CXMemFile;
};

}  // namespace kelvane
