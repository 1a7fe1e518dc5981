// LightWave envelopes: reading (layout in envelope.h) and evaluation. The
// evaluation is in 32-bit floats apart from the quotient passed to floor, so
// that values match what the files' authors saw.
#include "3DModule/IO/Lightwave/envelope.h"

#include <algorithm>
#include <cmath>

#include "3DModule/IO/Lightwave/list.h"
#include "3DModule/IO/Lightwave/lwio.h"
#include "ToolsModule/FourCC.h"
#include "ToolsModule/XMemoryMacros.h"

using kelvane::xfree;
using kelvane::xFourCC;

namespace {

constexpr unsigned int kShapeTcb = xFourCC("TCB ");
constexpr unsigned int kShapeHermite = xFourCC("HERM");
constexpr unsigned int kShapeBezier = xFourCC("BEZI");
constexpr unsigned int kShapeBezier2 = xFourCC("BEZ2");
constexpr unsigned int kShapeLinear = xFourCC("LINE");
constexpr unsigned int kShapeStep = xFourCC("STEP");

// Halvings of the 2D Bezier search; single precision cannot always reach
// its tolerance at large times.
constexpr int kMaxBezierHalvings = 64;

void freeKeyVoid(void* key) { xfree(key); }

// Puts the key where lwListInsert with compare_keys does: before the first
// key of a later time, else at the end. Keys come in time order as a rule,
// and then no key is later: the key goes after the end kept from the last
// insert instead of after a walk over all the keys.
void insertKey(st_lwEnvelope* envelope, st_lwKey* key) {
    bool const empty = envelope->keys == nullptr;
    if (envelope->readTail && !(envelope->readLatest > key->time)) {
        key->prev = envelope->readTail;
        envelope->readTail->next = key;
    } else {
        lwListInsert(reinterpret_cast<void**>(&envelope->keys), key, compare_keys);
        if (empty)
            envelope->readLatest = -HUGE_VALF;
        else if (!envelope->readTail)
            return;
    }
    if (!key->next)
        envelope->readTail = key;
    if (key->time > envelope->readLatest)
        envelope->readLatest = key->time;
}

// The fields of one envelope sub-chunk or chunk; current is the key a SPAN
// applies to. False when a SPAN has no key or a record cannot be made.
bool readEnvelopeField(FILE* fp, st_lwEnvelope* envelope, unsigned int id, int size, st_lwKey*& current) {
    switch (id) {
        case xFourCC("TYPE"): envelope->type = getU2(fp); break;
        case xFourCC("PRE "): envelope->preBehavior = getU2(fp); break;
        case xFourCC("POST"): envelope->postBehavior = getU2(fp); break;
        case xFourCC("NAME"): lwReplace(envelope->name, getS0(fp)); break;
        case xFourCC("KEY "): {
            st_lwKey* const key = static_cast<st_lwKey*>(lwcalloc(1, sizeof(st_lwKey)));
            if (!key)
                return false;
            key->time = getF4(fp);
            key->value = getF4(fp);
            insertKey(envelope, key);
            ++envelope->keyCount;
            current = key;
            break;
        }
        case xFourCC("SPAN"): {
            if (!current)
                return false;
            current->shape = getU4(fp);
            int const count = size < 4 ? 0 : std::min((size - 4) / 4, 4);
            float values[4] = {};
            for (int i = 0; i < count; ++i)
                values[i] = getF4(fp);
            if (current->shape == kShapeTcb) {
                current->tension = values[0];
                current->continuity = values[1];
                current->bias = values[2];
            } else if (current->shape == kShapeHermite || current->shape == kShapeBezier ||
                       current->shape == kShapeBezier2) {
                for (int i = 0; i < count; ++i)
                    current->params[i] = values[i];
            }
            break;
        }
        case xFourCC("CHAN"): {
            st_lwPlugin* const filter = lwGetFilterPlugin(fp, size);
            if (!filter)
                return false;
            lwListAdd(reinterpret_cast<void**>(&envelope->channelFilters), filter);
            ++envelope->channelFilterCount;
            break;
        }
        default: break;
    }
    return true;
}

// Cubic a t^3 + b t^2 + c t + d.
float cubic(float a, float b, float c, float d, float t) { return ((a * t + b) * t + c) * t + d; }

// The 2D Bezier span from key to next at time.
float bezier2(st_lwKey* key, st_lwKey* next, float time) {
    bool const own = key->shape == kShapeBezier2;
    float const x0 = key->time;
    float const x1 = key->time + (own ? key->params[2] : (next->time - key->time) / 3.0f);
    float const x2 = next->time + next->params[0];
    float const x3 = next->time;
    float const y0 = key->value;
    float const y1 = key->value + (own ? key->params[3] : key->params[1] / 3.0f);
    float const y2 = next->value + next->params[1];
    float const y3 = next->value;
    float const cx = 3.0f * (x1 - x0), bx = 3.0f * (x2 - x1) - cx, ax = x3 - x0 - cx - bx;
    float const cy = 3.0f * (y1 - y0), by = 3.0f * (y2 - y1) - cy, ay = y3 - y0 - cy - by;
    float lower = 0.0f, upper = 1.0f, p = 0.5f;
    for (int i = 0; i < kMaxBezierHalvings; ++i) {
        float const x = cubic(ax, bx, cx, x0, p);
        if (std::fabs(time - x) <= 1e-4f)
            break;
        if (x > time)
            upper = p;
        else
            lower = p;
        p = 0.5f * (lower + upper);
    }
    return cubic(ay, by, cy, y0, p);
}

// Cycle number used by oscillate and offset repeat.
int cycleOf(float shifted, float time, float range) {
    float const cycles = (shifted - time) / range;
    float const rounded = shifted > time ? cycles + 0.5f : cycles - 0.5f;
    // Times and ranges come from files: keep the conversion defined.
    if (!(std::fabs(rounded) < 1e9f))
        return 0;
    return int(rounded);
}

// Time moved into [start, start + range) by whole ranges, counted from the
// first key so that the wrap falls at the keys' own ends.
float repeatTime(float start, float time, float range) {
    float const since = time - start;
    return start + since - range * float(std::floor(double(since) / double(range)));
}

}  // namespace

st_lwEnvelope* lwAllocEnvelope() { return static_cast<st_lwEnvelope*>(lwcalloc(1, sizeof(st_lwEnvelope))); }

void lwFreeEnvelope(st_lwEnvelope* envelope) {
    if (!envelope)
        return;
    xfree(envelope->name);
    lwListFree(envelope->keys, freeKeyVoid);
    lwFreePluginList(envelope->channelFilters);
    xfree(envelope);
}

st_lwEnvelope* lwGetEnvelope2(FILE* fp, int size) {
    st_lwEnvelope* const envelope = lwAllocEnvelope();
    if (!envelope)
        return nullptr;
    int64_t const start = ftello(fp);
    set_flen(0);
    envelope->index = getVX(fp);
    st_lwKey* current = nullptr;
    bool const ok = start >= 0 && get_flen() >= 0 && get_flen() <= size &&
                    lwReadSubChunks(fp, start + size, [&](unsigned int id, int subSize) {
                        return int(readEnvelopeField(fp, envelope, id, subSize, current));
                    });
    if (!ok) {
        lwFreeEnvelope(envelope);
        return nullptr;
    }
    return envelope;
}

st_lwEnvelope* lwGetEnvelope3(st_lwEnvelope* envelope, FILE* fp, unsigned int formType, int formSize, int depth) {
    int64_t const formStart = int64_t(ftello(fp)) - 4;
    if (!envelope || formStart < 0 || formSize < 4)
        return nullptr;
    // Each form has its own current key: a SPAN needs a KEY earlier in it.
    st_lwKey* current = nullptr;
    int const ok = lwReadFormChunks(fp, formStart + formSize, [&](unsigned int id, int size, bool first) {
        if (first && formType == xFourCC("ENVL")) {
            envelope->index = getVX(fp);
            return int(get_flen() >= 0 && get_flen() <= size);
        }
        if (id == xFourCC("FORM")) {
            if (depth >= kLwMaxFormDepth)
                return 1;
            unsigned int const nestedType = getU4(fp);
            if (get_flen() != 4)
                return 0;
            return int(lwGetEnvelope3(envelope, fp, nestedType, size, depth + 1) != nullptr);
        }
        if (!readEnvelopeField(fp, envelope, id, size, current))
            return 0;
        return int(get_flen() >= 0 && get_flen() <= size);
    });
    return ok ? envelope : nullptr;
}

st_lwEnvelope* lwFindEnvelope(st_lwEnvelope* list, int index) {
    for (st_lwEnvelope* envelope = list; envelope; envelope = envelope->next)
        if (envelope->index == index)
            return envelope;
    return nullptr;
}

int compare_keys(void* a, void* b) {
    float const ta = static_cast<st_lwKey*>(a)->time;
    float const tb = static_cast<st_lwKey*>(b)->time;
    return ta > tb ? 1 : ta < tb ? -1 : 0;
}

float outgoing(st_lwKey* key, st_lwKey* next) {
    st_lwKey* const prev = key->prev;
    switch (key->shape) {
        case kShapeTcb: {
            float const t = key->tension, c = key->continuity, b = key->bias;
            float const d = (1.0f - t) * (1.0f - c) * (1.0f - b) * (next->value - key->value);
            if (!prev)
                return d;
            return (next->time - key->time) / (next->time - prev->time) *
                   (d + (1.0f - t) * (1.0f + c) * (1.0f + b) * (key->value - prev->value));
        }
        case kShapeHermite:
        case kShapeBezier:
            if (!prev)
                return key->params[1];
            return key->params[1] * (next->time - key->time) / (next->time - prev->time);
        case kShapeLinear:
            if (!prev)
                return next->value - key->value;
            return (next->time - key->time) / (next->time - prev->time) *
                   ((next->value - key->value) + (key->value - prev->value));
        case kShapeBezier2:
            if (std::fabs(key->params[2]) > 1e-5f)
                return (next->time - key->time) * key->params[3] / key->params[2];
            return (next->time - key->time) * key->params[3] * 100000.0f;
        default: return 0.0f;
    }
}

float incoming(st_lwKey* key, st_lwKey* next) {
    st_lwKey* const after = next->next;
    switch (next->shape) {
        case kShapeTcb: {
            float const t = next->tension, c = next->continuity, b = next->bias;
            float const d = (1.0f - t) * (1.0f - c) * (1.0f + b) * (next->value - key->value);
            if (!after)
                return d;
            return (next->time - key->time) / (after->time - key->time) *
                   (d + (1.0f - t) * (1.0f + c) * (1.0f - b) * (after->value - next->value));
        }
        case kShapeHermite:
        case kShapeBezier:
            if (!after)
                return next->params[0];
            return next->params[0] * (next->time - key->time) / (after->time - key->time);
        case kShapeLinear:
            if (!after)
                return next->value - key->value;
            return (next->time - key->time) / (after->time - key->time) *
                   ((next->value - key->value) + (after->value - next->value));
        case kShapeBezier2:
            if (std::fabs(next->params[0]) > 1e-5f)
                return (next->time - key->time) * next->params[1] / next->params[0];
            return (next->time - key->time) * next->params[1] * 100000.0f;
        default: return 0.0f;
    }
}

namespace {

// The value of an envelope of two keys or more, from first to last; spanOf
// gives the key that starts the span of a time: the last key whose
// successor is not before the time, or the last span's start.
template <class SpanOf>
float evaluateKeys(st_lwEnvelope const* envelope, st_lwKey* first, st_lwKey* last, float time, SpanOf spanOf) {
    float offset = 0.0f;
    bool const before = time < first->time;
    bool const after = time > last->time;
    if (before || after) {
        int const behavior = before ? envelope->preBehavior : envelope->postBehavior;
        float const range = last->time - first->time;
        switch (behavior) {
            case kLwBehaviorReset: return 0.0f;
            case kLwBehaviorConstant: return before ? first->value : last->value;
            case kLwBehaviorRepeat:
                time = range == 0.0f ? first->time : repeatTime(first->time, time, range);
                break;
            case kLwBehaviorOscillate:
                if (range == 0.0f) {
                    time = first->time;
                } else {
                    float const shifted = repeatTime(first->time, time, range);
                    int const cycle = cycleOf(shifted, time, range);
                    // Odd cycles run backwards: mirrored inside the keys.
                    time = cycle % 2 != 0 ? first->time + last->time - shifted : shifted;
                }
                break;
            case kLwBehaviorOffsetRepeat:
                if (range == 0.0f) {
                    time = first->time;
                } else {
                    float const shifted = repeatTime(first->time, time, range);
                    int const cycle = cycleOf(shifted, time, range);
                    time = shifted;
                    offset = (last->value - first->value) * float(-cycle);
                }
                break;
            case kLwBehaviorLinear:
                if (before)
                    return first->value +
                           (time - first->time) * outgoing(first, first->next) / (first->next->time - first->time);
                return last->value +
                       (time - last->time) * incoming(last->prev, last) / (last->time - last->prev->time);
            default:
                // Unknown codes: before the first key the first span's curve
                // is extrapolated; after the last key the last value holds.
                if (after)
                    return last->value;
                break;
        }
    }

    st_lwKey* const key = spanOf(time);
    st_lwKey* const next = key->next;
    if (time == key->time)
        return offset + key->value;
    if (time == next->time)
        return offset + next->value;

    float const u = (time - key->time) / (next->time - key->time);
    float value;
    switch (next->shape) {
        case kShapeTcb:
        case kShapeHermite:
        case kShapeBezier: {
            float const out = outgoing(key, next);
            float const in = incoming(key, next);
            float const u2 = u * u, u3 = u2 * u;
            float const h2 = 3.0f * u2 - 2.0f * u3;
            float const h1 = 1.0f - h2;
            float const h4 = u3 - u2;
            float const h3 = h4 - u2 + u;
            value = h1 * key->value + h2 * next->value + h3 * out + h4 * in;
            break;
        }
        case kShapeBezier2: value = bezier2(key, next, time); break;
        case kShapeLinear: value = key->value + u * (next->value - key->value); break;
        case kShapeStep: value = key->value; break;
        default: value = 0.0f; break;
    }
    return offset + value;
}

}  // namespace

float lwEvalEnvelope(st_lwEnvelope* envelope, float time) {
    st_lwKey* const first = envelope ? envelope->keys : nullptr;
    if (!first)
        return 0.0f;
    if (!first->next)
        return first->value;
    st_lwKey* last = first;
    while (last->next)
        last = last->next;
    return evaluateKeys(envelope, first, last, time, [first](float t) {
        st_lwKey* key = first;
        while (key->next && key->next->next && t > key->next->time)
            key = key->next;
        return key;
    });
}

float lwEvalEnvelopeKeys(st_lwEnvelope const* envelope, st_lwKey* keys, size_t count, float time) {
    if (count == 0)
        return 0.0f;
    if (count == 1)
        return keys[0].value;
    // The keys from the second to the one before the last that are before the
    // time: the walk passes exactly those (none for a NaN time).
    return evaluateKeys(envelope, keys, keys + count - 1, time, [keys, count](float t) {
        st_lwKey* const later = std::lower_bound(keys + 1, keys + count - 1, t,
                                                 [](st_lwKey const& key, float at) { return key.time < at; });
        return later - 1;
    });
}
