/*
 * Builds Lightwave clip chunks as byte strings, reads them with lwGetClip2 or lwGetClip3 and
 * checks the fields of the clip that results. The older layout goes through ClipRead, which frees
 * its clip at the end of the scope; an LWO3 form goes through readClip3, which hands the clip to
 * the test to free. The fixture holds a load guard around the test body, because the readers keep
 * their byte count in per-thread state. Later tests cut, damage or cancel the input and expect
 * null.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "3DModule/IO/Lightwave/clip.h"
#include "3DModule/IO/Lightwave/lwio.h"
#include "AllocationWatch.h"
#include "LightwaveBytes.h"
#include "ToolsModule/FourCC.h"
#include "ToolsModule/ThreadRegistry.h"
#include "ToolsModule/posix/XThread.h"

namespace {

using namespace lwtest;
using kelvane::xFourCC;

class LightwaveClip : public ::testing::Test {
protected:
    CLWClean m_guard;
};

// Owns the clip for one scope. The stream is gone once the constructor ends, so tests look at what
// the clip itself holds. A failed read leaves clip null, which a test must check before it uses
// the arrow.
struct ClipRead {
    st_lwClip* clip = nullptr;
    explicit ClipRead(std::string const& data) {
        Stream fp(data);
        clip = lwGetClip2(fp, int(data.size()));
        if (clip) {
            EXPECT_EQ(fp.tell(), long(data.size()));
        }
    }
    ~ClipRead() { lwFreeClip(clip); }
    st_lwClip* operator->() const { return clip; }
};

// An LWO3 form read into a new clip: the clip, or null (freed here).
st_lwClip* readClip3(std::string const& formChunk) {
    Stream fp(formChunk);
    std::fseek(fp, 12, SEEK_SET);  // past 'FORM', size and type
    st_lwClip* clip = lwAllocClip();
    unsigned int const type = xFourCC("CLIP");
    // The size leaves out the 8 bytes of id and size but still counts the 4 bytes of the type,
    // although the stream already stands behind them.
    if (!lwGetClip3(clip, fp, type, int(formChunk.size() - 8), 0)) {
        lwFreeClip(clip);
        return nullptr;
    }
    EXPECT_EQ(fp.tell(), long(formChunk.size()));
    return clip;
}

TEST_F(LightwaveClip, SourcesOfEveryKind) {
    std::string const animData = u4(0xABCD0123);
    // In the ISEQ row 0xFFFE must come back as -2, so the offset is signed. In the ANIM row the
    // strings take 10 and 4 bytes with terminator and padding; the 4 bytes left over become data.
    struct Case {
        std::string source;
        unsigned int type;
        char const* name;
    } const cases[] = {
        {sub("STIL", s0("images/wood.png")), xFourCC("STIL"), "images/wood.png"},
        {sub("ISEQ", u1(3) + u1(1) + u2(0xFFFE) + u2(1) + u2(30) + s0("frame") + s0(".png")), xFourCC("ISEQ"), nullptr},
        {sub("ANIM", s0("movie.avi") + s0("AVI") + animData), xFourCC("ANIM"), "movie.avi"},
        {sub("XREF", u4(7) + s0("copy")), xFourCC("XREF"), "copy"},
        {sub("STCC", u2(2) + u2(9) + s0("cycle")), xFourCC("STCC"), "cycle"},
    };
    for (Case const& c : cases) {
        ClipRead read(u4(5) + c.source);
        ASSERT_NE(read.clip, nullptr);
        EXPECT_EQ(read->index, 5);
        EXPECT_EQ(read->type, c.type);
        if (c.name) {
            EXPECT_STREQ(read->name, c.name);
        }
        EXPECT_EQ(read->contrast, 1.0f);  // defaults stay
        EXPECT_EQ(read->gamma, 1.0f);
        EXPECT_EQ(read->hue, 0.0f);
    }
    // Rows are picked by position from here on, so reordering the table breaks these checks.
    ClipRead sequence(u4(1) + cases[1].source);
    EXPECT_EQ(sequence->digits, 3);
    EXPECT_EQ(sequence->offset, -2);
    EXPECT_EQ(sequence->end, 30);
    EXPECT_STREQ(sequence->prefix, "frame");
    EXPECT_STREQ(sequence->suffix, ".png");
    ClipRead animation(u4(1) + cases[2].source);
    EXPECT_STREQ(animation->server, "AVI");
    EXPECT_EQ(std::string(static_cast<char*>(animation->data), 4), animData);
    ClipRead reference(u4(1) + cases[3].source);
    EXPECT_EQ(reference->refIndex, 7);
    ClipRead cycle(u4(1) + cases[4].source);
    EXPECT_EQ(cycle->colorEnd, 9);
}

TEST_F(LightwaveClip, AdjustmentsAndFiltersInFileOrder) {
    // The two IFLT chunks have a PFLT between them, yet must form one list in file order, while
    // the PFLT is counted in a list of its own. The unknown XXXX must be skipped without failing
    // the read.
    ClipRead read(u4(2) + sub("STIL", s0("a.png")) + sub("TIME", f4(1) + f4(10) + f4(24)) +
                  sub("CONT", f4(0.5f) + vx(3)) + sub("HUE ", f4(0.25f) + vx(0)) + sub("NEGA", u2(1)) +
                  sub("AMOD", u2(2)) + sub("IFLT", s0("Blur") + u2(1) + u4(9)) + sub("PFLT", s0("Tone") + u2(0)) +
                  sub("IFLT", s0("Sharpen") + u2(0)) + sub("XXXX", u4(0)));
    ASSERT_NE(read.clip, nullptr);
    EXPECT_EQ(read->frameRate, 24.0f);
    EXPECT_EQ(read->contrast, 0.5f);
    EXPECT_EQ(read->contrastEnvelope, 3);
    EXPECT_EQ(read->hue, 0.25f);
    EXPECT_EQ(read->negative, 1);
    EXPECT_EQ(read->alphaMode, 2);
    ASSERT_EQ(read->imageFilterCount, 2);
    EXPECT_STREQ(read->imageFilters->name, "Blur");
    EXPECT_EQ(read->imageFilters->flags, 1);
    EXPECT_NE(read->imageFilters->data, nullptr);
    EXPECT_STREQ(read->imageFilters->next->name, "Sharpen");
    ASSERT_EQ(read->pixelFilterCount, 1);
    EXPECT_STREQ(read->pixelFilters->name, "Tone");
}

TEST_F(LightwaveClip, SubChunkBoundsDecide) {
    // Reading less than a sub-chunk holds skips the rest; reading more fails.
    ClipRead shorter(u4(2) + sub("STIL", s0("a.png")) + sub("NEGA", u2(1) + u4(0)) + sub("GAMM", f4(2) + vx(0)));
    ASSERT_NE(shorter.clip, nullptr);
    EXPECT_EQ(shorter->negative, 1);
    EXPECT_EQ(shorter->gamma, 2.0f);
    // GAMM ends after its 4-byte float, so the envelope index could only come from the NEGA header
    // behind it.
    ClipRead longer(u4(2) + sub("STIL", s0("a.png")) + sub("GAMM", f4(2)) + sub("NEGA", u2(1)));
    EXPECT_EQ(longer.clip, nullptr);
}

TEST_F(LightwaveClip, FindByIndex) {
    st_lwClip* a = lwAllocClip();
    st_lwClip* b = lwAllocClip();
    a->index = 4;
    b->index = 9;
    a->next = b;
    EXPECT_EQ(lwFindClip(a, 9), b);
    EXPECT_EQ(lwFindClip(a, 4), a);
    EXPECT_EQ(lwFindClip(a, 1), nullptr);
    EXPECT_EQ(lwFindClip(nullptr, 1), nullptr);
    // Freed one by one: if freeing a followed next, b would be freed twice.
    lwFreeClip(a);
    lwFreeClip(b);
}

// An LWO3 clip: index chunk, then nested forms whose first chunk is read by
// the form's type.
std::string lwo3Clip() {
    return form("CLIP", chunk("INDX", u4(3)) +
                            form("ISEQ", chunk("DATA", u1(4) + u1(0) + u2(2) + u2(0xBEEF) + u2(1) + u2(9) +
                                                           s0("seq") + s0(".tga"))) +
                            form("TIME", chunk("DATA", f4(0) + f4(5) + f4(30))) +
                            form("BRIT", chunk("DATA", f4(0.5f) + vx(1))) +
                            form("IFLT", chunk("DATA", s0("Blur") + u2(1) + u2(7))) +
                            chunk("NEGA", u2(1)));  // not first, not a form: skipped
}

TEST_F(LightwaveClip, Lwo3FormsReadTheirFirstChunkByType) {
    st_lwClip* clip = readClip3(lwo3Clip());
    ASSERT_NE(clip, nullptr);
    EXPECT_EQ(clip->index, 3);
    EXPECT_EQ(clip->type, xFourCC("ISEQ"));
    EXPECT_EQ(clip->digits, 4);
    EXPECT_EQ(clip->offset, 2);
    EXPECT_EQ(clip->start, 1);  // the 16-bit field before it is dropped
    EXPECT_EQ(clip->end, 9);
    EXPECT_STREQ(clip->suffix, ".tga");
    EXPECT_EQ(clip->frameRate, 30.0f);
    EXPECT_EQ(clip->brightness, 0.5f);
    EXPECT_EQ(clip->imageFilterCount, 1);
    EXPECT_EQ(clip->negative, 0);
    lwFreeClip(clip);
}

TEST_F(LightwaveClip, Lwo3NestingStopsAtAFixedDepth) {
    std::string nested = chunk("DATA", s0("deep.png"));
    // Each pass wraps the previous forms in a new one whose first chunk names x. Nesting beyond
    // the limit must not fail the read.
    for (int i = 0; i < 100; ++i)
        nested = form("STIL", chunk("DATA", s0("x")) + nested);
    st_lwClip* clip = readClip3(form("CLIP", chunk("INDX", u4(1)) + nested));
    ASSERT_NE(clip, nullptr);
    EXPECT_STREQ(clip->name, "x");
    lwFreeClip(clip);
}

TEST_F(LightwaveClip, Lwo3CancelFailsTheForm) {
    uint64_t const self = kelvane::CXThread::GetCurrentThreadID();
    SetCancelThread(true, self);
    st_lwClip* clip = readClip3(lwo3Clip());
    // Cleared before the check, so that later tests on this thread can read again.
    SetCancelThread(false, self);
    EXPECT_EQ(clip, nullptr);
}

TEST_F(LightwaveClip, Lwo3ChunksMustFitTheirForm) {
    // A chunk that claims more than its form holds.
    std::string const bad = form("CLIP", chunk("INDX", u4(3)) + id("DATA") + u4(0x7FFFFFF0) + u4(0));
    // The second chunk claims nearly 2 GB where 4 bytes follow. Its size must be rejected before
    // memory is requested for it, so nothing larger than the clip record may be allocated.
    kelvane::AllocationWatch watch;
    EXPECT_EQ(readClip3(bad), nullptr);
    EXPECT_LE(watch.largest, sizeof(st_lwClip));
}

TEST_F(LightwaveClip, EveryCutFails) {
    std::string const lwo2 = u4(2) + sub("ANIM", s0("m.avi") + s0("AVI") + u2(1)) + sub("TIME", f4(1) + f4(2) + f4(3)) +
                             sub("IFLT", s0("Blur") + u2(1) + u4(9)) + sub("CONT", f4(1) + vx(0));
    // The reader is told the full size while the stream ends early, so it has to notice the end of
    // the stream itself.
    for (size_t length = 0; length < lwo2.size(); ++length) {
        Stream fp(lwo2.substr(0, length));
        st_lwClip* clip = lwGetClip2(fp, int(lwo2.size()));
        EXPECT_EQ(clip, nullptr) << length;
        lwFreeClip(clip);
    }
    std::string const lwo3 = lwo3Clip();
    // Starts at 12 because the seek skips the form header. On failure the clip still belongs to
    // the caller, so it is freed here either way.
    for (size_t length = 12; length < lwo3.size(); ++length) {
        Stream fp(lwo3.substr(0, length));
        std::fseek(fp, 12, SEEK_SET);
        st_lwClip* clip = lwAllocClip();
        EXPECT_EQ(lwGetClip3(clip, fp, xFourCC("CLIP"), int(lwo3.size() - 8), 0), nullptr) << length;
        lwFreeClip(clip);
    }
}

}  // namespace
