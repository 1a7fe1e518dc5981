// Value readers and the per-thread read counter of the LightWave loader (see
// lwio.h for the field types).
#include "3DModule/IO/Lightwave/lwio.h"

#include <sys/stat.h>

#include <cstring>

#include "CommonClass/HashMap.h"
#include "ToolsModule/IoFile.h"
#include "ToolsModule/ThreadRegistry.h"
#include "ToolsModule/XMemoryMacros.h"
#include "ToolsModule/posix/XSync.h"
#include "ToolsModule/posix/XThread.h"

using kelvane::xfree;
using kelvane::xmalloc;

namespace {

// This module's own lock around the registry of running loads.
kelvane::CXCriticalSection threadLock;

// Thread id -> that thread's counter; null while no load runs.
using FlenMap = kelvane::CHashMap<uint64_t, uint64_t, int*>;
// Touched only while threadLock is held: by the CLWClean constructor and destructor and by
// lwRegisteredThreadCount. The readers go straight to t_flen and need no lock.
FlenMap* flenMap = nullptr;

// The counter itself lives in the thread's own storage, so a read never
// touches the map while another thread may be rebuilding it.
thread_local int t_flen = 0;
// Set when one of the loader's allocations was refused.
thread_local bool t_memoryRefused = false;

bool isErrorMark() { return t_flen == kLwErrorMark; }
void setErrorMark() { t_flen = kLwErrorMark; }

// Reads n bytes into out; a short read sets the error mark.
bool readExact(FILE* fp, void* out, size_t n) {
    // fread may have taken some bytes before coming up short, so after a failure the stream
    // position can't be relied on; the mark replaces the count of what was read so far.
    if (std::fread(out, 1, n, fp) != n) {
        setErrorMark();
        return false;
    }
    add_flen(int(n));
    return true;
}

// Most significant byte first, whatever the host's byte order: 01 02 with n 2 gives 0x0102, 258.
// The result is 32 bits wide, so n is at most 4.
uint32_t bigEndian(const unsigned char* b, int n) {
    uint32_t value = 0;
    for (int i = 0; i < n; ++i)
        value = (value << 8) | b[i];
    return value;
}

// Whether [*bp, *bp + n) lies inside the buffer; sets the mark when not.
bool bufferHolds(const unsigned char* const* bp, const unsigned char* end, int64_t n) {
    if (isErrorMark())
        return false;
    // Compares the distance left with n rather than forming *bp + n, which could point beyond the
    // buffer. A null cursor or end counts as a buffer too short.
    if (*bp == nullptr || end == nullptr || end - *bp < n) {
        setErrorMark();
        return false;
    }
    return true;
}

uint32_t sgetBigEndian(const unsigned char** bp, const unsigned char* end, int n) {
    if (!bufferHolds(bp, end, n))
        return 0;
    uint32_t const value = bigEndian(*bp, n);
    *bp += n;
    add_flen(n);
    return value;
}

}  // namespace

// ---- counter ---------------------------------------------------------------------

int get_flen() { return t_flen; }

void set_flen(int value) { t_flen = value; }

void add_flen(int n) {
    // The error mark stays until a chunk reader resets the counter.
    if (isErrorMark())
        return;
    // Summed in 64 bits so the range test sees the true total: INT32_MAX plus 1 becomes the mark
    // instead of wrapping.
    int64_t const sum = int64_t(get_flen()) + n;
    set_flen(sum > INT32_MAX || sum < INT32_MIN ? kLwErrorMark : int(sum));
}

CLWClean::CLWClean() {
    kelvane::CXSingleLock lock(&threadLock, true);
    if (!flenMap) {
        flenMap = new FlenMap();
        flenMap->InitHashTable(23);
    }
    // The registered pointer is the address of this thread's own variable, and the destructor
    // looks the entry up by the current thread id, so a guard must end on the thread that made it.
    flenMap->Insert(kelvane::CXThread::GetCurrentThreadID(), &t_flen);
    // A nested guard clears both values as well, so a count in progress doesn't carry across it.
    t_flen = 0;
    t_memoryRefused = false;
}

CLWClean::~CLWClean() {
    kelvane::CXSingleLock lock(&threadLock, true);
    if (!flenMap)
        return;
    // A nested guard's end already removed the entry; the outer end finds none.
    if (flenMap->Remove(kelvane::CXThread::GetCurrentThreadID()))
        t_flen = 0;
    // The last registered thread to leave deletes the map; the next guard finds null and builds it
    // again.
    if (flenMap->GetCount() == 0) {
        delete flenMap;
        flenMap = nullptr;
    }
}

// The refusal flag is sticky: later allocations that succeed leave it set, so it can still be
// asked for after the load has unwound.
void* lwmalloc(size_t size) {
    void* const block = xmalloc(size);
    if (!block)
        t_memoryRefused = true;
    return block;
}

void* lwcalloc(size_t count, size_t size) {
    void* const block = kelvane::xcalloc(count, size);
    if (!block)
        t_memoryRefused = true;
    return block;
}

void* lwresize(void* block, size_t size, size_t kept) {
    void* const grown = kelvane::xresize(block, size, kept);
    if (!grown)
        t_memoryRefused = true;
    return grown;
}

bool lwMemoryRefused() { return t_memoryRefused; }

unsigned int lwRegisteredThreadCount() {
    kelvane::CXSingleLock lock(&threadLock, true);
    return flenMap ? flenMap->GetCount() : 0;
}

// ---- stream readers -----------------------------------------------------------------

int64_t lwBytesLeft(FILE* fp) {
    off_t const position = ftello(fp);
    if (position < 0)
        return -1;
    struct stat info;
    int const fd = fileno(fp);
    // A regular file's size comes from its descriptor, so the stream is not moved. A position
    // already past the end counts as nothing left, not as a negative number.
    if (fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode))
        return info.st_size > position ? int64_t(info.st_size - position) : 0;
    // Memory streams have no descriptor: find the end by seeking to it.
    if (fseeko(fp, 0, SEEK_END) != 0)
        return -1;
    off_t const size = ftello(fp);
    // The old position is restored before size is judged, so a failed ftello still leaves the
    // stream where the caller had it.
    if (fseeko(fp, position, SEEK_SET) != 0 || size < 0)
        return -1;
    return size > position ? int64_t(size - position) : 0;
}

static uint32_t getBigEndian(FILE* fp, int n) {
    unsigned char bytes[4];
    if (isErrorMark() || !readExact(fp, bytes, size_t(n)))
        return 0;
    return bigEndian(bytes, n);
}

int getU1(FILE* fp) { return int(getBigEndian(fp, 1)); }
// Narrowing to eight bits before widening extends the sign: byte FF becomes -1, not 255. getI2
// does the same at sixteen bits.
int getI1(FILE* fp) { return int(int8_t(uint8_t(getBigEndian(fp, 1)))); }
int getU2(FILE* fp) { return int(getBigEndian(fp, 2)); }
int getI2(FILE* fp) { return int(int16_t(uint16_t(getBigEndian(fp, 2)))); }
unsigned int getU4(FILE* fp) { return getBigEndian(fp, 4); }
int getI4(FILE* fp) { return int(int32_t(getBigEndian(fp, 4))); }

float getF4(FILE* fp) {
    // The bytes are assembled as an integer in host order and then copied bit for bit: 3F 80 00 00
    // becomes 0x3F800000, which is 1.0f. After a failed read the bits are 0, giving 0.0f.
    uint32_t const bits = getBigEndian(fp, 4);
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
}

double getD8(FILE* fp) {
    unsigned char bytes[8];
    if (isErrorMark() || !readExact(fp, bytes, 8))
        return 0.0;
    uint64_t const bits = (uint64_t(bigEndian(bytes, 4)) << 32) | bigEndian(bytes + 4, 4);
    double value;
    std::memcpy(&value, &bits, 8);
    return value;
}

int getVX(FILE* fp) {
    unsigned char bytes[4];
    if (isErrorMark() || !readExact(fp, bytes, 2))
        return 0;
    // 00 05 is index 5 and takes two bytes. FF 01 00 00 takes four, and the three bytes after the
    // FF give 0x010000, 65536.
    if (bytes[0] != 0xFF)
        return int(bigEndian(bytes, 2));
    if (!readExact(fp, bytes + 2, 2))
        return 0;
    return int(bigEndian(bytes + 1, 3));
}

char* getS0(FILE* fp) {
    if (isErrorMark())
        return nullptr;
    // The string is passed over twice, once to measure it and once to read it, so its start is
    // kept for the seek back.
    off_t const start = ftello(fp);
    if (start < 0) {
        setErrorMark();
        return nullptr;
    }
    // Length with the NUL, then the pad byte: both must be in the file
    // before anything is allocated.
    int64_t length = 0;
    // This scan leaves the counter alone; the bytes are counted once, by readExact below or by the
    // add for an empty string.
    for (;;) {
        int const c = std::fgetc(fp);
        if (c == EOF) {
            setErrorMark();
            return nullptr;
        }
        ++length;
        if (c == 0)
            break;
    }
    // Rounds up to even: "ab" with its NUL is 3 bytes and becomes 4, while "abc" with its NUL is 4
    // and stays 4. Only an odd length has a pad byte to look for.
    int64_t const padded = (length + 1) & ~int64_t(1);
    if (padded > INT32_MAX || (padded != length && std::fgetc(fp) == EOF)) {
        setErrorMark();
        return nullptr;
    }
    // The scan has already moved the stream past the NUL and its pad, so only the counter is left
    // to update.
    if (length == 1) {
        add_flen(2);
        return nullptr;
    }
    char* const text = static_cast<char*>(lwmalloc(size_t(padded)));
    if (!text || fseeko(fp, start, SEEK_SET) != 0 || !readExact(fp, text, size_t(padded))) {
        xfree(text);
        setErrorMark();
        return nullptr;
    }
    return text;
}

void* getbytes(FILE* fp, int64_t n) {
    // Null comes back for zero bytes as well as for failure; a caller tells them apart by the
    // counter.
    if (n == 0 || isErrorMark())
        return nullptr;
    int64_t const left = lwBytesLeft(fp);
    // An unknown remainder is -1, which is less than n here, so it fails too.
    if (n < 0 || n > INT32_MAX || left < n) {
        setErrorMark();
        return nullptr;
    }
    void* const data = lwmalloc(size_t(n));
    if (!data) {
        setErrorMark();
        return nullptr;
    }
    if (!readExact(fp, data, size_t(n))) {
        xfree(data);
        return nullptr;
    }
    return data;
}

void skipbytes(FILE* fp, int64_t n) {
    if (isErrorMark())
        return;
    int64_t const left = lwBytesLeft(fp);
    // stdio would happily seek past the end; a skip over missing bytes is a
    // cut file.
    if (n < 0 || n > INT32_MAX || left < n || fseeko(fp, off_t(n), SEEK_CUR) != 0) {
        setErrorMark();
        return;
    }
    add_flen(int(n));
}

// ---- buffer readers ------------------------------------------------------------------

int sgetU1(const unsigned char** bp, const unsigned char* end) { return int(sgetBigEndian(bp, end, 1)); }
int sgetI1(const unsigned char** bp, const unsigned char* end) {
    return int(int8_t(uint8_t(sgetBigEndian(bp, end, 1))));
}
int sgetU2(const unsigned char** bp, const unsigned char* end) { return int(sgetBigEndian(bp, end, 2)); }
int sgetI2(const unsigned char** bp, const unsigned char* end) {
    return int(int16_t(uint16_t(sgetBigEndian(bp, end, 2))));
}
unsigned int sgetU4(const unsigned char** bp, const unsigned char* end) { return sgetBigEndian(bp, end, 4); }
int sgetI4(const unsigned char** bp, const unsigned char* end) { return int(int32_t(sgetBigEndian(bp, end, 4))); }

float sgetF4(const unsigned char** bp, const unsigned char* end) {
    uint32_t const bits = sgetBigEndian(bp, end, 4);
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
}

int sgetVX(const unsigned char** bp, const unsigned char* end) {
    if (!bufferHolds(bp, end, 2))
        return 0;
    if ((*bp)[0] != 0xFF)
        return int(sgetBigEndian(bp, end, 2));
    // The four-byte form is checked whole before anything is consumed, so a cut index leaves *bp
    // at its first byte.
    if (!bufferHolds(bp, end, 4))
        return 0;
    int const value = int(bigEndian(*bp + 1, 3));
    *bp += 4;
    add_flen(4);
    return value;
}

char* sgetS0(const unsigned char** bp, const unsigned char* end) {
    if (!bufferHolds(bp, end, 1))
        return nullptr;
    const void* const nul = std::memchr(*bp, 0, size_t(end - *bp));
    if (!nul) {
        setErrorMark();
        return nullptr;
    }
    int64_t const length = static_cast<const unsigned char*>(nul) - *bp;
    // Unlike in getS0, length leaves out the NUL, hence the 2: "ab" gives 4, "abc" gives 4 and the
    // empty string gives 2.
    int64_t const padded = (length + 2) & ~int64_t(1);
    if (!bufferHolds(bp, end, padded))
        return nullptr;
    if (length == 0) {
        *bp += 2;
        add_flen(2);
        return nullptr;
    }
    char* const text = static_cast<char*>(lwmalloc(size_t(padded)));
    if (!text) {
        setErrorMark();
        return nullptr;
    }
    std::memcpy(text, *bp, size_t(padded));
    *bp += padded;
    add_flen(int(padded));
    return text;
}

// Works in place and leaves the read counter alone; with size 4, 01 02 03 04 becomes 04 03 02 01.
void revbytes(void* data, int size, int count) {
    unsigned char* element = static_cast<unsigned char*>(data);
    for (int i = 0; i < count; ++i, element += size)
        kelvane::IoFile::ReverseBuffer(element, uint64_t(size));
}

int lwSeekInside(FILE* fp, int64_t target) {
    int64_t const position = ftello(fp);
    if (position < 0)
        return 0;
    if (target == position)
        return 1;
    int64_t const left = lwBytesLeft(fp);
    // A target exactly at the end of the stream is allowed, since the last chunk of a file ends
    // there. Failure is reported by the result alone, without setting the error mark.
    if (left < 0 || target < 0 || target > position + left)
        return 0;
    return fseeko(fp, off_t(target), SEEK_SET) == 0;
}

// lwReadFormChunks asks before each chunk and returns 0 on a request, the same result as for a
// malformed chunk.
bool lwCancelRequested() { return ::ShouldCancelThread(0); }
