// Vertex maps of the LightWave loader: the VMAP (per point) and VMAD (per
// polygon corner) readers and the passes that link points and corners to
// their values (layout in lwo2.h).
#include <cstring>

#include "3DModule/IO/Lightwave/lwio.h"
#include "3DModule/IO/Lightwave/lwo2.h"
#include "ToolsModule/XMemoryMacros.h"

using kelvane::xfree;

// Turns a vertex map chunk into a map record and then lets points and polygon corners refer back
// to its entries. lwGetVMap reads the chunk into a buffer, counts the entries, allocates arrays of
// that size and fills them. The two link functions share linkVMaps, which also counts before it
// allocates, and store a map pointer with an entry number instead of copying values. The maps must
// therefore outlive the references to them.
void lwFreeVMap(st_lwVMap* vmap) {
    if (!vmap)
        return;
    xfree(vmap->name);
    xfree(vmap->pointIndices);
    xfree(vmap->polygonIndices);
    // All entries share one float block whose start is values[0], so it is released once, and
    // before the pointer table that leads to it.
    if (vmap->values)
        xfree(vmap->values[0]);
    xfree(vmap->values);
    xfree(vmap);
}

// A null result has two meanings, told apart by *error: 0 when the chunk holds a header but no
// entries, 1 when parsing or an allocation failed.
st_lwVMap* lwGetVMap(FILE* fp, int size, int pointOffset, int polygonOffset, int perPolygon, int* error) {
    *error = 0;
    set_flen(0);
    unsigned char* const buffer = static_cast<unsigned char*>(getbytes(fp, size));
    if (!buffer) {
        *error = get_flen() < 0;
        return nullptr;
    }
    const unsigned char* const end = buffer + size;
    st_lwVMap* const vmap = static_cast<st_lwVMap*>(lwcalloc(1, sizeof(st_lwVMap)));
    auto const fail = [&] {
        *error = 1;
        lwFreeVMap(vmap);
        xfree(buffer);
        return nullptr;
    };
    if (!vmap)
        return fail();
    vmap->perPolygon = perPolygon;
    const unsigned char* cursor = buffer;
    // Restarts the read counter so that the negative values tested below come from parsing the
    // buffer, not from the file read.
    set_flen(0);
    vmap->type = sgetU4(&cursor, end);
    vmap->dimension = sgetU2(&cursor, end);
    vmap->name = sgetS0(&cursor, end);
    if (get_flen() < 0)
        return fail();
    const unsigned char* const entries = cursor;
    if (entries == end) {
        // A header without entries: nothing to keep, and not an error.
        lwFreeVMap(vmap);
        xfree(buffer);
        return nullptr;
    }
    // Counting pass; an entry cut by the chunk's end fails the load.
    int count = 0;
    // Each value is a 4-byte float, so dimension 2 gives 8 bytes per entry. Dimension 0 is
    // accepted: entries then carry indices only and values is not allocated.
    int64_t const valueBytes = 4 * int64_t(vmap->dimension);
    while (cursor < end) {
        sgetVX(&cursor, end);
        if (perPolygon)
            sgetVX(&cursor, end);
        // Compares the bytes left before advancing, so cursor never moves past end.
        if (get_flen() < 0 || end - cursor < valueBytes)
            return fail();
        cursor += valueBytes;
        ++count;
    }
    // At least 1 here, because an empty entry list has already returned.
    vmap->count = count;
    vmap->pointIndices = static_cast<int*>(lwcalloc(size_t(count), sizeof(int)));
    if (!vmap->pointIndices)
        return fail();
    if (perPolygon) {
        vmap->polygonIndices = static_cast<int*>(lwcalloc(size_t(count), sizeof(int)));
        if (!vmap->polygonIndices)
            return fail();
    }
    if (vmap->dimension > 0) {
        vmap->values = static_cast<float**>(lwcalloc(size_t(count), sizeof(float*)));
        if (!vmap->values)
            return fail();
        float* const block = static_cast<float*>(lwcalloc(size_t(count) * size_t(vmap->dimension), sizeof(float)));
        if (!block)
            return fail();
        // Row i starts i * dimension floats into the block: with dimension 2, entry 3 starts at
        // float 6.
        for (int i = 0; i < count; ++i)
            vmap->values[i] = block + size_t(i) * size_t(vmap->dimension);
    }
    // Rewinds for the filling pass. It must step through the entries exactly as the counting pass
    // did, which is what lets it go without bounds checks.
    cursor = entries;
    for (int i = 0; i < count; ++i) {
        // The offset shifts the chunk's own numbering into that of the whole list: index 5 with
        // pointOffset 100 is stored as 105.
        vmap->pointIndices[i] = sgetVX(&cursor, end) + pointOffset;
        if (perPolygon)
            vmap->polygonIndices[i] = sgetVX(&cursor, end) + polygonOffset;
        for (int k = 0; k < vmap->dimension; ++k)
            vmap->values[i][k] = sgetF4(&cursor, end);
    }
    xfree(buffer);
    return vmap;
}

namespace {

// Counts, allocates and fills the reference arrays of the targets that the
// entries of the maps of one kind name. target(map, entry) gives the
// receiving record (point or corner) or null.
template <class Record, class Target>
int linkVMaps(st_lwVMap* vmaps, int perPolygon, Record* records, int recordCount, Target&& target) {
    for (int i = 0; i < recordCount; ++i)
        records[i].vmapCount = 0;
    // Runs once to count and once to fill, so target must give the same answer both times or the
    // fill would overrun the arrays.
    auto const forEachEntry = [&](auto&& use) {
        for (st_lwVMap* vmap = vmaps; vmap; vmap = vmap->next) {
            if (vmap->perPolygon != perPolygon)
                continue;
            for (int j = 0; j < vmap->count; ++j)
                if (Record* record = target(vmap, j))
                    use(*record, vmap, j);
        }
    };
    forEachEntry([](Record& record, st_lwVMap*, int) { ++record.vmapCount; });
    for (int i = 0; i < recordCount; ++i) {
        Record& record = records[i];
        if (record.vmapCount == 0)
            continue;
        xfree(record.vmapRefs);
        record.vmapRefs = static_cast<st_lwVMapRef*>(lwcalloc(size_t(record.vmapCount), sizeof(st_lwVMapRef)));
        if (!record.vmapRefs)
            return 0;
        // The count now becomes the write position: a record with 3 entries goes from 3 to 0 here
        // and is back at 3 after the filling pass.
        record.vmapCount = 0;
    }
    forEachEntry([](Record& record, st_lwVMap* vmap, int j) { record.vmapRefs[record.vmapCount++] = {vmap, j}; });
    return 1;
}

}  // namespace

int lwGetPointVMaps(st_lwPointList* points, st_lwVMap* vmaps) {
    return linkVMaps(vmaps, 0, points->points, points->count, [&](st_lwVMap* vmap, int j) -> st_lwPoint* {
        int const index = vmap->pointIndices[j];
        // Entries naming a point outside the list are skipped, not treated as an error.
        return index >= 0 && index < points->count ? &points->points[index] : nullptr;
    });
}

int lwGetPolyVMaps(st_lwPolygonList* polygons, st_lwVMap* vmaps) {
    // Corners of all polygons are handled as one array starting at the first polygon's vertices,
    // so the record count is the list's vertexCount, not its polygon count.
    st_lwPolVert* const corners = polygons->count > 0 ? polygons->polygons[0].vertices : nullptr;
    return linkVMaps(vmaps, 1, corners, polygons->vertexCount, [&](st_lwVMap* vmap, int j) -> st_lwPolVert* {
        int const polygon = vmap->polygonIndices[j];
        if (polygon < 0 || polygon >= polygons->count)
            return nullptr;
        // The first corner of the polygon on the entry's point; none: ignored.
        st_lwPolygon const& p = polygons->polygons[polygon];
        for (int k = 0; k < p.vertexCount; ++k)
            if (p.vertices[k].index == vmap->pointIndices[j])
                return &p.vertices[k];
        return nullptr;
    });
}
