/*
 * Builds LightWave SURF data byte by byte in memory, runs it through lwGetSurface2 and checks the
 * fields, texture lists and shaders that come out. Small builders nest strings: sub-chunks go into
 * blocks, blocks into a surface, and the result is read as a stream. The reader gets the chunk's
 * size from its caller, so tests can let the promised size and the bytes present disagree, which
 * must give a null surface. A last test walks LWO2 files on disk and reads their surface, clip and
 * envelope chunks in place, checking where each read ends.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "3DModule/IO/Lightwave/clip.h"
#include "3DModule/IO/Lightwave/envelope.h"
#include "3DModule/IO/Lightwave/lwio.h"
#include "3DModule/IO/Lightwave/surface.h"
#include "LightwaveBytes.h"
#include "ToolsModule/FourCC.h"

namespace {

using namespace lwtest;
using kelvane::xFourCC;

// SURF chunk data: name, empty source name, sub-chunks.
std::string surf(std::string const& subChunks, std::string const& name = "Skin") {
    // The chunk's own id and size are not part of this string: lwGetSurface2 starts after them and
    // takes the size as an argument.
    return s0(name) + s0("") + subChunks;
}

// A texture block sub-chunk: BLOK with the block type, header and body.
std::string block(char const (&type)[5], std::string const& ordinal, std::string const& headerSubs,
                  std::string const& body) {
    // The ordinal string counts as part of the header, so the size written below covers it
    // together with the header's sub-chunks. That size is what separates header from body, since
    // both are runs of sub-chunks.
    std::string const header = s0(ordinal) + headerSubs;
    return sub("BLOK", id(type) + u2(unsigned(header.size())) + header + body);
}

// A shader block sub-chunk: BLOK 'SHDR', header (ordinal, ENAB) and a FUNC body.
std::string shaderBlock(std::string const& ordinal, unsigned enabled, std::string const& function) {
    std::string const header = s0(ordinal) + sub("ENAB", u2(enabled));
    // The two bytes after the function name are the shader's own data; they are there so that a
    // test can see the data pointer set.
    return sub("BLOK", id("SHDR") + u2(unsigned(header.size())) + header + sub("FUNC", s0(function) + u2(9)));
}

// Reads one surface from a string and owns it until the end of the scope, so texture pointers
// taken from it must not outlive it. A failed read leaves the pointer null; the destructor then
// hands null to lwFreeSurface.
struct SurfaceRead {
    st_lwSurface* surface = nullptr;
    long position = 0;
    explicit SurfaceRead(std::string const& data) {
        Stream fp(data);
        surface = lwGetSurface2(fp, int(data.size()));
        // The stream is gone once the constructor returns, so the position reached is kept here.
        position = fp.tell();
    }
    ~SurfaceRead() { lwFreeSurface(surface); }
    // Does no null check: tests assert on the surface before they use the arrow.
    st_lwSurface* operator->() const { return surface; }
};

class LightwaveSurface : public ::testing::Test {
protected:
    // As a fixture member it is built before each test body and destroyed after it, so it spans
    // everything the body reads and frees.
    CLWClean m_guard;
};

TEST_F(LightwaveSurface, NewAndDefaultSurfacesCarryTheDefaults) {
    // Both functions must give the same defaults, so both results pass through one set of checks.
    for (st_lwSurface* surface : {lwAllocSurface(), lwDefaultSurface()}) {
        ASSERT_NE(surface, nullptr);
        for (float component : surface->color)
            EXPECT_FLOAT_EQ(component, 0.78431f);
        EXPECT_FLOAT_EQ(surface->diffuse, 1.0f);
        EXPECT_FLOAT_EQ(surface->glossiness, 0.4f);
        EXPECT_FLOAT_EQ(surface->refractiveIndex, 1.0f);
        EXPECT_FLOAT_EQ(surface->bump, 1.0f);
        EXPECT_EQ(surface->sideFlags, 1);
        EXPECT_EQ(surface->luminosity, 0.0f);
        EXPECT_EQ(surface->specularity, 0.0f);
        EXPECT_EQ(surface->transparency, 0.0f);
        EXPECT_EQ(surface->smoothingAngle, 0.0f);
        EXPECT_EQ(surface->alpha, 0.0f);
        EXPECT_EQ(surface->colorTextures, nullptr);
        EXPECT_EQ(surface->name, nullptr);
        lwFreeSurface(surface);
    }
}

TEST_F(LightwaveSurface, SubChunksSetTheirFields) {
    // The floats are sums of powers of two and survive the trip through the file exactly, which is
    // why the checks below compare with plain equality. The index 0x12345 does not fit in 16 bits,
    // so a reader that knew just the two-byte form would lose it.
    SurfaceRead read(surf(sub("COLR", f4(0.5f) + f4(0.25f) + f4(1.0f) + vx(3)) +  //
                          sub("DIFF", f4(0.75f) + vx(0x12345)) +                   // long index
                          sub("SMAN", f4(1.5f)) + sub("SIDE", u2(3)) +             //
                          sub("GVAL", f4(0.125f) + vx(2)) + sub("RIMG", vx(4)) +  //
                          sub("VCOL", f4(0.5f) + vx(0) + u4(xFourCC("RGB ")) + s0("paint")) +
                          sub("XXXX", u4(1))));  // unknown: skipped
    ASSERT_NE(read.surface, nullptr);
    EXPECT_STREQ(read->name, "Skin");
    // The empty source name that surf() writes comes back as a null pointer, not as an empty
    // string.
    EXPECT_EQ(read->sourceName, nullptr);
    EXPECT_EQ(std::vector<float>(read->color, read->color + 3), (std::vector<float>{0.5f, 0.25f, 1.0f}));
    EXPECT_EQ(read->colorEnvelope, 3);
    EXPECT_EQ(read->diffuse, 0.75f);
    EXPECT_EQ(read->diffuseEnvelope, 0x12345);
    EXPECT_EQ(read->smoothingAngle, 1.5f);
    EXPECT_EQ(read->sideFlags, 3);
    EXPECT_EQ(read->glow, 0.125f);
    EXPECT_EQ(read->glowEnvelope, 2);
    EXPECT_EQ(read->reflectionImage, 4);
    EXPECT_EQ(read->vertexColorMapType, xFourCC("RGB "));
    EXPECT_STREQ(read->vertexColorMapName, "paint");
}

TEST_F(LightwaveSurface, AlphaAndLineFollowTheirSizes) {
    // LINE may stop after any of its fields: its presence alone enables the line, and flags, size
    // and envelope are read as far as the data goes. With u2(5) + f4(2.0f), six bytes, flags are 5
    // and size is 2, while the envelope stays 0. ALPH carries a mode before the value; AVAL has
    // the value alone and leaves the mode at 0.
    struct Case {
        std::string subChunk;
        int alphaMode;
        float alpha;
        short lineEnabled, lineFlags;
        float lineSize;
        int lineSizeEnvelope;
    } const cases[] = {
        {sub("ALPH", u2(2) + f4(0.5f)), 2, 0.5f, 0, 0, 0, 0},
        {sub("AVAL", f4(0.5f)), 0, 0.5f, 0, 0, 0, 0},
        {sub("LINE", ""), 0, 0, 1, 0, 0, 0},
        {sub("LINE", u2(5)), 0, 0, 1, 5, 0, 0},
        {sub("LINE", u2(5) + f4(2.0f)), 0, 0, 1, 5, 2.0f, 0},
        {sub("LINE", u2(5) + f4(2.0f) + vx(7)), 0, 0, 1, 5, 2.0f, 7},
    };
    for (Case const& c : cases) {
        // Each row reads a fresh surface, so a zero in the table really means that the row's
        // sub-chunk left the field alone.
        SurfaceRead read(surf(c.subChunk));
        ASSERT_NE(read.surface, nullptr);
        EXPECT_EQ(read->alphaMode, c.alphaMode);
        EXPECT_EQ(read->alpha, c.alpha);
        EXPECT_EQ(read->lineEnabled, c.lineEnabled);
        EXPECT_EQ(read->lineFlags, c.lineFlags);
        EXPECT_EQ(read->lineSize, c.lineSize);
        EXPECT_EQ(read->lineSizeEnvelope, c.lineSizeEnvelope);
    }
}

TEST_F(LightwaveSurface, ProceduralValuesFollowTheSubChunkSize) {
    // VALU holds one, two or three floats, and components that are not in the file stay 0: eight
    // bytes give {1, 2, 0}.
    struct Case {
        std::string values;
        std::vector<float> expected;
    } const cases[] = {
        {f4(1), {1, 0, 0}},
        {f4(1) + f4(2), {1, 2, 0}},
        {f4(1) + f4(2) + f4(3), {1, 2, 3}},
    };
    for (Case const& c : cases) {
        // FUNC follows VALU directly, so reading too many floats from a short VALU would eat into
        // FUNC and lose the name. The channel DIFF in the header decides that the texture lands in
        // the diffuse list.
        SurfaceRead read(surf(block("PROC", "\x80", sub("CHAN", u4(xFourCC("DIFF"))),
                                    sub("VALU", c.values) + sub("FUNC", s0("Noise") + u4(0xCAFEF00D)))));
        ASSERT_NE(read.surface, nullptr);
        st_lwTexture* texture = read->diffuseTextures;
        ASSERT_NE(texture, nullptr);
        EXPECT_EQ(texture->type, xFourCC("PROC"));
        EXPECT_EQ(std::vector<float>(texture->procValue, texture->procValue + 3), c.expected);
        EXPECT_STREQ(texture->procName, "Noise");
        ASSERT_NE(texture->procData, nullptr);
        // The data behind the function name is kept as raw bytes in file order, so it is compared
        // with the written bytes and not with a number.
        EXPECT_EQ(std::string(static_cast<char*>(texture->procData), 4), u4(0xCAFEF00D));
    }
}

TEST_F(LightwaveSurface, GradientKeysComeTwentyBytesEach) {
    std::string keys;
    // A key is its value followed by four colour components, five floats or 20 bytes. Two keys
    // make 40 bytes, from which the reader must get a count of 2.
    for (int k = 0; k < 2; ++k)
        keys += f4(float(k)) + f4(0.1f) + f4(0.2f) + f4(0.3f) + f4(1.0f);
    SurfaceRead read(surf(block("GRAD", "\x80", sub("CHAN", u4(xFourCC("COLR"))),
                                sub("PNAM", s0("Slope")) + sub("GRST", f4(-1)) + sub("GREN", f4(2)) +
                                    sub("FKEY", keys) + sub("IKEY", u2(0) + u2(1)))));
    ASSERT_NE(read.surface, nullptr);
    st_lwTexture* texture = read->colorTextures;
    ASSERT_NE(texture, nullptr);
    EXPECT_STREQ(texture->paramName, "Slope");
    EXPECT_EQ(texture->gradStart, -1.0f);
    EXPECT_EQ(texture->gradEnd, 2.0f);
    ASSERT_EQ(texture->gradKeyCount, 2);
    // Value and last component of the second key are the ones that go wrong if the step between
    // keys is not 20 bytes.
    EXPECT_EQ(texture->gradKeys[1].value, 1.0f);
    EXPECT_EQ(texture->gradKeys[1].rgba[3], 1.0f);
    ASSERT_EQ(texture->gradIKeyCount, 2);
    EXPECT_EQ(texture->gradIKeys[1], 1);
}

TEST_F(LightwaveSurface, ImageMapWithHeaderAndMapping) {
    // AXIS appears here with 1 and again in the body with 2. The same id means different fields in
    // the two places: the header's goes to axis, the body's to mapAxis.
    std::string const header = sub("CHAN", u4(xFourCC("COLR"))) + sub("ENAB", u2(0)) + sub("NEGA", u2(1)) +
                               sub("OPAC", u2(3) + f4(0.5f) + vx(2)) + sub("AXIS", u2(1));
    // These sub-chunks are nested once more, inside TMAP in the body. SIZE alone has envelope 1,
    // so an index stored with the wrong vector shows. No rotation is given, and the check further
    // down expects it to stay 0.
    std::string const mapping = sub("CNTR", f4(1) + f4(2) + f4(3) + vx(0)) + sub("SIZE", f4(4) + f4(5) + f4(6) + vx(1)) +
                                sub("FALL", u2(2) + f4(7) + f4(8) + f4(9) + vx(0)) + sub("OREF", s0("(none)")) +
                                sub("CSYS", u2(1));
    std::string const body = sub("TMAP", mapping) + sub("PROJ", u2(5)) + sub("AXIS", u2(2)) + sub("IMAG", vx(1)) +
                             sub("WRAP", u2(1) + u2(2)) + sub("WRPW", f4(1.5f) + vx(0)) + sub("VMAP", s0("UV")) +
                             sub("AAST", u2(1) + f4(0.75f)) + sub("PIXB", u2(1)) + sub("TAMP", f4(2) + vx(0));
    // SPEC stands behind the block, so it is found only if the reader leaves the block exactly at
    // its end.
    SurfaceRead read(surf(block("IMAP", "\x80", header, body) + sub("SPEC", f4(0.25f) + vx(0))));
    ASSERT_NE(read.surface, nullptr);
    st_lwTexture* texture = read->colorTextures;
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->enabled, 0);
    EXPECT_EQ(texture->negative, 1);
    EXPECT_EQ(texture->opacityType, 3);
    EXPECT_EQ(texture->opacity, 0.5f);
    EXPECT_EQ(texture->opacityEnvelope, 2);
    EXPECT_EQ(texture->axis, 1);
    EXPECT_EQ(texture->projection, 5);
    EXPECT_EQ(texture->mapAxis, 2);
    EXPECT_EQ(texture->imageIndex, 1);
    EXPECT_EQ(texture->wrapHeightType, 2);
    EXPECT_EQ(texture->wrapWidth, 1.5f);
    EXPECT_STREQ(texture->vmapName, "UV");
    EXPECT_EQ(texture->antialiasStrength, 0.75f);
    EXPECT_EQ(texture->amplitude, 2.0f);
    EXPECT_EQ(texture->mapping.center[2], 3.0f);
    EXPECT_EQ(texture->mapping.size[0], 4.0f);
    EXPECT_EQ(texture->mapping.sizeEnvelope, 1);
    EXPECT_EQ(texture->mapping.falloffType, 2);
    EXPECT_EQ(texture->mapping.falloff[1], 8.0f);
    EXPECT_STREQ(texture->mapping.referenceObject, "(none)");
    EXPECT_EQ(texture->mapping.coordinateSystem, 1);
    EXPECT_EQ(texture->mapping.rotation[0], 0.0f);
    // The sub-chunk after the block is read too.
    EXPECT_EQ(read->specularity, 0.25f);
}

TEST_F(LightwaveSurface, TexturesAreSortedByOrdinalAndShadersCounted) {
    auto colour = [](std::string const& ordinal, unsigned imageIndex) {
        return block("IMAP", ordinal, sub("CHAN", u4(xFourCC("COLR"))), sub("IMAG", vx(imageIndex)));
    };
    std::string const shader = shaderBlock("\x80", 1, "Halo");
    // The colour blocks come in file order 2, 1, 3 with ordinals 0x90, 0x80, 0x90. Sorting puts
    // image 1 first, and the two equal ordinals keep their file order, which gives 1, 2, 3. The
    // dropped and the skipped block must not fail the read, as the shader behind them still has to
    // be found.
    SurfaceRead read(surf(colour("\x90", 2) + colour("\x80", 1) + colour("\x90", 3) +
                          block("IMAP", "\x80", sub("CHAN", u4(xFourCC("NONE"))), "") +  // no list: dropped
                          sub("BLOK", id("XTRA") + u4(0) + u4(0)) +                      // unknown block: skipped
                          shader));
    ASSERT_NE(read.surface, nullptr);
    std::vector<int> images;
    for (st_lwTexture* texture = read->colorTextures; texture; texture = texture->next)
        images.push_back(texture->imageIndex);
    EXPECT_EQ(images, (std::vector<int>{1, 2, 3}));
    // Shaders have a list and count of their own; the texture blocks do not add to it.
    ASSERT_EQ(read->shaderCount, 1);
    EXPECT_STREQ(read->shaders->name, "Halo");
    EXPECT_EQ(read->shaders->flags, 1);
    ASSERT_NE(read->shaders->data, nullptr);
}

TEST_F(LightwaveSurface, BrokenSubChunksFailTheSurface) {
    // In the first case COLR has one float where three and an envelope index are wanted. In the
    // second, DIFF promises six data bytes and two are left. In the third, the block's size is
    // right but the IMAG inside it is cut short, so the bounds must hold at the inner level too.
    // In the last, three bytes remain, fewer than a sub-chunk's id and size need.
    std::string const cases[] = {
        surf(sub("COLR", f4(1))) ,                                   // fields read past the sub-chunk
        surf(sub("DIFF", f4(1) + vx(0)).substr(0, 8)),               // sub-chunk cut by the chunk's end
        surf(block("IMAP", "\x80", sub("CHAN", u4(xFourCC("COLR"))), sub("IMAG", u4(0)).substr(0, 8))),
        surf(sub("SPAN", "") + "xyz"),                               // a header that does not fit
    };
    for (std::string const& data : cases) {
        SurfaceRead read(data);
        EXPECT_EQ(read.surface, nullptr);
    }
}

TEST_F(LightwaveSurface, SurfaceWithoutSubChunksStopsAtItsEnd) {
    std::string const data = surf("");
    // A second surface follows directly. The size passed below covers just the first, and a reader
    // that ignored it would take the next chunk's header for a sub-chunk.
    Stream fp(data + chunk("SURF", surf("")));
    st_lwSurface* surface = lwGetSurface2(fp, int(data.size()));
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(fp.tell(), long(data.size()));
    lwFreeSurface(surface);
}

TEST_F(LightwaveSurface, EveryCutOfAFullSurfaceFails) {
    std::string keys = f4(0) + f4(1) + f4(1) + f4(1) + f4(1);
    // The data mixes plain fields, strings, all three texture types and a shader, so the cuts
    // below fall inside many different reads and leave partly built surfaces of many shapes.
    std::string const data =
        surf(sub("COLR", f4(1) + f4(1) + f4(1) + vx(0)) + sub("LINE", u2(1) + f4(2) + vx(0)) +
             sub("VCOL", f4(1) + vx(0) + u4(0) + s0("vc")) +
             block("IMAP", "\x80", sub("CHAN", u4(xFourCC("COLR"))) + sub("OPAC", u2(0) + f4(1) + vx(0)),
                   sub("TMAP", sub("CNTR", f4(0) + f4(0) + f4(0) + vx(0)) + sub("OREF", s0("ref"))) +
                       sub("VMAP", s0("uv")) + sub("IMAG", vx(1))) +
             block("PROC", "\x81", sub("CHAN", u4(xFourCC("BUMP"))), sub("FUNC", s0("Turb") + u4(1))) +
             block("GRAD", "\x82", sub("CHAN", u4(xFourCC("TRAN"))),
                   sub("PNAM", s0("p")) + sub("FKEY", keys) + sub("IKEY", u2(1))) +
             shaderBlock("\x80", 1, "Sh"));
    {
        // The uncut data must read to its very end first; otherwise the loop below could pass
        // because the data was bad anyway.
        SurfaceRead whole(data);
        ASSERT_NE(whole.surface, nullptr);
        EXPECT_EQ(whole.position, long(data.size()));
    }
    for (size_t length = 0; length < data.size(); ++length) {
        Stream fp(data.substr(0, length));
        // The size argument stays that of the whole data while the stream is shorter, so the
        // failure has to come from running out of bytes.
        st_lwSurface* surface = lwGetSurface2(fp, int(data.size()));
        EXPECT_EQ(surface, nullptr) << length;
        // The check above does not stop the test, so a surface that came back against expectation
        // is still freed and the remaining lengths are still tried.
        lwFreeSurface(surface);
    }
}

// The SURF, CLIP and ENVL chunks of the corpus' LWO2 files, each read at its
// offset with its size, end exactly where the chunk ends.
TEST(LightwaveCorpus, SurfaceClipAndEnvelopeChunksRead) {
    std::string const folder = std::string(TRELMOR_CORPUS_DIR) + "/lwo/";
    if (!std::filesystem::exists(folder))
        GTEST_SKIP() << "no corpus";
    // This test has no fixture, so it makes its own guard, ahead of the first read.
    CLWClean guard;
    // Surfaces, clips and envelopes met over all files together. The totals at the end keep a walk
    // that stops early from passing.
    int counts[3] = {};
    for (char const* name : {"hierarchy.lwo", "uvtest.lwo", "UglyVertexColors.lwo"}) {
        SCOPED_TRACE(name);
        FILE* fp = std::fopen((folder + name).c_str(), "rb");
        ASSERT_NE(fp, nullptr);
        set_flen(0);
        getU4(fp);
        unsigned int const formSize = getU4(fp);
        EXPECT_EQ(getU4(fp), xFourCC("LWO2"));
        // The first chunk starts after the form's id, its size and the LWO2 type, four bytes each.
        long position = 12;
        // The form size counts from byte 8, so the file's data ends at formSize + 8. The loop goes
        // on while a whole eight-byte chunk header still fits before that end.
        while (position + 8 <= long(formSize) + 8) {
            std::fseek(fp, position, SEEK_SET);
            // The count of bytes read runs on from call to call, so it is cleared for each chunk;
            // the two reads below must then bring it to exactly 8.
            set_flen(0);
            unsigned int const chunkId = getU4(fp);
            int size = int(getU4(fp));
            // Chunks of odd size are followed by a pad byte: 5 becomes 6. The readers get the
            // padded size, so they must consume the pad as well.
            size += size & 1;
            ASSERT_EQ(get_flen(), 8);
            bool read = true;
            switch (chunkId) {
                case xFourCC("SURF"): {
                    st_lwSurface* surface = lwGetSurface2(fp, size);
                    read = surface != nullptr;
                    ++counts[0];
                    lwFreeSurface(surface);
                    break;
                }
                case xFourCC("CLIP"): {
                    st_lwClip* clip = lwGetClip2(fp, size);
                    // The null test comes first, so type and name are looked at only when there is
                    // a clip.
                    read = clip != nullptr && clip->type == xFourCC("STIL") && clip->name != nullptr;
                    ++counts[1];
                    lwFreeClip(clip);
                    break;
                }
                case xFourCC("ENVL"): {
                    st_lwEnvelope* envelope = lwGetEnvelope2(fp, size);
                    read = envelope != nullptr && envelope->keyCount > 0;
                    ++counts[2];
                    lwFreeEnvelope(envelope);
                    break;
                }
                // Other chunks are stepped over by their size, so the position check below holds
                // for them too.
                default: std::fseek(fp, size, SEEK_CUR); break;
            }
            EXPECT_TRUE(read) << position;
            // The next round seeks to an absolute position and would hide a reader that stopped
            // short or ran over, so the end is checked here for each chunk.
            EXPECT_EQ(std::ftell(fp), position + 8 + size) << position;
            position += 8 + size;
        }
        std::fclose(fp);
    }
    EXPECT_EQ(counts[0], 3 + 16 + 3);
    EXPECT_EQ(counts[1], 2);
    EXPECT_EQ(counts[2], 1);
}

}  // namespace
