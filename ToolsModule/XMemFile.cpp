// Memory files: one block, its capacity, the file's length and position.
#include "ToolsModule/XMemFile.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "ToolsModule/XException.h"
#include "ToolsModule/XMemoryMacros.h"
#include "ToolsModule/ScratchBlock.h"

namespace kelvane {

KELVANE_IMPLEMENT_RUNTIME_CLASS(CXMemFile, CXFile, kSchemaNotSerializable)

namespace {

// Direct buffer commands (see CXArchive).
enum : uint32_t { kBufferRead = 0, kBufferWrite = 1, kBufferCommit = 2, kBufferQuery = 3 };

[[noreturn]] void throwBadSeek() { XThrow<CXFileException>(kFileBadSeek, "", ""); }

}  // namespace

CXMemFile::CXMemFile(unsigned int growStep) : m_growStep(growStep) {}

CXMemFile::CXMemFile(const unsigned char* block, uint64_t size, bool growable) { Attach(block, size, growable); }

CXMemFile::~CXMemFile() { Reset(); }

void CXMemFile::Reset() {
    if (m_ownsBlock && m_blockBytes)
        ScratchCache::Give(m_block, m_blockBytes);
    else if (m_ownsBlock)
        xfree(m_block);
    m_block = nullptr;
    m_blockBytes = 0;
    m_capacity = m_length = m_position = 0;
    m_ownsBlock = true;
    // The step of a foreign block said "no growth"; an empty file may grow.
    if (m_growStep == 0)
        m_growStep = kDefaultGrowStep;
}

void CXMemFile::Attach(const unsigned char* block, uint64_t size, bool growable) {
    if (!block && size)
        XThrow<CXInvalidArgException>();
    Reset();
    m_block = const_cast<unsigned char*>(block);
    m_capacity = m_length = size;
    m_position = 0;
    m_growStep = growable ? kDefaultGrowStep : 0;
    m_ownsBlock = growable;
}

unsigned char* CXMemFile::Detach() {
    unsigned char* block = m_block;
    m_block = nullptr;
    Reset();
    return block;
}

bool CXMemFile::GrowBuffer(uint64_t needed) {
    if (needed <= m_capacity)
        return true;
    // A block the caller kept is not ours to reallocate.
    if (m_block && !m_ownsBlock)
        return false;
    if (m_growStep == 0)
        m_growStep = kDefaultGrowStep;
    const uint64_t steps = (needed - m_capacity + m_growStep - 1) / m_growStep;
    if (steps > (std::numeric_limits<uint64_t>::max() - m_capacity) / m_growStep)
        xThrowMemoryException();
    const uint64_t capacity = m_capacity + steps * m_growStep;
    if (capacity <= m_blockBytes) {
        m_capacity = capacity;
        return true;
    }
    // Large files give their blocks to the thread's scratch cache when done,
    // and grow into the largest block parked there: an archive written again
    // and again then fills the last one's block, memory in use, instead of
    // faulting in fresh pages at every growth.
    if (capacity >= kCachedBlockFrom && capacity <= std::numeric_limits<size_t>::max()) {
        size_t bytes = 0;
        if (void* block = ScratchCache::TakeLargest(static_cast<size_t>(capacity), bytes)) {
            if (m_block) {
                std::memcpy(block, m_block, m_capacity);
                if (m_blockBytes)
                    ScratchCache::Give(m_block, m_blockBytes);
                else
                    xfree(m_block);
            }
            m_block = static_cast<unsigned char*>(block);
            m_blockBytes = bytes;
            m_capacity = capacity;
            return true;
        }
        // None is: the block grows where it is. A large one is moved by its
        // page tables, not copied, and only its new part is fresh memory
        // (a new block per growth would fault in every step's pages).
        m_block = static_cast<unsigned char*>(xresizeOrThrow(m_block, capacity, m_capacity));
        m_blockBytes = capacity;
        m_capacity = capacity;
        return true;
    }
    m_block = static_cast<unsigned char*>(xresizeOrThrow(m_block, capacity, m_capacity));
    m_capacity = capacity;
    return true;
}

void CXMemFile::ExtendLengthTo(uint64_t end) {
    if (end <= m_length)
        return;
    // Bytes between the old end and a position a seek put beyond it were
    // never written: they read as zeros, not as old heap contents.
    if (m_position > m_length)
        std::memset(m_block + m_length, 0, std::min(m_position, end) - m_length);
    m_length = end;
}

int64_t CXMemFile::Seek(int64_t offset, SeekPosition origin) {
    int64_t target;
    switch (origin) {
    case begin:
        target = offset;
        break;
    case current:
        if (__builtin_add_overflow(static_cast<int64_t>(m_position), offset, &target))
            throwBadSeek();
        break;
    case end:
        if (offset > 0)
            throwBadSeek();
        target = static_cast<int64_t>(m_length) + offset;
        break;
    default:
        return static_cast<int64_t>(m_position);
    }
    if (target < 0)
        throwBadSeek();
    const uint64_t position = static_cast<uint64_t>(target);
    // The capacity grows to a target beyond the length; a foreign block
    // stays as it is and only reads nothing there.
    if (position > m_length)
        GrowBuffer(position);
    m_position = position;
    return target;
}

bool CXMemFile::SetLength(uint64_t size) {
    if (size > m_capacity && !GrowBuffer(size))
        return false;
    if (size > m_length)
        std::memset(m_block + m_length, 0, size - m_length);
    if (m_position > size)
        m_position = size;
    m_length = size;
    return true;
}

uint32_t CXMemFile::Read(void* buffer, uint32_t size) {
    if (size == 0)
        return 0;
    if (!buffer)
        XThrow<CXInvalidArgException>();
    if (m_position >= m_length)
        return 0;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(size, m_length - m_position));
    std::memcpy(buffer, m_block + m_position, n);
    m_position += n;
    return n;
}

void CXMemFile::Write(const void* data, uint32_t size) {
    if (size == 0)
        return;
    uint64_t end;
    if (!data || __builtin_add_overflow(m_position, static_cast<uint64_t>(size), &end))
        XThrow<CXInvalidArgException>();
    if (end > m_capacity) {
        GrowBuffer(end);
        if (end > m_capacity)
            XThrow<CXInvalidArgException>();
    }
    std::memcpy(m_block + m_position, data, size);
    ExtendLengthTo(end);
    m_position = end;
}

void CXMemFile::Close() { Reset(); }

void CXMemFile::Abort() { Close(); }

uint64_t CXMemFile::BufferCommand(uint32_t command, uint64_t count, unsigned char** start, unsigned char** finish) {
    switch (command) {
    case kBufferQuery:
        return 1;
    case kBufferCommit: {
        // Only bytes inside the block can have been written.
        uint64_t end;
        if (__builtin_add_overflow(m_position, count, &end) || end > m_capacity)
            XThrow<CXInvalidArgException>();
        ExtendLengthTo(end);
        m_position = end;
        return 0;
    }
    default:
        break;
    }
    if (!start || !finish)
        return 0;
    if (command == kBufferWrite) {
        uint64_t end;
        if (__builtin_add_overflow(m_position, count, &end))
            XThrow<CXInvalidArgException>();
        GrowBuffer(end);
        if (m_position >= m_capacity)
            XThrow<CXInvalidArgException>();
        *start = m_block + m_position;
        *finish = m_block + std::min(end, m_capacity);
        return static_cast<uint64_t>(*finish - *start);
    }
    // Read window (and any other command): up to count bytes of data.
    if (m_position >= m_length) {
        *start = *finish = m_block + std::min(m_position, m_length);
        return 0;
    }
    if (count == 0xFFFFFFFF)
        count = m_capacity - m_position;
    const uint64_t available = m_length - m_position;
    *start = m_block + m_position;
    m_position += std::min(count, available);
    *finish = m_block + m_position;
    return static_cast<uint64_t>(*finish - *start);
}

CCustomMemFile::CCustomMemFile(unsigned int growMode, unsigned int growStep)
    : CXMemFile(growStep), m_growMode(growMode) {}

CCustomMemFile::CCustomMemFile(const unsigned char* block, uint64_t size, bool growable, unsigned int growMode)
    : CXMemFile(static_cast<unsigned int>(kDefaultGrowStep)), m_growMode(growMode) {
    Attach(block, size, growable);
}

CCustomMemFile::~CCustomMemFile() = default;

bool CCustomMemFile::GrowBuffer(uint64_t needed) {
    if (needed <= m_capacity)
        return true;
    if ((m_growMode & kMemGrowProportional) && !(m_block && !m_ownsBlock)) {
        const uint64_t step = m_growStep ? m_growStep : kDefaultGrowStep;
        const uint64_t proportional = static_cast<uint64_t>(static_cast<double>(m_capacity) * 1.6);
        // The step found stays: it is the least the next growth adds.
        m_growStep = std::max(std::max(proportional, needed) - m_capacity, step);
    }
    return CXMemFile::GrowBuffer(needed);
}

}  // namespace kelvane
