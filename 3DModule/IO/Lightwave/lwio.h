// Value readers of the LightWave object loader. LightWave files are big-endian
// IFF: every value is read through these functions, which keep a per-thread
// read counter (bytes consumed since a chunk reader last reset it) or the
// error mark 0x80000000. Once the mark is set every reader returns 0 or null
// without touching the stream, so a chunk reader reads a group of fields and
// tests the counter once.
//
// Field types: U1/I1 one byte, U2/I2 two, U4/I4/F4 four, D8 eight (IEEE
// double); VX an index of two bytes, or four when the first is 0xFF (then the
// low three bytes hold it); S0 a NUL-terminated string padded with one more
// NUL to an even length.
//
// The counter lives in the thread's own storage; a CLWClean guard registers
// it under threadLock for the span of one object load.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "ToolsModule/XMemoryMacros.h"

// Value of the read counter after a failed read.
constexpr int kLwErrorMark = INT32_MIN;

// The calling thread's counter: 0 when the thread has no registered load.
int get_flen();
void set_flen(int value);
// Adds n; the error mark stays, and a total beyond the 32-bit range sets
// the mark instead of wrapping into a negative count.
void add_flen(int n);

// Registers the calling thread's counter (reset to 0) for one object load;
// the end of the guard removes the registration. Guards nest on one thread.
class CLWClean {
public:
    CLWClean();
    virtual ~CLWClean();
    CLWClean(const CLWClean&) = delete;
    CLWClean& operator=(const CLWClean&) = delete;
};

// The loader's allocations: xmalloc, xcalloc and xresize that, when the memory is
// refused, mark the calling thread's load as short of memory, so that a load
// that gives up for want of memory is told apart from a damaged file. The
// mark is cleared when a guard is made.
void* lwmalloc(size_t size);
void* lwcalloc(size_t count, size_t size);
void* lwresize(void* block, size_t size, size_t kept);
// Whether an allocation was refused since the calling thread's last guard.
bool lwMemoryRefused();

// Closes a loader's stream when its holder goes, also when the load throws
// for want of memory on the way.
struct LwFileCloser {
    void operator()(FILE* fp) const { std::fclose(fp); }
};
using LwFileHolder = std::unique_ptr<FILE, LwFileCloser>;

// Number of threads with a registered load (0 when none runs).
unsigned int lwRegisteredThreadCount();

// Stream readers: the value, or 0 / null with the error mark set.
int getU1(FILE* fp);
int getI1(FILE* fp);
int getU2(FILE* fp);
int getI2(FILE* fp);
unsigned int getU4(FILE* fp);
int getI4(FILE* fp);
float getF4(FILE* fp);
double getD8(FILE* fp);
int getVX(FILE* fp);
// A new string (xfree it) or null for the empty string.
char* getS0(FILE* fp);
// A new buffer of n bytes (xfree it); null for n 0 without setting the mark.
// Never allocates more than the stream still holds.
void* getbytes(FILE* fp, int64_t n);
// Moves n bytes forward; moving past the end of the stream sets the mark.
void skipbytes(FILE* fp, int64_t n);

// Buffer readers over [*bp, end): the same values and counts as the stream
// readers; *bp advances by the bytes consumed. A value that would reach past
// end sets the error mark and leaves *bp unchanged.
int sgetU1(const unsigned char** bp, const unsigned char* end);
int sgetI1(const unsigned char** bp, const unsigned char* end);
int sgetU2(const unsigned char** bp, const unsigned char* end);
int sgetI2(const unsigned char** bp, const unsigned char* end);
unsigned int sgetU4(const unsigned char** bp, const unsigned char* end);
int sgetI4(const unsigned char** bp, const unsigned char* end);
float sgetF4(const unsigned char** bp, const unsigned char* end);
int sgetVX(const unsigned char** bp, const unsigned char* end);
char* sgetS0(const unsigned char** bp, const unsigned char* end);

// Reverses the byte order of each of count elements of size bytes.
void revbytes(void* data, int size, int count);

// Bytes between the stream's position and its end, or -1 when unknown.
int64_t lwBytesLeft(FILE* fp);

// Stores a newly read string or block in a field, releasing what a repeated
// sub-chunk stored there before.
template <class T>
void lwReplace(T*& field, T* value) {
    kelvane::xfree(field);
    field = value;
}

// The sub-chunk loop of the LWO2 readers: sub-chunks (id U4, size U2, data
// padded to even) from the current position to end. For each, the counter is
// reset and readFields(id, rounded size) reads what the id calls for and
// returns 0 to fail; a counter that is negative or beyond the sub-chunk fails,
// a smaller one skips the rest. A header or a sub-chunk that does not fit
// before end fails. 1 when the position lands on end.
template <class ReadFields>
int lwReadSubChunks(FILE* fp, int64_t end, ReadFields&& readFields) {
    for (;;) {
        int64_t const position = ftello(fp);
        if (position == end)
            return 1;
        if (position < 0 || end - position < 6)
            return 0;
        set_flen(0);
        unsigned int const id = getU4(fp);
        int size = getU2(fp);
        if (get_flen() != 6)
            return 0;
        size += size & 1;
        if (size > end - position - 6)
            return 0;
        set_flen(0);
        if (!readFields(id, size))
            return 0;
        int const consumed = get_flen();
        if (consumed < 0 || consumed > size)
            return 0;
        if (consumed < size) {
            skipbytes(fp, size - consumed);
            if (get_flen() < 0)
                return 0;
        }
    }
}

// Deepest nesting of LWO3 forms that is entered; deeper forms are passed over.
constexpr int kLwMaxFormDepth = 32;

// Moves the stream to target, which must lie inside the stream: 1 or 0.
int lwSeekInside(FILE* fp, int64_t target);
// Whether the calling thread was asked to cancel.
bool lwCancelRequested();

// The chunk loop of an LWO3 form: chunks (id U4, size U4, data padded to
// even) from the current position to end. readChunk(id, size, first) handles
// one chunk whose data starts at the current position (counter reset) and
// returns 0 to fail;
// the stream is then moved to the chunk's end. A header that cannot be read
// whole, a chunk that does not fit before end or a cancel request fails.
template <class ReadChunk>
int lwReadFormChunks(FILE* fp, int64_t end, ReadChunk&& readChunk) {
    for (bool first = true;; first = false) {
        int64_t const position = ftello(fp);
        if (position == end)
            return 1;
        if (position < 0 || end - position < 8 || lwCancelRequested())
            return 0;
        set_flen(0);
        unsigned int const id = getU4(fp);
        int64_t size = getU4(fp);
        if (get_flen() != 8)
            return 0;
        size += size & 1;
        if (size > end - position - 8 || size > INT32_MAX)
            return 0;
        set_flen(0);
        if (!readChunk(id, int(size), first))
            return 0;
        if (!lwSeekInside(fp, position + 8 + size))
            return 0;
    }
}
