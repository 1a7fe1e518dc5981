/*
 * Checks how Lightwave envelopes are read from bytes and how they are evaluated at a time. The
 * reading tests build chunks with small helpers, run lwGetEnvelope2 or lwGetEnvelope3 under a load
 * guard and inspect the key list. The evaluation tests touch no stream and need no guard:
 * makeEnvelope builds the keys directly, and lwEvalEnvelope is compared with values worked out by
 * hand. One test also copies the list into an array and demands the same bits from
 * lwEvalEnvelopeKeys.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "3DModule/IO/Lightwave/envelope.h"
#include "3DModule/IO/Lightwave/list.h"
#include "3DModule/IO/Lightwave/lwio.h"
#include "LightwaveBytes.h"
#include "ToolsModule/FourCC.h"
#include "ToolsModule/XMemoryMacros.h"

namespace {

using namespace lwtest;
using kelvane::xFourCC;

class LightwaveEnvelope : public ::testing::Test {
protected:
    CLWClean m_guard;
};

// Frees the envelope at the end of the scope. The pointer is null after a failed read, so tests
// check it before using the arrow.
struct EnvelopeRead {
    st_lwEnvelope* envelope = nullptr;
    explicit EnvelopeRead(std::string const& data) {
        Stream fp(data);
        envelope = lwGetEnvelope2(fp, int(data.size()));
    }
    ~EnvelopeRead() { lwFreeEnvelope(envelope); }
    st_lwEnvelope* operator->() const { return envelope; }
};

std::string key(float time, float value) { return sub("KEY ", f4(time) + f4(value)); }
// The array reference admits only literals of four letters plus the terminator, so a tag of the
// wrong length does not compile.
std::string span(char const (&shape)[5], std::vector<float> const& values) {
    std::string body = id(shape);
    for (float v : values)
        body += f4(v);
    return sub("SPAN", body);
}

std::vector<float> times(st_lwEnvelope const* envelope) {
    std::vector<float> out;
    for (st_lwKey* k = envelope->keys; k; k = k->next)
        out.push_back(k->time);
    return out;
}

TEST_F(LightwaveEnvelope, KeysAreKeptInTimeOrder) {
    // The index 0x10000 does not fit in two bytes and so needs the long form. Keys arrive at times
    // 2, 0, 1, and the SPAN follows the key at time 0, which by then is the head of the list: the
    // reader must remember the last key read, not take the last one in the list.
    EnvelopeRead read(vx(0x10000) + sub("TYPE", u2(0x0400)) + sub("PRE ", u2(2)) + sub("POST", u2(3)) +
                      sub("NAME", s0("Alpha")) + key(2, 20) + key(0, 0) + span("LINE", {}) + key(1, 10) +
                      sub("CHAN", s0("Noise") + u2(1) + u4(5)));
    ASSERT_NE(read.envelope, nullptr);
    EXPECT_EQ(read->index, 0x10000);
    EXPECT_EQ(read->type, 0x0400);
    EXPECT_EQ(read->preBehavior, 2);
    EXPECT_EQ(read->postBehavior, 3);
    EXPECT_STREQ(read->name, "Alpha");
    EXPECT_EQ(times(read.envelope), (std::vector<float>{0, 1, 2}));
    EXPECT_EQ(read->keyCount, 3);
    // The SPAN applied to the key read just before it.
    EXPECT_EQ(read->keys->shape, xFourCC("LINE"));
    ASSERT_EQ(read->channelFilterCount, 1);
    EXPECT_STREQ(read->channelFilters->name, "Noise");
}

// Each key read goes before the first key of a later time, else at the end;
// the order the list gets from keys in any order, NaN times among them (which
// are never later than another), pinned for the reader's shortcut to the end.
TEST_F(LightwaveEnvelope, KeysGoBeforeTheFirstLaterKey) {
    float const nan = NAN;
    // For {1, 1, 0, 1, 2, 2} the file places come out as 2, 0, 1, 3, 4, 5: the key at time 0 moves
    // to the front and equal times keep their file order. For {nan, 0, nan, 1, 0.5, nan} they are
    // 0, 1, 2, 4, 3, 5: only 0.5 finds a later key, the one at time 1.
    std::vector<std::vector<float>> const orders = {
        {0, 1, 2, 3},          {3, 2, 1, 0},         {1, 1, 0, 1, 2, 2},    {nan, 0, nan, 1, 0.5f, nan},
        {0, 2, 1, 3, 2, 0.5f}, {2, nan, 1, 3, -1, 3}, {-0.0f, 0.0f, -1, 0}, {5, nan, nan, 4, 6},
    };
    for (std::vector<float> const& order : orders) {
        std::string data = vx(1);
        // The value of each key is its place in the file.
        std::vector<float> expected;
        std::vector<float> expectedTimes;
        for (size_t i = 0; i < order.size(); ++i) {
            data += key(order[i], float(i));
            size_t at = 0;
            // Written as "not later" instead of "earlier or equal", because every comparison with
            // NaN is false: a NaN time must be walked past, while the other form would stop at it.
            while (at < expected.size() && !(expectedTimes[at] > order[i]))
                ++at;
            expected.insert(expected.begin() + long(at), float(i));
            expectedTimes.insert(expectedTimes.begin() + long(at), order[i]);
        }
        EnvelopeRead read(data);
        ASSERT_NE(read.envelope, nullptr);
        std::vector<float> values;
        st_lwKey* previous = nullptr;
        for (st_lwKey* k = read->keys; k; previous = k, k = k->next) {
            // Insertion in the middle has to mend both directions, so the back links are checked
            // along with the order.
            EXPECT_EQ(k->prev, previous);
            values.push_back(k->value);
        }
        EXPECT_EQ(values, expected) << ::testing::PrintToString(order);
    }
}

TEST_F(LightwaveEnvelope, SpanParametersByShape) {
    // TCB values go to tension, continuity and bias, and the ones left out stay 0. HERM and BEZ2
    // fill params from the front, and STEP ignores its values.
    struct Case {
        std::string spanChunk;
        float tension, continuity, bias;
        std::vector<float> params;
    } const cases[] = {
        {span("TCB ", {0.5f}), 0.5f, 0, 0, {0, 0, 0, 0}},
        {span("TCB ", {0.5f, -0.5f, 0.25f}), 0.5f, -0.5f, 0.25f, {0, 0, 0, 0}},
        {span("HERM", {1, 2}), 0, 0, 0, {1, 2, 0, 0}},
        {span("BEZ2", {1, 2, 3, 4, 5}), 0, 0, 0, {1, 2, 3, 4}},  // at most four values
        {span("STEP", {1, 2}), 0, 0, 0, {0, 0, 0, 0}},
    };
    for (Case const& c : cases) {
        EnvelopeRead read(vx(1) + key(0, 1) + c.spanChunk);
        ASSERT_NE(read.envelope, nullptr);
        st_lwKey* k = read->keys;
        EXPECT_EQ(k->tension, c.tension);
        EXPECT_EQ(k->continuity, c.continuity);
        EXPECT_EQ(k->bias, c.bias);
        EXPECT_EQ(std::vector<float>(k->params, k->params + 4), c.params);
    }
}

TEST_F(LightwaveEnvelope, BrokenChunksFail) {
    // A complete KEY sub-chunk takes 14 bytes: 4 of id, 2 of size and 8 of data. The last case
    // keeps 10 of them, so the size field promises 8 bytes where the chunk has 4 left.
    std::string const cases[] = {
        vx(1) + span("LINE", {}) + key(0, 1),    // SPAN before any KEY
        vx(1) + sub("KEY ", f4(1)),              // KEY reads past its sub-chunk
        vx(1) + key(0, 1).substr(0, 10),         // sub-chunk cut by the chunk's end
    };
    for (std::string const& data : cases) {
        EnvelopeRead read(data);
        EXPECT_EQ(read.envelope, nullptr);
    }
}

// An envelope made by code: keys (time, value, shape) and behaviours.
struct Keys {
    float time, value;
    char const* shape;
    std::vector<float> params;
    float tension = 0;
};

// The caller owns the result and frees it with lwFreeEnvelope, which takes the keys with it.
st_lwEnvelope* makeEnvelope(std::vector<Keys> const& keys, int pre, int post) {
    st_lwEnvelope* envelope = lwAllocEnvelope();
    envelope->preBehavior = pre;
    envelope->postBehavior = post;
    for (Keys const& k : keys) {
        // Zeroed memory gives continuity, bias, unused params and both links their starting value
        // of 0.
        st_lwKey* record = static_cast<st_lwKey*>(kelvane::xcalloc(1, sizeof(st_lwKey)));
        record->time = k.time;
        record->value = k.value;
        // The first letter goes to the high byte, so "LINE" becomes 0x4C494E45. The cast to
        // uint8_t keeps a negative char from spreading its sign into the higher bytes.
        record->shape = (uint32_t(uint8_t(k.shape[0])) << 24) | (uint32_t(uint8_t(k.shape[1])) << 16) |
                        (uint32_t(uint8_t(k.shape[2])) << 8) | uint32_t(uint8_t(k.shape[3]));
        record->tension = k.tension;
        for (size_t i = 0; i < k.params.size(); ++i)
            record->params[i] = k.params[i];
        // Sorts by time, so the keys may be given in any order; equal times stay in the order
        // given.
        lwListInsert(reinterpret_cast<void**>(&envelope->keys), record, compare_keys);
        ++envelope->keyCount;
    }
    return envelope;
}

TEST(LightwaveEnvelopeEval, MatchesHandComputedValues) {
    std::vector<Keys> const line = {{0, 0, "LINE", {}}, {2, 2, "LINE", {}}};
    std::vector<Keys> const step = {{0, 0, "STEP", {}}, {2, 2, "STEP", {}}};
    // Keys from time 1 to 3: cycles are counted from the first key, so the
    // value goes on from the keys' own ends.
    std::vector<Keys> const later = {{1, 1, "LINE", {}}, {3, 3, "LINE", {}}};
    // TCB: out of key 0 is 2; in of key 1 is 1/3 (0.5 * 2 + 0.5 * 3) = 5/6;
    // at u 0.5: 0.5 * 2 + 0.125 * 2 - 0.125 * 5/6.
    std::vector<Keys> const tcb = {{0, 0, "TCB ", {}}, {1, 2, "TCB ", {}, 0.5f}, {3, 5, "TCB ", {}}};
    // Hermite: out = key 0's params[1] = 2, in = key 1's params[0] = 1;
    // at u 0.5: 0.5 * 4 + 0.125 * 2 - 0.125 * 1.
    std::vector<Keys> const hermite = {{0, 0, "HERM", {0, 2}}, {2, 4, "HERM", {1, 0}}};
    // 2D Bezier: time handles give x(p) = 3p; value handles give
    // y(p) = -3p^2 + 6p, so y is 2.25 at time 1.5 and 5/3 at time 1.
    std::vector<Keys> const bezier = {{0, 0, "BEZ2", {0, 0, 1, 2}}, {3, 3, "BEZ2", {-1, 0}}};
    // The line keys span 2 units of time and of value. Repeat before: time -1 wraps to 1, value 1.
    // Offset repeat: time 3 wraps to 1, and one cycle adds 2, giving 3. Oscillate: 2.5 is 0.5 into
    // the backward pass, so 2 - 0.5 = 1.5. For the later keys, repeat takes 3.5 to 1.5 and 0.5 to
    // 2.5; counting cycles from time 0 instead of the first key would give other values.
    struct Case {
        char const* what;
        std::vector<Keys> keys;
        int pre, post;
        float time, expected;
    } const cases[] = {
        {"line", line, 0, 0, 1, 1},
        {"line at a key", line, 0, 0, 2, 2},
        {"repeat before", line, 2, 0, -1, 1},
        {"offset repeat after", line, 0, 4, 3, 3},
        {"oscillate after", line, 0, 3, 2.5f, 1.5f},
        {"reset outside", line, 0, 0, 5, 0},
        {"constant before", line, 1, 1, -3, 0},
        {"constant after", line, 1, 1, 9, 2},
        {"linear before", line, 5, 5, -1, -1},
        {"linear after", line, 5, 5, 3, 3},
        {"unknown after: last value", line, 9, 9, 4, 2},
        {"unknown before: first span extended", line, 9, 9, -1, -1},
        {"later keys: repeat after", later, 0, 2, 3.5f, 1.5f},
        {"later keys: repeat before", later, 2, 0, 0.5f, 2.5f},
        {"later keys: oscillate after, backwards", later, 0, 3, 3.5f, 2.5f},
        {"later keys: oscillate after, at the turn", later, 0, 3, 5, 1},
        {"later keys: oscillate before", later, 3, 0, 0, 2},
        {"later keys: offset repeat after", later, 0, 4, 4, 4},
        {"step", step, 0, 0, 1, 0},
        {"tcb", tcb, 0, 0, 0.5f, 1.0f + 0.25f - 0.125f * 5.0f / 6.0f},
        {"hermite", hermite, 0, 0, 1, 2.125f},
        {"bezier 2d", bezier, 0, 0, 1.5f, 2.25f},
        {"bezier 2d searched", bezier, 0, 0, 1, 5.0f / 3.0f},
    };
    for (auto const& c : cases) {
        st_lwEnvelope* envelope = makeEnvelope(c.keys, c.pre, c.post);
        // The tolerance leaves room for rounding and for the approximate Bezier search.
        EXPECT_NEAR(lwEvalEnvelope(envelope, c.time), c.expected, 1e-3) << c.what;
        lwFreeEnvelope(envelope);
    }
}

TEST(LightwaveEnvelopeEval, FewKeysAndUnreachableTolerance) {
    st_lwEnvelope* empty = makeEnvelope({}, 0, 0);
    EXPECT_EQ(lwEvalEnvelope(empty, 1), 0.0f);
    lwFreeEnvelope(empty);
    // A single key gives its value at any time, even under behaviour 0, which yields 0 outside the
    // keys when there are several.
    st_lwEnvelope* one = makeEnvelope({{4, 7, "LINE", {}}}, 0, 0);
    EXPECT_EQ(lwEvalEnvelope(one, -100), 7.0f);
    lwFreeEnvelope(one);
    // At large times single precision cannot reach the search tolerance.
    st_lwEnvelope* far = makeEnvelope({{1e8f, 0, "BEZ2", {0, 0, 1, 1}}, {1e8f + 64, 1, "BEZ2", {-1, 0}}}, 0, 0);
    EXPECT_TRUE(std::isfinite(lwEvalEnvelope(far, 1e8f + 33)));
    lwFreeEnvelope(far);
}

// The keys copied into one array give the list's value bit for bit, for
// every behaviour, inside and past the keys, with keys at equal times and at
// the times that end the walk early (NaN).
TEST(LightwaveEnvelopeEval, KeyArrayGivesTheListsValues) {
    // Covers each shape used in these tests, and the two keys at 0.5 make a span of length zero,
    // where a division by the span's length would go wrong.
    std::vector<Keys> const mixed = {{-1, 2, "TCB ", {}, 0.3f}, {0, 0, "LINE", {}},       {0.5f, 4, "HERM", {1, -2}},
                                     {0.5f, 1, "BEZI", {2, 1}},  {2, -3, "BEZ2", {-0.5f, 1, 0.4f, -1}},
                                     {3, 3, "STEP", {}},         {4.5f, 1, "TCB ", {}, -0.5f}};
    float const times[] = {-40, -2.5f, -1, -0.25f, 0, 0.5f, 0.75f, 2, 2.9f, 3, 4, 4.5f, 5, 11.25f, 1e9f, NAN};
    // The short counts reach the special cases for no key and one key. Behaviours run to 6, one
    // past those in the hand-computed table, so the fallback is compared too.
    for (size_t count : {size_t(0), size_t(1), size_t(2), size_t(3), mixed.size()}) {
        for (int pre = 0; pre <= 6; ++pre) {
            for (int post = 0; post <= 6; ++post) {
                st_lwEnvelope* envelope =
                    makeEnvelope(std::vector<Keys>(mixed.begin(), mixed.begin() + long(count)), pre, post);
                std::vector<st_lwKey> keys;
                for (st_lwKey* k = envelope->keys; k; k = k->next)
                    keys.push_back(*k);
                // The copies still point at the list's own keys, so the links are redirected into
                // the array. This waits until the vector is full, because growing it would move
                // the elements and leave the pointers dangling.
                for (size_t i = 0; i < keys.size(); ++i) {
                    keys[i].prev = i > 0 ? &keys[i - 1] : nullptr;
                    keys[i].next = i + 1 < keys.size() ? &keys[i + 1] : nullptr;
                }
                for (float time : times) {
                    float const list = lwEvalEnvelope(envelope, time);
                    float const array = lwEvalEnvelopeKeys(envelope, keys.data(), keys.size(), time);
                    // Compares bytes because == would reject two equal NaN results and accept 0
                    // against -0.
                    EXPECT_TRUE(std::memcmp(&list, &array, sizeof list) == 0)
                        << count << " keys, behaviours " << pre << "/" << post << ", time " << time << ": " << list
                        << " and " << array;
                }
                lwFreeEnvelope(envelope);
            }
        }
    }
}

TEST_F(LightwaveEnvelope, Lwo3FormsKeepTheirOwnCurrentKey) {
    // The key at time 1 is read in the outer form, the one at time 0 inside KEYS. The SPAN must
    // shape the inner key, which also sorts to the front.
    std::string const good = form("ENVL", chunk("INDX", vx(4)) + chunk("PRE ", u2(1)) + chunk("KEY ", f4(1) + f4(5)) +
                                              form("KEYS", chunk("KEY ", f4(0) + f4(3)) +
                                                               chunk("SPAN", id("STEP"))));
    // The outer form has a key, but the KEYS form starts without one, so its SPAN has nothing to
    // apply to and the read fails.
    std::string const spanWithoutKey =
        form("ENVL", chunk("INDX", vx(4)) + chunk("KEY ", f4(1) + f4(5)) + form("KEYS", chunk("SPAN", id("STEP"))));
    // Reads the first length bytes of the form.
    auto read = [](std::string const& data, size_t length = std::string::npos) {
        Stream fp(data.substr(0, length));
        std::fseek(fp, 12, SEEK_SET);
        st_lwEnvelope* envelope = lwAllocEnvelope();
        // The size comes from the whole form even when the stream holds less, so a cut shows up as
        // an early end of the stream.
        if (!lwGetEnvelope3(envelope, fp, xFourCC("ENVL"), int(data.size() - 8), 0)) {
            lwFreeEnvelope(envelope);
            return static_cast<st_lwEnvelope*>(nullptr);
        }
        return envelope;
    };
    st_lwEnvelope* envelope = read(good);
    ASSERT_NE(envelope, nullptr);
    EXPECT_EQ(envelope->index, 4);
    EXPECT_EQ(envelope->preBehavior, 1);
    EXPECT_EQ(times(envelope), (std::vector<float>{0, 1}));
    EXPECT_EQ(envelope->keys->shape, xFourCC("STEP"));
    lwFreeEnvelope(envelope);
    EXPECT_EQ(read(spanWithoutKey), nullptr);
    for (size_t length = 12; length < good.size(); ++length)
        EXPECT_EQ(read(good, length), nullptr) << length;
}

TEST_F(LightwaveEnvelope, EveryCutFails) {
    std::string const data = vx(1) + sub("NAME", s0("Position.X")) + key(0, 1) + span("TCB ", {0, 0, 0}) + key(1, 2) +
                             sub("CHAN", s0("Filter") + u2(0) + u4(1)) + sub("POST", u2(1));
    {
        // Proves that the uncut data reads, so the failures below come from the cut alone.
        EnvelopeRead whole(data);
        ASSERT_NE(whole.envelope, nullptr);
    }
    for (size_t length = 0; length < data.size(); ++length) {
        Stream fp(data.substr(0, length));
        st_lwEnvelope* envelope = lwGetEnvelope2(fp, int(data.size()));
        EXPECT_EQ(envelope, nullptr) << length;
        lwFreeEnvelope(envelope);
    }
}

}  // namespace
