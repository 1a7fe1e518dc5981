/*
 * Tests the LXO scene reader by building small files in memory, writing them to a scratch folder
 * and reading them back. RecordingReader turns the callbacks it overrides into lines of text, so a
 * test compares a whole run of the reader with a list of expected strings. The fixture writes the
 * bytes, the reader opens the path, and ReadFile then drives the callbacks in file order until the
 * data ends or a callback returns something other than kLxoOk. Other tests call the primitive
 * field readers directly, cut files at every length, and limit the largest allocation. The corpus
 * tests run the same checks on a real file and are skipped when it is absent.
 */
#include "3DModule/IO/Lxo/LxoIo/LxoReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "3DModule/IO/Lxo/LxoTestFile.h"
#include "AllocationWatch.h"
#include "ScratchFolder.h"
#include "ToolsModule/ThreadRegistry.h"

namespace {

using namespace std::string_literals;
using kelvane::AllocationWatch;
using kelvane::xFourCC;

using namespace lxotest;

// ---- a reader that writes down every callback -----------------------------------------

std::string text(const char* s) { return s ? std::string("'") + s + "'" : std::string("none"); }

// Joins any arithmetic array with commas, not only floats: the callbacks pass bytes, 16-bit and
// 32-bit integers through it too. A count of 0 gives an empty string without touching the pointer,
// which is why the expected line for the zero-dimension vector ends in a space.
template <class T>
std::string floats(const T* values, uint32_t count) {
    std::ostringstream out;
    for (uint32_t i = 0; i < count; ++i)
        out << (i ? "," : "") << +values[i];
    return out.str();
}

// The separator depends on whether text has been collected so far, not on the position in the
// list, so {"one.lxo", "two.lxo"} becomes "one.lxo,two.lxo" and an empty list becomes an empty
// string.
std::string join(const LxoStringList& list) {
    std::string out;
    for (const std::string& s : list)
        out += (out.empty() ? "" : ",") + s;
    return out;
}

// Unpacks the id from its highest byte down, the order in which the four letters stand in the
// file. Each cast to char keeps just the low eight bits of the shifted value, so no masks are
// needed.
std::string code(LXtID4 value) {
    return std::string{char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
}

// Observes the reader through its virtual callbacks and its protected members m_chunkId, m_subId,
// m_subSize and m_chunkRemaining. Each override forwards its arguments to Note, so the word that
// starts a log line is the name given there, not always the name of the method. Pointers go
// through text(), which prints a null as none and an empty string as '', so the expected logs can
// tell an absent field from an empty one.
class RecordingReader : public LxoReader {
public:
    using LxoReader::LxoReader;
    // One line per callback, in call order. It is never cleared, so a reader object serves for one
    // run.
    std::vector<std::string> log;
    // Callback name that answers stopWith instead of 0.
    std::string stopAt;
    // Returned by Note when the name matches stopAt. ReadFile is expected to hand this same value
    // back to its caller.
    LxResult stopWith = kLxoCancelled;

    // Writes the name, then each argument after one space, through a fold over the comma operator,
    // which fixes the order from left to right. The line is stored before the result is chosen, so
    // a callback that cancels still appears in the log: stopAt "Encoding" gives "Encoding 1" and
    // then ends the run. An empty stopAt matches no name, so nothing is stopped by default.
    template <class... Args>
    LxResult Note(const char* name, const Args&... args) {
        std::ostringstream out;
        out << name;
        ((out << ' ' << args), ...);
        log.push_back(out.str());
        return stopAt == name ? stopWith : kLxoOk;
    }
    // Counts lines that start with the prefix. A trailing space matters: "Item " matches the item
    // openings alone, while "Item" would also take in ItemEnd, ItemName and the rest.
    int Count(const std::string& prefix) const {
        return int(std::count_if(log.begin(), log.end(),
                                 [&](const std::string& s) { return s.compare(0, prefix.size(), prefix) == 0; }));
    }
    // Makes the protected counter visible, so the field tests can check how many bytes a read
    // consumed as well as what it returned.
    uint32_t ChunkRemaining() const { return m_chunkRemaining; }

    // Unknown chunks carry no arguments, so the id comes from m_chunkId. The item, envelope and
    // action counterparts use m_subId, because there it is the sub-chunk that was not recognised.
    LxResult ProcessUnknown() override { return Note("Unknown", code(m_chunkId)); }
    LxResult ProcessVersion(uint32_t a, uint32_t b, const char* s) override { return Note("Version", a, b, text(s)); }
    LxResult ProcessAppVersion(uint32_t a, uint32_t b, uint32_t c, uint32_t d, const char* s) override {
        return Note("AppVersion", a, b, c, d, text(s));
    }
    LxResult ProcessParent(const char* s) override { return Note("Parent", text(s)); }
    LxResult ProcessEncoding(uint32_t a) override { return Note("Encoding", a); }
    LxResult ProcessSceneTag(uint32_t a, const char* s) override { return Note("SceneTag", a, text(s)); }
    LxResult ProcessDescription(const char* a, const char* b) override { return Note("Description", text(a), text(b)); }
    LxResult ProcessChannelNames(uint32_t n, const LxoStringList& list) override {
        return Note("ChannelNames", n, join(list));
    }
    LxResult ProcessBoundingBox(const float* a, const float* b) override {
        return Note("BoundingBox", floats(a, 3), floats(b, 3));
    }
    LxResult ProcessPolyTags(LXtID4 type, uint32_t n, const LXtPolyTag* tags) override {
        std::ostringstream out;
        for (uint32_t i = 0; i < n; ++i)
            out << (i ? "," : "") << tags[i].polygon << ":" << tags[i].tag;
        return Note("PolyTags", code(type), n, out.str());
    }
    LxResult ProcessTags(const LxoStringList& list) override { return Note("Tags", join(list)); }
    // Logs the fields in the order in which the layer string of everyRecord writes them, so a
    // field read with the wrong width shifts everything to its right in the log line.
    LxResult ProcessLayer(const LXtLayerChunk& l) override {
        return Note("Layer", l.index, l.flags, floats(l.pivot, 3), text(l.name), l.parent, floats(l.values, 5),
                    floats(l.extra, 6), l.itemReferenceId, floats(l.tail, 4));
    }
    LxResult ProcessSurfaceInfo(const LXtSufaceInfo& i) override { return Note("SurfaceInfo", floats(i.values, 5)); }
    LxResult ProcessGroupInfo(const LXtGroupInfo& i) override { return Note("GroupInfo", floats(i.values, 3)); }
    // Treats n points as one run of 3 * n floats, starting at the first coordinate.
    // ProcessTriangles does the same with corner indices, which relies on LXtVertIndex holding
    // three adjacent indices and nothing else.
    LxResult ProcessPoints(uint32_t n, const float (*p)[3]) override { return Note("Points", n, floats(&p[0][0], 3 * n)); }
    LxResult ProcessTriangles(uint32_t n, const LXtVertIndex* t) override {
        return Note("Triangles", n, floats(&t[0].index[0], 3 * n));
    }
    LxResult ProcessTextTag(uint32_t a, const char* s) override { return Note("TextTag", a, text(s)); }
    // The flags come from different places by type. A CURV packs them above the low ten bits of
    // its count word: 0x0C02 is 3 * 1024 + 2, so flags 3 and 2 points. A BCRV has a separate
    // 32-bit word after the count, which is 9 in everyRecord. A FACE uses the whole word as its
    // count and reports 0.
    LxResult ProcessPolygon(LXtID4 type, uint16_t n, const uint32_t* i, uint32_t flags) override {
        return Note("Polygon", code(type), n, floats(i, n), flags);
    }
    // Here n is the number of vectors and d the floats in each. Four floats with dimension 2 are
    // logged as "2 2 1,2,3,4". A stored dimension of 0 must arrive as 0 vectors, even though a
    // float follows in the chunk.
    LxResult ProcessVectors(LXtID4 type, const char* name, uint32_t n, uint32_t d, const float* v) override {
        return Note("Vectors", code(type), text(name), n, d, floats(v, n * d));
    }
    // Announces a map before its entries, with the entry count ahead of the dimension, although
    // the file stores only the dimension. Both VMAP and VMAD chunks arrive here; what tells them
    // apart in the log is whether VertexMapEntry or VertexDMapEntry lines follow.
    LxResult ProcessVertexMap(LXtID4 type, const char* name, uint32_t n, uint32_t d) override {
        return Note("VertexMap", code(type), text(name), n, d);
    }
    LxResult ProcessVertexMapFlags(const uint32_t* f) override { return Note("VertexMapFlags", f[0], f[1]); }
    LxResult ProcessVertexMapEntry(uint32_t d, uint32_t v, const float* values) override {
        return Note("VertexMapEntry", d, v, floats(values, d));
    }
    LxResult ProcessVertexDMapEntry(uint32_t d, uint32_t v, uint32_t p, const float* values) override {
        return Note("VertexDMapEntry", d, v, p, floats(values, d));
    }
    LxResult ProcessEdgeMap(LXtID4 type, const char* name, uint32_t n, uint32_t d) override {
        return Note("EdgeMap", code(type), text(name), n, d);
    }
    LxResult ProcessEdgeDMapEntry(uint32_t d, uint32_t a, uint32_t b, const float* values) override {
        return Note("EdgeDMapEntry", d, a, b, floats(values, d));
    }
    LxResult ProcessPreview(uint16_t w, uint16_t h, uint32_t a, uint32_t b, uint32_t n, const uint8_t* bytes) override {
        return Note("Preview", w, h, a, b, n, floats(bytes, n));
    }
    // The two single-byte fields are cast to int for the same reason floats() promotes its values:
    // a stream would print a uint8_t as a character.
    LxResult ProcessThumbnail(uint16_t w, uint16_t h, uint8_t a, uint8_t b, uint32_t n, const uint8_t* bytes) override {
        return Note("Thumbnail", w, h, int(a), int(b), n, floats(bytes, n));
    }
    LxResult ProcessBake(uint32_t a, uint32_t b, float c, float d) override { return Note("Bake", a, b, c, d); }
    LxResult ProcessRefs(uint32_t n, const LxoStringList& list) override { return Note("Refs", n, join(list)); }
    LxResult ProcessRefDel(uint32_t i, const char* s) override { return Note("RefDel", i, text(s)); }
    LxResult ProcessRefOpt(uint32_t i, const char* s) override { return Note("RefOpt", i, text(s)); }
    LxResult ProcessItem(const char* type, const char* name, uint32_t ref) override {
        return Note("Item", text(type), text(name), ref);
    }
    LxResult ProcessItemEnd() override { return Note("ItemEnd"); }
    LxResult ProcessItemUnknown() override { return Note("ItemUnknown", code(m_subId)); }
    LxResult ProcessItemXref(uint32_t a, const char* b, const char* c) override {
        return Note("ItemXref", a, text(b), text(c));
    }
    LxResult ProcessItemLayer(uint32_t a, uint32_t b, uint32_t c) override { return Note("ItemLayer", a, b, c); }
    LxResult ProcessItemId(const char* s) override { return Note("ItemId", text(s)); }
    LxResult ProcessItemName(const char* s) override { return Note("ItemName", text(s)); }
    LxResult ProcessItemIndex(uint32_t a) override { return Note("ItemIndex", a); }
    LxResult ProcessItemLink(const char* s, uint32_t a, uint32_t b) override { return Note("ItemLink", text(s), a, b); }
    LxResult ProcessItemBoundingBox(const float* a, const float* b) override {
        return Note("ItemBoundingBox", floats(a, 3), floats(b, 3));
    }
    LxResult ProcessChannelLink(const char* a, const char* b, uint32_t c, const char* d, uint32_t e,
                                uint32_t f) override {
        return Note("ChannelLink", text(a), text(b), c, text(d), e, f);
    }
    // A package of length 0 is reported with a null pointer, so the bytes are formatted only when
    // there are some and "none" is logged otherwise.
    LxResult ProcessItemPackage(const char* s, uint32_t n, const uint8_t* bytes) override {
        return Note("ItemPackage", text(s), n, bytes ? floats(bytes, n) : std::string("none"));
    }
    LxResult ProcessItemGradient(const char* s, uint32_t a, uint32_t b, const char* c, const char* d) override {
        return Note("ItemGradient", text(s), a, b, text(c), text(d));
    }
    LxResult ProcessItemTag(uint32_t a, const char* s) override { return Note("ItemTag", a, text(s)); }
    LxResult ProcessItemPreview(uint16_t w, uint16_t h, uint32_t a, uint32_t b, uint32_t n,
                                const uint8_t* bytes) override {
        return Note("ItemPreview", w, h, a, b, n, floats(bytes, n));
    }
    // One callback serves numbers, strings and raw bytes; the fields that the type does not use
    // are expected as 0, '' or a null pointer. The "scale" channel therefore logs "2 0 1.25 ''
    // none 0", and "blob" logs "4 0 0 '' 1,2,3 3".
    LxResult ProcessItemChannelScalar(const char* name, uint16_t t, int32_t i, float f, const char* s,
                                      const uint8_t* bytes, uint16_t n) override {
        return Note("ItemChannelScalar", text(name), t, i, f, text(s), bytes ? floats(bytes, n) : "none", n);
    }
    // Logs the channel's name instead of its index, which also tests GetChannelName: the CHNM
    // chunk must have been read earlier. With the names position and size, index 1 logs "size",
    // while index 9 has no entry and leaves an empty name, seen as two spaces in the expected
    // line.
    LxResult ProcessItemChannelGeneral(uint32_t index, uint16_t t, uint32_t env, int32_t i, float f,
                                       const char* s) override {
        return Note("ItemChannelGeneral", GetChannelName(index), t, env, i, f, text(s));
    }
    LxResult ProcessItemChannelVector(const char* name, uint16_t t, uint16_t n) override {
        return Note("ItemChannelVector", text(name), t, n);
    }
    LxResult ProcessItemChannelVectorValue(const char* name, uint16_t t, int32_t i, float f, const char* s) override {
        return Note("ItemChannelVectorValue", text(name), t, i, f, text(s));
    }
    LxResult ProcessItemChannelString(const char* a, const char* b) override {
        return Note("ItemChannelString", text(a), text(b));
    }
    // Adds m_subSize to the log to show how an odd sub-chunk is handled. The payload of the test
    // record is 4 + 4 + 3 = 11 bytes, the size is expected as 12, and the pad byte 8 is delivered
    // as the fourth data byte.
    LxResult ProcessCustomChannel(const char* a, const char* b, uint32_t n, const uint8_t* bytes) override {
        return Note("CustomChannel", text(a), text(b), n, floats(bytes, n), m_subSize);
    }
    LxResult ProcessUserChannel(const char* a, const char* b) override { return Note("UserChannel", text(a), text(b)); }
    LxResult ProcessEnvelope(uint32_t index, uint32_t type) override { return Note("Envelope", index, type); }
    LxResult ProcessEnvelopeUnknown() override { return Note("EnvelopeUnknown", code(m_subId)); }
    LxResult ProcessEnvelopeEnd() override { return Note("EnvelopeEnd"); }
    // The PRE and POST sub-chunks share this callback, so m_subId is logged to tell them apart.
    // The id "PRE " ends in a space of its own, hence the double space in the expected line.
    LxResult ProcessEnvelopeBehavior(uint16_t b) override { return Note("EnvelopeBehavior", code(m_subId), b); }
    LxResult ProcessEnvelopeTanIn(uint16_t a, uint16_t b, float c, float d, float e) override {
        return Note("EnvelopeTanIn", a, b, c, d, e);
    }
    LxResult ProcessEnvelopeTanOut(uint32_t a, uint16_t b, uint16_t c, float d, float e, float f) override {
        return Note("EnvelopeTanOut", a, b, c, d, e, f);
    }
    LxResult ProcessEnvelopeKey(float a, float b) override { return Note("EnvelopeKey", a, b); }
    // The overload for integer keys is logged as EnvelopeIKey. Under the same name as the float
    // overload, a call to the wrong one could go unnoticed when the values print alike.
    LxResult ProcessEnvelopeKey(float a, uint32_t b) override { return Note("EnvelopeIKey", a, b); }
    LxResult ProcessEnvelopeFlag(uint32_t a) override { return Note("EnvelopeFlag", a); }
    LxResult ProcessAction(const char* a, const char* b, uint32_t c) override {
        return Note("Action", text(a), text(b), c);
    }
    // Reached from audio chunks as well as from actions: the XXXX sub-chunk inside AANI is
    // expected as "ActionUnknown XXXX".
    LxResult ProcessActionUnknown() override { return Note("ActionUnknown", code(m_subId)); }
    LxResult ProcessActionParent(uint32_t a) override { return Note("ActionParent", a); }
    LxResult ProcessActionItem(uint32_t a) override { return Note("ActionItem", a); }
    // Unlike the item callback of the same kind, this one logs the raw index. It also receives a
    // CHNS sub-chunk whose name is empty, which identifies its channel by index and is reported
    // with type 3.
    LxResult ProcessActionChannelGeneral(uint32_t index, uint16_t t, uint32_t env, int32_t i, float f,
                                         const char* s) override {
        return Note("ActionChannelGeneral", index, t, env, i, f, text(s));
    }
    LxResult ProcessActionChannelName(const char* name, uint16_t t, uint32_t env, int32_t i, float f,
                                      const char* s) override {
        return Note("ActionChannelName", text(name), t, env, i, f, text(s));
    }
    LxResult ProcessActionChannelString(const char* a, const char* b) override {
        return Note("ActionChannelString", text(a), text(b));
    }
    LxResult ProcessActionGradient(uint32_t a, const char* s, uint32_t b, uint32_t c) override {
        return Note("ActionGradient", a, text(s), b, c);
    }
    LxResult ProcessAudio() override { return Note("Audio"); }
    LxResult ProcessAudioItem(uint32_t a) override { return Note("AudioItem", a); }
    LxResult ProcessAudioSettings(uint16_t a, uint16_t b, uint16_t c, float d) override {
        return Note("AudioSettings", a, b, c, d);
    }
};

// Gives each test a scratch folder of its own, since GoogleTest builds a new fixture object for
// every test.
class LxoReaderTest : public ::testing::Test {
protected:
    std::string write(const std::string& bytes, const std::string& name = "test.lxo") {
        const std::string path = folder / name;
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // flushed and closed before the path is returned for reading. Binary mode keeps a byte of
        // value 10 from being expanded on Windows. Writing to the same name again replaces the
        // earlier content.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    ScratchFolder folder;
};

// Every top-level chunk, item sub-chunk, envelope, action, audio and reference
// record of the format, with the values that must reach the callbacks.
std::string everyRecord() {
    // The channel type word combines a value kind with flag bits. In 0x12 the bit 0x10 says that
    // an envelope index comes before the value and the rest, 2, is a float; 0x23 is a string with
    // a bit that must be ignored. So CHAN with vx(0), 0x12, vx(0x10203) and 0.5 is expected as
    // channel position, type 18, envelope 66051, integer 0, float 0.5. The type is passed on
    // unmasked.
    const std::string item = s0("mesh") + s0("Sphere") + u32(0x1234) +                                   //
                             sub("BBOX", f32(-1) + f32(-2) + f32(-3) + f32(1) + f32(2) + f32(3)) +       //
                             sub("CHAN", vx(1) + u16(1) + u32(uint32_t(-7))) +                         // integer
                             sub("CHAN", vx(0) + u16(0x12) + vx(0x10203) + f32(0.5f)) +                 // envelope, float
                             sub("CHAN", vx(1) + u16(0x23) + s0("abc")) +                              // 0x20 bit ignored
                             sub("CHAN", vx(0) + u16(0x4E56) + vx(5) + f32(2.5f)) +                     // 0x4E56 has bit 0x10
                             sub("CHAN", vx(9) + u16(19) + vx(4) + s0("undeclared")) +                  // no such channel
                             sub("CHNL", s0("scale") + u16(2) + f32(1.25f)) +                           //
                             sub("CHNL", s0("blob") + u16(4) + u16(3) + "\x01\x02\x03" + u8(0)) +        // raw bytes
                             sub("CHNS", s0("label") + s0("hello")) +                                   //
                             sub("CHNV", s0("pos") + u16(2) + u16(2) + s0("X") + f32(1) + s0("Y") + f32(2)) +
                             sub("CHNC", s0("c1") + s0("c2") + "\x05\x06\x07") + "\x08" +              // pad past size
                             sub("UCHN", s0("u1") + s0("u2")) +                                         //
                             sub("CLNK", s0("a") + s0("b") + u32(3) + s0("c") + u32(4) + u32(5)) +      //
                             sub("GRAD", s0("g") + vx(7)) +                                             // optional fields absent
                             sub("GRAD", s0("g") + vx(0xFF00) + u32(8) + s0("in") + s0("out")) +        //
                             sub("ITAG", u32(9) + s0("tag")) +                                          //
                             sub("LAYR", u32(1) + u32(2) + u32(3)) +                                    //
                             sub("LINK", s0("parent") + u32(0x55) + u32(2)) +                           //
                             sub("PAKG", s0("pkg") + u32(2) + "\x0A\x0B") +                             //
                             sub("PAKG", s0("empty") + u32(0)) +                                        //
                             sub("PRVW", u16(2) + u16(1) + u32(6) + u32(7) + "\x0C\x0D") +              //
                             sub("PRVW", u16(2) + u16(1) + u32(6) + u32(7)) +                           // no bytes: no call
                             sub("UIDX", u32(42)) + sub("UNIQ", s0("unique")) + sub("VNAM", s0("visible")) +
                             sub("XREF", u32(1) + s0("x1") + s0("x2")) +                                //
                             sub("ZZZZ", u32(0)) +                                                      //
                             sub("VNAM", s0("long name") + u32(0xDEADBEEF));                            // unread rest skipped
    // The 32-bit type after the index is present only because the file opens with a version 2
    // chunk. KEY and IKEY both start with a float and differ in the second field, a float for one
    // and an unsigned integer for the other.
    const std::string envelope = vx(3) + u32(2) + sub("FLAG", u32(1)) + sub("KEY ", f32(0.5f) + f32(1.5f)) +
                                 sub("IKEY", f32(2.0f) + u32(9)) + sub("PRE ", u16(1)) + sub("POST", u16(2)) +
                                 sub("TANI", u16(1) + u16(2) + f32(0.25f) + f32(0.5f) + f32(0.75f)) +
                                 sub("TANO", u32(3) + u16(4) + u16(5) + f32(1) + f32(2) + f32(3)) + sub("NOPE", "");
    // The two leading strings reach ProcessAction in reverse: the file holds "first" then
    // "second", the log shows 'second' 'first'. The two GRAD records check the optional trailing
    // name, which arrives here as an empty string when absent, whereas the missing strings of an
    // item's GRAD arrive as null.
    const std::string action = s0("first") + s0("second") + u32(77) +                               //
                               sub("CHAN", vx(2) + u16(1) + u32(5)) +                                 //
                               sub("CHAN", vx(2) + u16(0x12) + vx(6) + f32(0.5f)) +                   //
                               sub("CHNN", s0("rot") + u16(0x13) + vx(1) + s0("s")) +                 //
                               sub("CHNS", s0("named") + vx(4) + s0("v")) +                           //
                               sub("CHNS", s0("") + vx(4) + s0("w")) +                                // by index
                               sub("GRAD", vx(1) + vx(2) + u32(3)) +                                  //
                               sub("GRAD", vx(1) + vx(2) + u32(3) + s0("grad")) +                     //
                               sub("ITEM", u32(11)) + sub("PRNT", u32(12)) + sub("WHAT", "");
    // The leading count gives two references, so the valid indices are 0 and 1. One IDEL record
    // with two strings makes two RefDel calls with the same index, and the LOPT for index 5 lies
    // past the list and must produce no callback.
    const std::string refs = u32(2) + s0("one.lxo") + s0("two.lxo") + sub("LOPT", u32(1) + s0("opt")) +
                             sub("IDEL", u32(0) + s0("d1") + s0("d2")) + sub("LOPT", u32(5) + s0("skipped"));
    // The values change width along the record: 16-bit index and flags, floats, a 16-bit parent,
    // floats again, six 32-bit integers, the 32-bit item reference and four 16-bit integers. The
    // parent 0xFFFF must come out as 65535 and not as -1.
    const std::string layer = u16(1) + u16(2) + f32(0.5f) + f32(1) + f32(2) + s0("Layer") + u16(0xFFFF) + f32(1) +
                              f32(2) + f32(3) + f32(4) + f32(5) + u32(1) + u32(2) + u32(3) + u32(4) + u32(5) +
                              u32(6) + u32(0x4001) + u16(7) + u16(8) + u16(9) + u16(10);
    // Order matters in two places: VRSN must come before ENVL, whose layout depends on the
    // version, and CHNM before ITEM, whose channels are looked up by name. Several records use
    // numbers that need the four-byte index form, such as 0x10000 for a corner and 0xFF01 for a
    // vertex. The value 0xFF01 would fit in 16 bits, but its first byte would be taken for the
    // marker of the long form.
    return lxo(chunk("VRSN", u32(2) + u32(1) + s0("app")) +                                            //
               chunk("APPV", u32(1) + u32(2) + u32(3) + u32(4) + s0("v")) +                            //
               chunk("ENCO", u32(1)) + chunk("PRNT", s0("parent.lxo")) + chunk("STAG", u32(5) + s0("st")) +
               chunk("DESC", s0("d1") + s0("d2")) +                                                    //
               chunk("CHNM", u32(2) + s0("position") + s0("size")) +                                  //
               chunk("TAGS", s0("Default") + s0("Red")) +                                              //
               chunk("BBOX", f32(0) + f32(1) + f32(2) + f32(3) + f32(4) + f32(5)) +                    //
               chunk("LAYR", layer) +                                                                  //
               chunk("3SRF", u32(1) + u32(2) + u32(3) + u32(4) + u32(5)) +                             //
               chunk("3GRP", u32(6) + u32(7) + u32(8)) +                                               //
               chunk("PNTS", f32(1) + f32(2) + f32(3) + f32(4) + f32(5) + f32(6)) +                    //
               chunk("VRTS", f32(7) + f32(8) + f32(9)) +                                               //
               chunk("TRIS", u32(0) + u32(1) + u32(2)) +                                               //
               chunk("POLS", id("FACE") + u16(3) + vx(0) + vx(1) + vx(0x10000) + u16(4) + vx(0) + vx(1) + vx(2) + vx(3)) +
               chunk("POLS", id("CURV") + u16(0x0C02) + vx(5) + vx(6)) +                              // flags 3, 2 points
               chunk("POLS", id("BCRV") + u16(2) + u32(9) + vx(7) + vx(8)) +                          //
               chunk("PTAG", id("MATR") + vx(0) + u16(1) + vx(0x12345) + u16(0)) +                   //
               chunk("TTGS", u32(1) + s0("t1") + u32(2) + s0("t2")) +                                  //
               chunk("VMAP", id("TXUV") + u16(2) + s0("uv") + vx(0) + f32(0.25f) + f32(0.75f) + vx(0xFF01) + f32(1) + f32(0)) +
               chunk("VMAD", id("NORM") + u16(3) + s0("n") + vx(1) + vx(2) + f32(0) + f32(0) + f32(1)) +
               chunk("VMED", id("EDGE") + u16(1) + s0("e") + vx(3) + vx(4) + f32(0.5f)) +              //
               chunk("VMPA", u32(1) + u32(2)) +                                                        //
               chunk("VVEC", id("VECT") + u32(2) + s0("vv") + f32(1) + f32(2) + f32(3) + f32(4)) +    //
               chunk("VVEC", id("VECT") + u32(0) + s0("zero") + f32(1)) +                              // dimension 0
               chunk("PRVW", u16(2) + u16(1) + u32(3) + u32(4) + "\x01\x02") +                         //
               chunk("THUM", u16(2) + u16(1) + u8(5) + u8(6) + "\x09") +                               //
               chunk("THUM", u16(2) + u16(1) + u8(5) + u8(6)) +                                        // no bytes: no call
               chunk("BAKE", u32(1) + u32(2) + f32(0.5f) + f32(0.25f)) +                               //
               chunk("REFS", refs) + chunk("ITEM", item) + chunk("ENVL", envelope) +                   //
               chunk("ACTN", action) +                                                                 //
               chunk("AANI", sub("AAIT", u32(3)) + sub("AASE", u16(1) + u16(2) + u16(3) + f32(0.5f)) + sub("XXXX", "")) +
               chunk("WHAT", "ignored"));
}

// Must stay in step with everyRecord, line for record, with hexadecimal input shown in decimal:
// 0x1234 is 4660, 0x4E56 is 20054 and 0x12345 is 74565. Records expected to be silent, such as
// previews without bytes and the LOPT with index 5, have no line here.
const std::vector<std::string> kEveryRecordLog = {
    "Version 2 1 'app'",
    "AppVersion 1 2 3 4 'v'",
    "Encoding 1",
    "Parent 'parent.lxo'",
    "SceneTag 5 'st'",
    "Description 'd1' 'd2'",
    "ChannelNames 2 position,size",
    "Tags Default,Red",
    "BoundingBox 0,1,2 3,4,5",
    "Layer 1 2 0.5,1,2 'Layer' 65535 1,2,3,4,5 1,2,3,4,5,6 16385 7,8,9,10",
    "SurfaceInfo 1,2,3,4,5",
    "GroupInfo 6,7,8",
    "Points 2 1,2,3,4,5,6",
    "Points 1 7,8,9",
    "Triangles 1 0,1,2",
    "Polygon FACE 3 0,1,65536 0",
    "Polygon FACE 4 0,1,2,3 0",
    "Polygon CURV 2 5,6 3",
    "Polygon BCRV 2 7,8 9",
    "PolyTags MATR 2 0:1,74565:0",
    "TextTag 1 't1'",
    "TextTag 2 't2'",
    "VertexMap TXUV 'uv' 2 2",
    "VertexMapEntry 2 0 0.25,0.75",
    "VertexMapEntry 2 65281 1,0",
    "VertexMap NORM 'n' 1 3",
    "VertexDMapEntry 3 1 2 0,0,1",
    "EdgeMap EDGE 'e' 1 1",
    "EdgeDMapEntry 1 3 4 0.5",
    "VertexMapFlags 1 2",
    "Vectors VECT 'vv' 2 2 1,2,3,4",
    "Vectors VECT 'zero' 0 0 ",
    "Preview 2 1 3 4 2 1,2",
    "Thumbnail 2 1 5 6 1 9",
    "Bake 1 2 0.5 0.25",
    "Refs 2 one.lxo,two.lxo",
    "RefOpt 1 'opt'",
    "RefDel 0 'd1'",
    "RefDel 0 'd2'",
    "Item 'mesh' 'Sphere' 4660",
    "ItemBoundingBox -1,-2,-3 1,2,3",
    "ItemChannelGeneral size 1 0 -7 0 ''",
    "ItemChannelGeneral position 18 66051 0 0.5 ''",
    "ItemChannelGeneral size 35 0 0 0 'abc'",
    "ItemChannelGeneral position 20054 5 0 2.5 ''",
    "ItemChannelGeneral  19 4 0 0 'undeclared'",
    "ItemChannelScalar 'scale' 2 0 1.25 '' none 0",
    "ItemChannelScalar 'blob' 4 0 0 '' 1,2,3 3",
    "ItemChannelString 'label' 'hello'",
    "ItemChannelVector 'pos' 2 2",
    "ItemChannelVectorValue 'X' 2 0 1 ''",
    "ItemChannelVectorValue 'Y' 2 0 2 ''",
    "CustomChannel 'c1' 'c2' 4 5,6,7,8 12",
    "UserChannel 'u1' 'u2'",
    "ChannelLink 'a' 'b' 3 'c' 4 5",
    "ItemGradient 'g' 7 0 none none",
    "ItemGradient 'g' 65280 8 'in' 'out'",
    "ItemTag 9 'tag'",
    "ItemLayer 1 2 3",
    "ItemLink 'parent' 85 2",
    "ItemPackage 'pkg' 2 10,11",
    "ItemPackage 'empty' 0 none",
    "ItemPreview 2 1 6 7 2 12,13",
    "ItemIndex 42",
    "ItemId 'unique'",
    "ItemName 'visible'",
    "ItemXref 1 'x1' 'x2'",
    "ItemUnknown ZZZZ",
    "ItemName 'long name'",
    "ItemEnd",
    "Envelope 3 2",
    "EnvelopeFlag 1",
    "EnvelopeKey 0.5 1.5",
    "EnvelopeIKey 2 9",
    "EnvelopeBehavior PRE  1",
    "EnvelopeBehavior POST 2",
    "EnvelopeTanIn 1 2 0.25 0.5 0.75",
    "EnvelopeTanOut 3 4 5 1 2 3",
    "EnvelopeUnknown NOPE",
    "EnvelopeEnd",
    "Action 'second' 'first' 77",
    "ActionChannelGeneral 2 1 0 5 0 ''",
    "ActionChannelGeneral 2 18 6 0 0.5 ''",
    "ActionChannelName 'rot' 19 1 0 0 's'",
    "ActionChannelString 'named' 'v'",
    "ActionChannelGeneral 4 3 0 0 0 'w'",
    "ActionGradient 1 '' 2 3",
    "ActionGradient 1 'grad' 2 3",
    "ActionItem 11",
    "ActionParent 12",
    "ActionUnknown WHAT",
    "Audio",
    "AudioItem 3",
    "AudioSettings 1 2 3 0.5",
    "ActionUnknown XXXX",
    "Unknown WHAT",
};

// Compares line by line over the shorter of the two lists, so a mismatch is reported with its
// index and a missing callback cannot cause a read past the end. The final size check then catches
// lines that are missing or extra at the end.
TEST_F(LxoReaderTest, EveryRecordArrivesAsWritten) {
    RecordingReader reader(write(everyRecord()).c_str());
    ASSERT_TRUE(reader.IsLxoValid());
    EXPECT_EQ(reader.ReadFile(), kLxoOk);
    for (size_t i = 0; i < std::min(reader.log.size(), kEveryRecordLog.size()); ++i)
        EXPECT_EQ(reader.log[i], kEveryRecordLog[i]) << i;
    EXPECT_EQ(reader.log.size(), kEveryRecordLog.size());
}

// Calls ReadIndex, ReadString and ReadValue directly on a hand-made chunk, without going through
// ReadFile. Each case fixes the result, the value and, on success, the number of bytes left, since
// a field that consumes the wrong length would spoil all that follows it.
TEST_F(LxoReaderTest, PrimitiveFieldForms) {
    struct Case {
        const char* what;
        std::string bytes;   // payload of one 'TEST' chunk
        std::function<LxResult(LxoReader&, std::string&)> read;
        LxResult result;
        std::string value;
        uint32_t left;  // bytes of the chunk still unread
    };
    // The value starts at 0, and that is what the case with a cut index expects: the marker 0xFF
    // calls for three more bytes but just one is there.
    auto index = [](LxoReader& r, std::string& out) {
        uint32_t v = 0;
        const LxResult result = r.ReadIndex(&v);
        out = std::to_string(v);
        return result;
    };
    // Returns a reader for a given buffer size, so that one table can test the same function with
    // buffers of 1024, 4 and 3 bytes. The buffer is filled with 'x' first, which means the
    // terminating zero has to come from ReadString.
    auto string = [](uint32_t size) {
        return [size](LxoReader& r, std::string& out) {
            std::vector<char> buffer(size, 'x');
            const LxResult result = r.ReadString(buffer.data(), size);
            out = buffer.data();
            return result;
        };
    };
    // Longer than the 1024-byte buffer. With its zero and one pad byte it takes 1502 bytes in the
    // file, all of which must be consumed although only 1023 characters are kept.
    const std::string longText(1500, 'a');
    // The "!!" after a string is a sentinel: 2 bytes left means that text, zero and pad were
    // consumed exactly. The s suffix is needed where a literal holds zeros, because a plain
    // literal would end at the first one. In the cases with a 4-byte buffer there is room for
    // three bytes: "ab" plus the first byte of C3 A9 is cut back to "ab", while the Latin-1 byte
    // E9 stays because the E9 after it does not continue a UTF-8 character.
    const std::vector<Case> cases = {
        {"VX of two bytes", "\xFE\x12", index, kLxoOk, std::to_string(0xFE12), 0},
        {"VX of four bytes", "\xFF\x01\x02\x03", index, kLxoOk, std::to_string(0x010203), 0},
        {"VX cut after its marker", "\xFF\x01", index, kLxoReadError, "0", 0},
        {"two letters take four bytes", "ab\0\0!!"s, string(1024), kLxoOk, "ab", 2},
        {"three letters take four bytes", "abc\0!!"s, string(1024), kLxoOk, "abc", 2},
        {"empty string takes two bytes", "\0\0!!"s, string(1024), kLxoOk, "", 2},
        {"long string keeps size - 1", s0(longText) + "!!", string(1024), kLxoOk, longText.substr(0, 1023), 2},
        {"string cut to a tiny buffer", s0("abcdef") + "!!", string(3), kLxoOk, "ab", 2},
        // A cut inside a character ends before it; one between characters, or
        // in bytes that are no UTF-8, keeps what the buffer holds.
        {"cut inside a two-byte character", s0("ab\xC3\xA9") + "!!", string(4), kLxoOk, "ab", 2},
        {"cut inside a four-byte character", s0("a\xF0\x9F\x98\x80") + "!!", string(4), kLxoOk, "a", 2},
        {"cut after a whole character", s0("a\xC3\xA9z") + "!!", string(4), kLxoOk, "a\xC3\xA9", 2},
        {"cut in Latin-1 bytes", s0("ab\xE9\xE9") + "!!", string(4), kLxoOk, "ab\xE9", 2},
        {"string without its zero stops at the chunk end", "abc", string(1024), kLxoReadError, "abc", 0},
        {"odd string at the chunk end needs no pad", "ab\0"s, string(1024), kLxoOk, "ab", 0},
        {"bad value type", u16(0), [](LxoReader& r, std::string& out) {
             // The outputs are only there to satisfy the call. Type 7 has to be refused, and the
             // cleared string makes the value check pass whatever the call leaves in them.
             int32_t i = 0;
             float f = 0;
             char s[8] = "";
             out.clear();
             return r.ReadValue(7, &i, &f, s, 8);
         }, kLxoBadValueType, "", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingReader reader(write(chunk("TEST", c.bytes)).c_str());
        // The file holds the bare chunk without the 12-byte file header, so one ReadHeader call
        // enters it and leaves the position at the payload.
        ASSERT_EQ(reader.ReadHeader(), kLxoOk);
        std::string value;
        EXPECT_EQ(c.read(reader, value), c.result);
        // On a failed read only the expected beginning is compared, since what follows it is not
        // specified. A successful read must also match in full and leave the right number of
        // bytes.
        EXPECT_EQ(value.substr(0, c.value.size()), c.value);
        if (c.result == kLxoOk) {
            EXPECT_EQ(value, c.value);
            EXPECT_EQ(reader.ChunkRemaining(), c.left);
        }
    }
}

TEST_F(LxoReaderTest, EdgeCases) {
    // These differ in the version number alone, so the envelope cases that use them show the
    // effect of that number on the layout.
    const std::string version1 = chunk("VRSN", u32(1) + u32(0) + s0(""));
    const std::string version2 = chunk("VRSN", u32(2) + u32(0) + s0(""));
    // Carries the type field, 9, between index and sub-chunks, so it can be parsed only after a
    // version 2 chunk.
    const std::string envelope = chunk("ENVL", vx(4) + u32(9) + sub("FLAG", u32(1)));
    struct Case {
        const char* what;
        std::string bytes;
        std::string stopAt;  // callback that answers 0x80000007
        LxResult result;
        std::vector<std::string> log;
    };
    // Where a length or count in the file is false, the expected log shows how far the reader
    // gets. In the case with a UIDX of 2 bytes, two more bytes follow inside the item chunk, so
    // the sub-chunk's own limit alone can raise the error. Items that fail or are cancelled have
    // no ItemEnd line. Cases of the form lxo("") + id(...) append raw bytes after the header,
    // which allows a chunk to claim more than the file contains.
    const std::vector<Case> cases = {
        {"empty file", "", "", kLxoOk, {}},
        {"header only", lxo(""), "", kLxoOk, {}},
        {"file ends inside a size field", lxo("") + "VRSN\0\0"s, "", kLxoReadError, {}},
        {"file ends inside an id", lxo("") + "VR", "", kLxoReadError, {}},
        // Without a version 2 the envelope has no type: the U4 is read as a sub-chunk header.
        {"envelope before any version", lxo(chunk("ENVL", vx(4) + sub("FLAG", u32(1)))), "", kLxoOk,
         {"Envelope 4 0", "EnvelopeFlag 1", "EnvelopeEnd"}},
        {"envelope after version 1", lxo(version1 + chunk("ENVL", vx(4) + sub("FLAG", u32(1)))), "", kLxoOk,
         {"Version 1 0 ''", "Envelope 4 0", "EnvelopeFlag 1", "EnvelopeEnd"}},
        {"envelope after version 2", lxo(version2 + envelope), "", kLxoOk,
         {"Version 2 0 ''", "Envelope 4 9", "EnvelopeFlag 1", "EnvelopeEnd"}},
        {"thumbnail and preview without bytes", lxo(chunk("THUM", u16(1) + u16(1) + u8(0) + u8(0)) +
                                                     chunk("PRVW", u16(1) + u16(1) + u32(0) + u32(0))),
         "", kLxoOk, {}},
        {"unknown chunks are stepped over", lxo(chunk("ABCD", "xyz") + chunk("ENCO", u32(3))), "", kLxoOk,
         {"Unknown ABCD", "Encoding 3"}},
        {"channel names cut by the file end", lxo("") + id("CHNM") + u32(100) + u32(3) + s0("one") + s0("two") + "thr",
         "", kLxoReadError, {"ChannelNames 3 one,two"}},
        {"channel count far past the data", lxo(chunk("CHNM", u32(0xFFFFFFFF) + s0("one"))), "", kLxoOk,
         {"ChannelNames 4294967295 one"}},
        {"a callback cancels", lxo(chunk("ENCO", u32(1)) + chunk("ENCO", u32(2))), "Encoding", kLxoCancelled,
         {"Encoding 1"}},
        {"a cancel inside an item", lxo(chunk("ITEM", s0("t") + s0("n") + u32(1) + sub("UIDX", u32(1)) + sub("UIDX", u32(2)))),
         "ItemIndex", kLxoCancelled, {"Item 't' 'n' 1", "ItemIndex 1"}},
        {"sub-chunk larger than its chunk", lxo(chunk("ITEM", s0("t") + s0("n") + u32(1) + id("UIDX") + u16(40) + u32(1))),
         "", kLxoReadError, {"Item 't' 'n' 1"}},
        {"sub-chunk field past its sub-chunk", lxo(chunk("ITEM", s0("t") + s0("n") + u32(1) + sub("UIDX", u16(1)) + u16(0))),
         "", kLxoReadError, {"Item 't' 'n' 1"}},
        {"bad value type in a channel", lxo(chunk("ITEM", s0("t") + s0("n") + u32(1) + sub("CHAN", vx(0) + u16(7) + u32(0)))),
         "", kLxoBadValueType, {"Item 't' 'n' 1"}},
        {"action value type 0", lxo(chunk("ACTN", s0("a") + s0("b") + u32(1) + sub("CHAN", vx(0) + u16(4) + u32(0)))),
         "", kLxoBadValueType, {"Action 'b' 'a' 1"}},
        {"points chunk far larger than the file", lxo("") + id("PNTS") + u32(0x7FFFFFF0) + f32(1) + f32(2) + f32(3),
         "", kLxoReadError, {}},
        {"polygon count past the chunk", lxo(chunk("POLS", id("FACE") + u16(0xFFFF) + vx(1))), "", kLxoReadError, {}},
        {"partial poly-tag entry ends the list", lxo(chunk("PTAG", id("PART") + vx(3) + u16(1) + vx(4))), "", kLxoOk,
         {"PolyTags PART 1 3:1"}},
        {"two-corner face", lxo(chunk("POLS", id("FACE") + u16(2) + vx(0) + vx(1))), "", kLxoOk,
         {"Polygon FACE 2 0,1 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Created before the reader, so that allocations made while opening the file fall under
        // the limit as well.
        AllocationWatch watch;
        RecordingReader reader(write(c.bytes).c_str());
        reader.stopAt = c.stopAt;
        EXPECT_EQ(reader.ReadFile(), c.result);
        EXPECT_EQ(reader.log, c.log);
        // A size or count taken from the file must not decide how much is allocated. The PNTS case
        // claims 0x7FFFFFF0 bytes but holds 12, and the CHNM case claims 4294967295 names but
        // holds one; reserving for either claim would go far beyond the limit. The floor of 4096
        // leaves room for ordinary buffers and strings when the file is tiny.
        EXPECT_LT(AllocationWatch::largest, std::max<uint64_t>(c.bytes.size(), 4096));
    }
}

TEST_F(LxoReaderTest, CurveCountWordsSplitByType) {
    // The same count word: flags and 5 vertices for a curve, 3077 vertices for a face.
    std::string indices;
    // All these values are below 0xFF00, so each index takes two bytes, and the first 10 bytes of
    // the string are the indices 0 to 4 needed for the curve.
    for (int i = 0; i < 3077; ++i)
        indices += vx(uint32_t(i));
    // 0x0C05 is 3 * 1024 + 5, which is 3077 as a plain number. The two files have different names
    // because the curve reader is still alive when the second one is written.
    RecordingReader curve(write(lxo(chunk("POLS", id("CURV") + u16(0x0C05) + indices.substr(0, 10))), "c.lxo").c_str());
    EXPECT_EQ(curve.ReadFile(), kLxoOk);
    ASSERT_EQ(curve.log.size(), 1u);
    EXPECT_EQ(curve.log[0], "Polygon CURV 5 0,1,2,3,4 3");
    RecordingReader face(write(lxo(chunk("POLS", id("FACE") + u16(0x0C05) + indices)), "f.lxo").c_str());
    EXPECT_EQ(face.ReadFile(), kLxoOk);
    ASSERT_EQ(face.log.size(), 1u);
    // Only the first 18 characters, type and count, are compared; the 3077 indices that follow in
    // the line are left out.
    EXPECT_EQ(face.log[0].compare(0, 18, "Polygon FACE 3077 "), 0);
}

TEST_F(LxoReaderTest, MissingFileAndOutOfRangeChannel) {
    // Capture has to begin before the constructor runs, because the message is printed there and
    // not by ReadFile. GetCapturedStdout also ends the capture, so later output goes to the
    // console again.
    testing::internal::CaptureStdout();
    RecordingReader reader((folder / "absent.lxo").c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error reading LXO file <" + (folder / "absent.lxo") + ">\n");
    EXPECT_FALSE(reader.IsLxoValid());
    EXPECT_EQ(reader.ReadFile(), kLxoNoFile);
    // With no names loaded even index 0 is out of range, and the answer is an empty string and not
    // null.
    EXPECT_STREQ(reader.GetChannelName(0), "");
}

TEST_F(LxoReaderTest, CancelledThreadStopsBeforeTheChunk) {
    RecordingReader reader(write(lxo(chunk("ENCO", u32(1)))).c_str());
    ::SetCancelThread(true, 0);
    // Runs while the cancel flag is set. The flag is cleared right after the call and before the
    // checks, so that it cannot cancel the reads of later tests. The empty log shows that the flag
    // is consulted before the first chunk reaches its callback.
    const LxResult result = reader.ReadFile();
    ::SetCancelThread(false, 0);
    EXPECT_EQ(result, kLxoCancelled);
    EXPECT_TRUE(reader.log.empty());
}

// A usage of 0 marks the chunks these readers take in, and 1 is expected for the others sampled
// here, including the outer FORM id.
TEST_F(LxoReaderTest, PresetReadersReadOnlyEnvelopesItemsAndVersions) {
    struct Row {
        LXtID4 id;
        uint32_t usage;
    } const rows[] = {{xFourCC("ENVL"), 0}, {xFourCC("ITEM"), 0}, {xFourCC("VRSN"), 0},
                      {xFourCC("LAYR"), 1}, {xFourCC("ACTN"), 1}, {xFourCC("FORM"), 1}};
    for (const Row& row : rows) {
        EXPECT_EQ(LxpReaderChunkUsage(row.id), row.usage) << code(row.id);
    }
}

// Every cut of a file ends with 0 exactly at a chunk boundary and with a read
// error inside a chunk, and never allocates past what the file holds.
void CheckEveryCut(const std::string& full, const std::string& path) {
    // Besides the chunk ends, two lengths count as complete: an empty file and one with just the
    // 12-byte header.
    std::vector<size_t> boundaries = {0, 12};
    // Finds the chunk ends independently of the reader. In the hand-built file the VRSN payload
    // has 4 + 4 + 4 = 12 bytes, so the boundaries start 0, 12, 32. The step is 8 + size without
    // rounding, so an odd chunk, such as the 7-byte THUM, must be followed directly by the next
    // one.
    for (size_t at = 12; at + 8 <= full.size();) {
        // Assembles the big-endian size. Each byte passes through uint8_t first, because a plain
        // char may be signed and a value of 0x80 or more would then spread ones into the higher
        // bits.
        const uint32_t size = (uint32_t(uint8_t(full[at + 4])) << 24) | (uint32_t(uint8_t(full[at + 5])) << 16) |
                              (uint32_t(uint8_t(full[at + 6])) << 8) | uint8_t(full[at + 7]);
        at += 8 + size;
        boundaries.push_back(at);
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << full;
    // Runs from full.size() - 1 down to 0, since the condition tests the old value and then lowers
    // it. Going downwards, the file is written once and each step just shortens it.
    for (size_t length = full.size(); length-- > 0;) {
        std::filesystem::resize_file(path, length);
        AllocationWatch watch;
        // Uses the plain reader, so no log lines add to the allocations being measured. It is
        // local to the loop body and is destroyed before the next resize.
        LxoReader reader(path.c_str());
        const LxResult result = reader.ReadFile();
        const bool boundary = std::find(boundaries.begin(), boundaries.end(), length) != boundaries.end();
        // Prints the length on failure, which identifies the cut directly. Lengths 1 to 11 fall
        // inside the file header and must also give a read error.
        EXPECT_EQ(result, boundary ? kLxoOk : kLxoReadError) << length;
        EXPECT_LE(AllocationWatch::largest, std::max<uint64_t>(length, 4096)) << length;
    }
}

TEST_F(LxoReaderTest, EveryCutOfTheHandBuiltFile) { CheckEveryCut(everyRecord(), folder / "cut.lxo"); }

// ---- the corpus file ----------------------------------------------------------------------

class CorpusReader : public RecordingReader {
public:
    using RecordingReader::RecordingReader;
    uint32_t points = 0, polygonsChunks = 0, polygons = 0, triangles = 0, quads = 0, vmapEntries = 0,
             vmadEntries = 0, faces = 0;
    LxResult ProcessPoints(uint32_t n, const float (*)[3]) override {
        points += n;
        return Note("Points");
    }
    // Counts POLS chunks by their header, independently of how many polygons are then delivered.
    // It must return kLxoOk for the reader to go on into the chunk.
    LxResult ProcessHeader() override {
        polygonsChunks += m_chunkId == xFourCC("POLS");
        return kLxoOk;
    }
    // Adds comparison results, which convert to 0 or 1. A polygon with another corner count still
    // raises polygons but neither triangles nor quads, so the sums reveal it.
    LxResult ProcessPolygon(LXtID4 type, uint16_t n, const uint32_t*, uint32_t) override {
        faces += type == xFourCC("FACE");
        ++polygons;
        triangles += n == 3;
        quads += n == 4;
        return kLxoOk;
    }
    LxResult ProcessVertexMapEntry(uint32_t, uint32_t, const float*) override { return ++vmapEntries, kLxoOk; }
    LxResult ProcessVertexDMapEntry(uint32_t, uint32_t, uint32_t, const float*) override { return ++vmadEntries, kLxoOk; }
    LxResult ProcessItemChannelGeneral(uint32_t, uint16_t, uint32_t, int32_t, float, const char*) override {
        return kLxoOk;
    }
    LxResult ProcessItemChannelString(const char*, const char*) override { return kLxoOk; }
    LxResult ProcessActionChannelGeneral(uint32_t, uint16_t, uint32_t, int32_t, float, const char*) override {
        return kLxoOk;
    }
};

class LxoCorpusTest : public LxoReaderTest {
protected:
    // GTEST_SKIP returns from SetUp and GoogleTest then leaves out the test body, so a machine
    // without the corpus reports a skip and not a failure. TRELMOR_CORPUS_DIR has to be defined by
    // the build as a string literal.
    void SetUp() override {
        path = std::string(TRELMOR_CORPUS_DIR) + "/lxo/sphereWithVertMap.lxo";
        if (!std::filesystem::exists(path))
            GTEST_SKIP() << "no corpus";
    }
    std::string path;
};

// The counts also check one another: 48 triangles and 240 quads make up all 288 polygons, and
// faces equals polygons, so each one has the type FACE.
TEST_F(LxoCorpusTest, SphereWithVertexMapReadsWhole) {
    CorpusReader reader(path.c_str());
    ASSERT_EQ(reader.ReadFile(), kLxoOk);
    EXPECT_EQ(reader.Count("Version 2 "), 1);
    EXPECT_EQ(reader.Count("Layer "), 1);
    EXPECT_EQ(reader.points, 266u);
    EXPECT_EQ(reader.polygonsChunks, 1u);
    EXPECT_EQ(reader.polygons, 288u);
    EXPECT_EQ(reader.faces, 288u);
    EXPECT_EQ(reader.triangles, 48u);
    EXPECT_EQ(reader.quads, 240u);
    // VertexMap lines come from both plain and discontinuous maps, so the two matches may be of
    // either kind; the entry counters below show that both kinds delivered data.
    EXPECT_EQ(reader.Count("VertexMap NORM 'vert_normals'"), 2);
    EXPECT_GT(reader.vmapEntries, 0u);
    EXPECT_GT(reader.vmadEntries, 0u);
    EXPECT_EQ(reader.Count("Item "), 21);
    // Equal to the number of items opened, so each item that was started was also closed.
    EXPECT_EQ(reader.Count("ItemEnd"), 21);
    EXPECT_EQ(reader.Count("Action "), 2);
}

TEST_F(LxoCorpusTest, EveryCutOfTheCorpusFile) {
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep the line from being parsed as a
    // function declaration. The cuts are made on a copy in the scratch folder, so the corpus file
    // itself is never changed.
    const std::string full((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    CheckEveryCut(full, folder / "cut.lxo");
}

}  // namespace
