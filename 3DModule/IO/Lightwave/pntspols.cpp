// Points, polygons and tags of the LightWave loader: the PNTS, POLS, TAGS and
// PTAG readers and the per-layer passes that complete them (layout in
// lwo2.h). Bulk chunks are read whole and parsed with the bounded buffer
// readers; an entry cut by its chunk's end fails the chunk.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "3DModule/IO/Lightwave/list.h"
#include "3DModule/IO/Lightwave/lwio.h"
#include "3DModule/IO/Lightwave/lwo2.h"
#include "3DModule/IO/Lightwave/vecmath.h"
#include "ToolsModule/FourCC.h"
#include "ToolsModule/XMemoryMacros.h"

using kelvane::xfree;
using kelvane::xFourCC;

namespace {

// Grows an array of records from count to count + added, the new ones
// zero-filled; null (the old block kept) on failure.
template <class T>
T* growZeroed(T* array, int count, int added) {
    if (int64_t(count) + added > INT32_MAX)
        return nullptr;
    size_t const total = size_t(count + added);
    size_t const kept = std::min(size_t(count), total) * sizeof(T);
    T* const grown = static_cast<T*>(lwresize(array, (total ? total : 1) * sizeof(T), kept));
    if (grown && added > 0)
        std::memset(static_cast<void*>(grown + count), 0, size_t(added) * sizeof(T));
    return grown;
}

// Makes room in *array for count + added records, the added ones zero; the
// block grows by at least half so that a file of many small chunks is not
// copied once per chunk. False (the old block kept) on failure.
template <class T>
bool reserveZeroed(T** array, int count, int added, int* capacity) {
    if (int64_t(count) + added > INT32_MAX)
        return false;
    int const needed = count + added;
    if (needed <= *capacity && *array)
        return true;
    int64_t const wanted = std::max(int64_t(needed), int64_t(*capacity) + *capacity / 2);
    int const grownCapacity = int(std::min(wanted, int64_t(INT32_MAX)));
    T* const grown = growZeroed(*array, *capacity, grownCapacity - *capacity);
    if (!grown)
        return false;
    *array = grown;
    *capacity = grownCapacity;
    return true;
}

// A chunk read whole into memory, released at the end of the scope.
struct ChunkBytes {
    unsigned char* data;
    int size;
    ChunkBytes(FILE* fp, int n) : data(static_cast<unsigned char*>(getbytes(fp, n))), size(data ? n : 0) {}
    ~ChunkBytes() { xfree(data); }
    ChunkBytes(ChunkBytes const&) = delete;
    ChunkBytes& operator=(ChunkBytes const&) = delete;
    const unsigned char* begin() const { return data; }
    const unsigned char* end() const { return data + size; }
};

}  // namespace

// ---- release ---------------------------------------------------------------------------

void lwFreePoints(st_lwPointList* points) {
    if (!points)
        return;
    for (int i = 0; i < points->count && points->points; ++i) {
        xfree(points->points[i].polygonIndices);
        xfree(points->points[i].vmapRefs);
    }
    xfree(points->points);
    std::memset(points, 0, sizeof(*points));
}

void lwFreePolygons(st_lwPolygonList* polygons) {
    if (!polygons)
        return;
    if (polygons->polygons) {
        st_lwPolVert* const corners = polygons->count > 0 ? polygons->polygons[0].vertices : nullptr;
        for (int i = 0; corners && i < polygons->vertexCount; ++i)
            xfree(corners[i].vmapRefs);
        xfree(corners);
        xfree(polygons->polygons);
    }
    std::memset(polygons, 0, sizeof(*polygons));
}

void lwFreeTags(st_lwTagList* tags) {
    if (!tags)
        return;
    for (int i = 0; i < tags->count && tags->tags; ++i)
        xfree(tags->tags[i]);
    xfree(tags->tags);
    std::memset(tags, 0, sizeof(*tags));
}

// ---- chunk readers ---------------------------------------------------------------------

int lwGetPoints(FILE* fp, int size, st_lwPointList* points) {
    if (size == 0)
        return 1;
    // The bytes first: the array grows only by points the file holds.
    set_flen(0);
    ChunkBytes bytes(fp, size);
    if (!bytes.data)
        return 0;
    int const added = size / 12;
    st_lwPoint* const grown = growZeroed(points->points, points->count, added);
    if (!grown)
        return 0;
    points->points = grown;
    points->offset = points->count;
    points->count += added;
    revbytes(bytes.data, 4, added * 3);
    for (int i = 0; i < added; ++i)
        std::memcpy(points->points[points->offset + i].pos, bytes.data + 12 * i, 12);
    return 1;
}

int lwAllocPolygons(st_lwPolygonList* polygons, int polygonCount, int cornerCount) {
    if (polygonCount == 0)
        return 1;
    if (!reserveZeroed(&polygons->polygons, polygons->count, polygonCount, &polygons->capacity))
        return 0;
    polygons->offset = polygons->count;
    polygons->count += polygonCount;
    st_lwPolVert* const before = polygons->polygons[0].vertices;
    st_lwPolVert* corners = before;
    if (!reserveZeroed(&corners, polygons->vertexCount, cornerCount, &polygons->vertexCapacity)) {
        // Keep the list consistent for lwFreePolygons: the new polygons
        // hold no corners.
        polygons->count = polygons->offset;
        return 0;
    }
    polygons->polygons[0].vertices = corners;
    polygons->vertexOffset = polygons->vertexCount;
    polygons->vertexCount += cornerCount;
    // The corner array moved: re-point every earlier polygon.
    if (corners != before)
        for (int i = 1; i < polygons->offset; ++i)
            polygons->polygons[i].vertices =
                polygons->polygons[i - 1].vertices + polygons->polygons[i - 1].vertexCount;
    return 1;
}

int lwGetPolygons(FILE* fp, int size, st_lwPolygonList* polygons, int pointOffset) {
    if (size == 0)
        return 1;
    set_flen(0);
    unsigned int const type = getU4(fp);
    ChunkBytes bytes(fp, size - 4);
    if (get_flen() != size) {
        lwFreePolygons(polygons);
        return 0;
    }
    if (bytes.size == 0)
        return 1;
    // Counting pass; a polygon whose indices run past the chunk fails it.
    int polygonTotal = 0;
    int64_t cornerTotal = 0;
    for (const unsigned char* cursor = bytes.begin(); cursor < bytes.end();) {
        int const corners = sgetU2(&cursor, bytes.end()) & 0x3FF;
        for (int j = 0; j < corners; ++j)
            sgetVX(&cursor, bytes.end());
        if (get_flen() < 0) {
            lwFreePolygons(polygons);
            return 0;
        }
        cornerTotal += corners;
        ++polygonTotal;
    }
    if (cornerTotal + polygons->vertexCount > INT32_MAX ||
        !lwAllocPolygons(polygons, polygonTotal, int(cornerTotal))) {
        lwFreePolygons(polygons);
        return 0;
    }
    // Filling pass over the same, already checked, bytes.
    st_lwPolVert* corner = polygons->polygons[0].vertices + polygons->vertexOffset;
    const unsigned char* cursor = bytes.begin();
    for (int i = 0; i < polygonTotal; ++i) {
        st_lwPolygon& polygon = polygons->polygons[polygons->offset + i];
        int const word = sgetU2(&cursor, bytes.end());
        polygon.vertexCount = word & 0x3FF;
        polygon.flags = word & 0xFC00;
        polygon.type = type;
        if (!polygon.vertices)
            polygon.vertices = corner;
        for (int j = 0; j < polygon.vertexCount; ++j)
            polygon.vertices[j].index = sgetVX(&cursor, bytes.end()) + pointOffset;
        corner += polygon.vertexCount;
    }
    return 1;
}

int lwGetTags(FILE* fp, int size, st_lwTagList* tags) {
    if (size == 0)
        return 1;
    set_flen(0);
    ChunkBytes bytes(fp, size);
    if (!bytes.data)
        return 0;
    // Count the strings; one cut by the chunk's end fails it.
    int count = 0;
    for (const unsigned char* cursor = bytes.begin(); cursor < bytes.end(); ++count) {
        const void* const nul = std::memchr(cursor, 0, size_t(bytes.end() - cursor));
        if (!nul)
            return 0;
        int64_t const length = static_cast<const unsigned char*>(nul) - cursor;
        cursor += (length + 2) & ~int64_t(1);
        if (cursor > bytes.end())
            return 0;
    }
    char** const grown = growZeroed(tags->tags, tags->count, count);
    if (!grown)
        return 0;
    tags->tags = grown;
    tags->offset = tags->count;
    tags->count += count;
    const unsigned char* cursor = bytes.begin();
    for (int i = 0; i < count; ++i)
        tags->tags[tags->offset + i] = sgetS0(&cursor, bytes.end());
    return get_flen() >= 0;
}

int lwGetPolygonTags(FILE* fp, int size, st_lwTagList* tags, st_lwPolygonList* polygons) {
    set_flen(0);
    unsigned int const type = getU4(fp);
    if (get_flen() < 0)
        return 0;
    int st_lwPolygon::*field = nullptr;
    switch (type) {
        case xFourCC("SURF"): field = &st_lwPolygon::surfaceTag; break;
        case xFourCC("PART"): field = &st_lwPolygon::part; break;
        case xFourCC("SMGP"): field = &st_lwPolygon::smoothingGroup; break;
        default:
            skipbytes(fp, size - 4);
            return get_flen() >= 0;
    }
    while (get_flen() < size) {
        int const index = getVX(fp) + polygons->offset;
        int const value = getVX(fp) + tags->offset;
        if (get_flen() < 0 || get_flen() > size)
            return 0;
        // Pairs naming a polygon beyond the list are ignored.
        if (index < polygons->count)
            polygons->polygons[index].*field = value;
    }
    return 1;
}

// ---- per-layer passes -------------------------------------------------------------------

void lwGetBoundingBox(st_lwPointList* points, float bbox[6]) {
    if (points->count == 0)
        return;
    for (int i = 0; i < 6; ++i)
        if (bbox[i] != 0.0f)
            return;  // a BBOX chunk was read
    bbox[0] = bbox[1] = bbox[2] = 1e20f;
    bbox[3] = bbox[4] = bbox[5] = -1e20f;
    for (int i = 0; i < points->count; ++i)
        for (int axis = 0; axis < 3; ++axis) {
            float const v = points->points[i].pos[axis];
            if (v < bbox[axis])
                bbox[axis] = v;
            if (v > bbox[axis + 3])
                bbox[axis + 3] = v;
        }
}

void lwGetPolyNormals(st_lwPointList* points, st_lwPolygonList* polygons) {
    auto const inside = [points](int index) { return index >= 0 && index < points->count; };
    for (int i = 0; i < polygons->count; ++i) {
        st_lwPolygon& polygon = polygons->polygons[i];
        if (polygon.vertexCount < 3)
            continue;
        int const i0 = polygon.vertices[0].index, i1 = polygon.vertices[1].index,
                  in = polygon.vertices[polygon.vertexCount - 1].index;
        if (!inside(i0) || !inside(i1) || !inside(in))
            continue;
        float const* p0 = points->points[i0].pos;
        float const* p1 = points->points[i1].pos;
        float const* pn = points->points[in].pos;
        float const a[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
        float const b[3] = {pn[0] - p0[0], pn[1] - p0[1], pn[2] - p0[2]};
        cross(a, b, polygon.normal);
        normalize(polygon.normal);
    }
}

int lwGetPointPolygons(st_lwPointList* points, st_lwPolygonList* polygons) {
    auto const forEachUse = [&](auto&& use) {
        for (int i = 0; i < polygons->count; ++i) {
            st_lwPolygon const& polygon = polygons->polygons[i];
            for (int j = 0; j < polygon.vertexCount; ++j) {
                int const index = polygon.vertices[j].index;
                if (index >= 0 && index < points->count)
                    use(points->points[index], i);
            }
        }
    };
    for (int i = 0; i < points->count; ++i)
        points->points[i].polygonCount = 0;
    forEachUse([](st_lwPoint& point, int) { ++point.polygonCount; });
    for (int i = 0; i < points->count; ++i) {
        st_lwPoint& point = points->points[i];
        if (point.polygonCount == 0)
            continue;
        xfree(point.polygonIndices);
        point.polygonIndices = static_cast<int*>(lwcalloc(size_t(point.polygonCount), sizeof(int)));
        if (!point.polygonIndices)
            return 0;
        point.polygonCount = 0;
    }
    forEachUse([](st_lwPoint& point, int polygon) { point.polygonIndices[point.polygonCount++] = polygon; });
    return 1;
}

int lwResolvePolySurfaces(st_lwPolygonList* polygons, st_lwTagList* tags, st_lwSurface** surfaces,
                          int* surfaceCount, LwSurfaceMap* names, LwListTail* surfaceTail) {
    if (tags->count == 0) {
        for (int i = 0; i < polygons->count; ++i)
            polygons->polygons[i].surface = nullptr;
        return 1;
    }
    // Only the tags this layer's polygons use are looked up, all before the
    // first default surface is made, so a layer costs its own polygons and not
    // the object's whole tag table (an object of many layers and many surfaces
    // was quadratic).
    std::unordered_map<int, st_lwSurface*> table;
    for (int i = 0, lastTag = -1; i < polygons->count; ++i) {
        int const tag = polygons->polygons[i].surfaceTag;
        if (tag == lastTag || tag < 0 || tag >= tags->count)
            continue;
        lastTag = tag;
        auto const [entry, fresh] = table.try_emplace(tag, nullptr);
        if (fresh && tags->tags[tag])
            names->Find(kelvane::CXTString<char>(tags->tags[tag]), entry->second);
    }
    int lastTag = -1;
    st_lwSurface* lastSurface = nullptr;
    int ok = 1;
    for (int i = 0; i < polygons->count && ok; ++i) {
        st_lwPolygon& polygon = polygons->polygons[i];
        int const tag = polygon.surfaceTag;
        if (tag < 0 || tag >= tags->count) {
            // A stray PTAG value (or LightWave 5 surface number) leaves its
            // polygon without a surface, as in a file without tags, like the
            // other bad entries that are passed over: failing here lost the
            // whole object for one entry.
            polygon.surface = nullptr;
            continue;
        }
        if (tag != lastTag) {
            st_lwSurface*& entry = table[tag];
            if (!entry) {
                // A tag that names no surface gets a default one, shared by
                // every later polygon with the tag.
                st_lwSurface* const surface = lwDefaultSurface();
                char const* const text = tags->tags[tag] ? tags->tags[tag] : "";
                char* const name = static_cast<char*>(lwmalloc(std::strlen(text) + 1));
                if (!surface || !name) {
                    lwFreeSurface(surface);
                    xfree(name);
                    ok = 0;
                    break;
                }
                std::strcpy(name, text);
                surface->name = name;
                LwListTail ownTail;
                lwListAdd(reinterpret_cast<void**>(surfaces), surface, surfaceTail ? surfaceTail : &ownTail);
                names->Insert(kelvane::CXTString<char>(name), surface);
                ++*surfaceCount;
                entry = surface;
            }
            lastTag = tag;
            lastSurface = entry;
        }
        polygon.surface = lastSurface;
    }
    return ok;
}

void lwGetVertNormals(st_lwPointList* points, st_lwPolygonList* polygons) {
    for (int i = 0; i < polygons->count; ++i) {
        st_lwPolygon& polygon = polygons->polygons[i];
        for (int j = 0; j < polygon.vertexCount; ++j) {
            st_lwPolVert& corner = polygon.vertices[j];
            std::memcpy(corner.normal, polygon.normal, sizeof corner.normal);
            float const maxAngle = polygon.surface ? polygon.surface->smoothingAngle : 0.0f;
            if (!(maxAngle > 0.0f) || corner.index < 0 || corner.index >= points->count)
                continue;
            st_lwPoint const& point = points->points[corner.index];
            for (int k = 0; k < point.polygonCount; ++k) {
                int const other = point.polygonIndices[k];
                if (other == i)
                    continue;
                st_lwPolygon const& neighbour = polygons->polygons[other];
                if (neighbour.smoothingGroup != polygon.smoothingGroup)
                    continue;
                // NaN from a dot product just outside -1..1 counts as not greater.
                float const angle = std::acos(dot(polygon.normal, neighbour.normal));
                if (angle > maxAngle)
                    continue;
                for (int axis = 0; axis < 3; ++axis)
                    corner.normal[axis] += neighbour.normal[axis];
            }
            normalize(corner.normal);
        }
    }
}
