// The Hausdorff comparison (see GeomCompare.h). Samples come from the points
// of A, then along its edges, then inside its faces, until the target count
// (a few per face of the larger mesh) is reached; each is measured against
// B's face grid. The two directions share nothing that either writes: each
// has its own grid (or the one B's list caches, taken for itself alone),
// marks, edge list, used-point set and random generator.
#include "3DModule/GeomCompare.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DPointList.h"
#include "3DModule/FaceGridMap.h"
#include "ToolsModule/LogFile.h"
#include "ToolsModule/XException.h"
#include "ToolsModule/XTime.h"
#include "ToolsModule/posix/XStringTools.h"

namespace kelvane {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr unsigned int kProgressStep = 2500;

// Samples per face of the larger mesh, from the flag field 0x70000.
unsigned int samplesPerFace(unsigned int flags) {
    switch (flags & kHausdorffSamplesMask) {
        case kHausdorffSamples4: return 4;
        case kHausdorffSamples10: return 10;
        default: return 6;
    }
}

// Whether the object can be compared: lists present, every active face at
// most a triangle, at least one active triangle.
bool comparable(C3DGeomObject const* object) {
    if (!object || !object->GetFaceList() || !object->GetPointList())
        return false;
    C3DFaceList const& faces = *object->GetFaceList();
    if (!faces.IsTriangular(kFaceDegenerate, false))
        return false;
    int const points = object->GetPointList()->GetCount();
    int const* idx = nullptr;
    for (int f = 0; f < faces.GetSize(); ++f)
        if (GetGridTriangle(faces, static_cast<unsigned int>(f), points, idx))
            return true;
    return false;
}

C3DTPoint<double> widen(C3DTPoint<float> const& p) { return C3DTPoint<double>(p.x, p.y, p.z); }

C3DTBBox<float> pointBox(C3DGeomObject const* object) {
    C3DTBBox<float> box;
    C3DPointList const* points = object->GetPointList();
    if (points && points->GetCount() > 0)
        points->GetBoundingBox(box, 0, false);
    return box;
}

bool isOrdered(C3DTBBox<float> const& box) {
    return box.valid && box.minimum.x <= box.maximum.x && box.minimum.y <= box.maximum.y &&
           box.minimum.z <= box.maximum.z;
}

double triangleArea(C3DTPoint<double> const& p0, C3DTPoint<double> const& p1, C3DTPoint<double> const& p2) {
    double const ux = p1.x - p0.x, uy = p1.y - p0.y, uz = p1.z - p0.z;
    double const vx = p2.x - p0.x, vy = p2.y - p0.y, vz = p2.z - p0.z;
    double const cx = uy * vz - uz * vy, cy = uz * vx - ux * vz, cz = ux * vy - uy * vx;
    return 0.5 * std::sqrt(cx * cx + cy * cy + cz * cz);
}

// Releases the grid whatever way Compute ends: a private one is deleted, the
// list's own is given back to the list.
struct GridHolder {
    C3DFaceGridMap*& grid;
    C3DFaceList* cachedBy = nullptr;
    ~GridHolder() {
        if (grid && cachedBy) {
            grid->EndSearch();
            cachedBy->DeleteFaceGridMap();
        } else if (grid) {
            grid->Delete();
        }
        grid = nullptr;
    }
};

// The grid B's face list caches, when it was built on B's lists as they are
// and no other search is using it (a caller comparing many meshes with one
// keeps it, see MagicQuennerOptimization); one more reference. Null
// otherwise: the caller builds a grid of its own.
C3DFaceGridMap* takeCachedGrid(C3DGeomObject* b) {
    C3DFaceList* faces = b->GetFaceList();
    auto* grid = dynamic_cast<C3DFaceGridMap*>(faces->GetFaceGridMapObject());
    if (!grid || !grid->IsBuiltOn(faces, b->GetPointList()) || !grid->TakeForSearch())
        return nullptr;
    grid->AddRef();
    return grid;
}

}  // namespace

CHausdorff::CHausdorff(C3DGeomObject* a, C3DGeomObject* b, unsigned int flags, double limit)
    : m_a(a), m_b(b), m_flags(flags), m_limit(limit), m_largest(-kInfinity) {}

CHausdorff::~CHausdorff() {
    if (m_grid)
        m_grid->Delete();
}

void CHausdorff::SetSamplesTarget(unsigned int count) {
    m_target = count;
    m_density = m_area > 0.0 ? count / m_area : 0.0;
}

void CHausdorff::SetSamplesPerAreaUnit(double density) {
    m_density = density;
    double const target = density * m_area;
    m_target = target >= 4294967295.0 ? 0xFFFFFFFFu : (target > 0.0 ? static_cast<unsigned int>(target) : 0u);
}

void CHausdorff::SetRandomSeed(uint32_t seed) {
    m_seed = seed;
    m_seeded = true;
}

void CHausdorff::SetProgressReport(bool on) {
    if (on && !m_progress)
        m_progress.emplace();
    else if (!on)
        m_progress.reset();
}

double CHausdorff::GetRatio() const {
    if (!(m_largest > 0.0))
        return 0.0;
    if (!(m_normalization > 1e-15))
        return kInfinity;
    return m_largest / m_normalization;
}

double CHausdorff::ComputeMeshArea() const {
    double area = 0.0;
    C3DTPoint<double> p0, p1, p2;
    int const n = m_a->GetFaceNbr();
    for (int f = 0; f < n; ++f)
        if (TriangleOf(static_cast<unsigned int>(f), p0, p1, p2))
            area += triangleArea(p0, p1, p2);
    return area;
}

bool CHausdorff::TriangleOf(unsigned int face, C3DTPoint<double>& p0, C3DTPoint<double>& p1,
                            C3DTPoint<double>& p2) const {
    C3DPointList const& points = *m_a->GetPointList();
    int const* idx = nullptr;
    if (!GetGridTriangle(*m_a->GetFaceList(), face, points.GetCount(), idx))
        return false;
    p0 = widen(points[idx[0]]);
    p1 = widen(points[idx[1]]);
    p2 = widen(points[idx[2]]);
    return true;
}

bool CHausdorff::Compute() {
    uint64_t const start = timeGetTick();
    if (!comparable(m_a) || !comparable(m_b))
        return false;
    C3DPointList const& pointsA = *m_a->GetPointList();
    C3DFaceList const& facesA = *m_a->GetFaceList();

    if (m_flags & kHausdorffUsedPoints) {
        m_usedPoints.SetSize(static_cast<unsigned int>(pointsA.GetCount()), false);
        int const* idx = nullptr;
        for (int f = 0; f < facesA.GetSize(); ++f) {
            int count = 0;
            if (facesA.GetFaceFlags(static_cast<unsigned int>(f)) & kFaceDegenerate)
                continue;
            idx = facesA.GetFaceIndexes(static_cast<unsigned int>(f), count);
            for (int i = 0; i < count; ++i)
                if (idx[i] >= 0)
                    m_usedPoints.SetBit(static_cast<unsigned int>(idx[i]));
        }
    }

    m_infoA.Init(nullptr, m_a);
    m_infoB.Init(nullptr, m_b);
    m_area = ComputeMeshArea();

    C3DTBBox<float> box = pointBox(m_a);
    C3DTBBox<float> const boxB = pointBox(m_b);
    if (isOrdered(box) && isOrdered(boxB)) {
        for (int a = 0; a < 3; ++a) {
            box.minimum[a] = std::min(box.minimum[a], boxB.minimum[a]);
            box.maximum[a] = std::max(box.maximum[a], boxB.maximum[a]);
        }
    }
    // An infinite coordinate leaves nothing to measure or normalise by (the
    // ratio came out 0 one way, NaN the other): "could not be computed".
    for (int a = 0; a < 3; ++a)
        if (!std::isfinite(box.minimum[a]) || !std::isfinite(box.maximum[a]))
            return false;
    m_normalization = isOrdered(box) ? box.minimum.Distance(box.maximum) : 0.0;
    if ((m_flags & kHausdorffSmallestSide) && isOrdered(box)) {
        double side = kInfinity;
        for (int a = 0; a < 3; ++a) side = std::min(side, double(box.maximum[a]) - double(box.minimum[a]));
        double const scaled = side * 1.7320508075688772;
        if (scaled > 1e-15)
            m_normalization = scaled;
    }
    if (m_limit < kInfinity)
        m_limit *= m_normalization;

    GridHolder holder{m_grid};
    m_grid = takeCachedGrid(m_b);
    if (m_grid) {
        holder.cachedBy = m_b->GetFaceList();
    } else {
        m_grid = new C3DFaceGridMap(&m_infoB, 0);
        m_grid->Build(&m_infoB);
    }

    unsigned int const perFace = samplesPerFace(m_flags);
    uint64_t const target = uint64_t(std::max(m_a->GetFaceNbr(), m_b->GetFaceNbr())) * perFace;
    SetSamplesTarget(target > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<unsigned int>(target));
    m_total = m_vertexSamples = m_edgeSamples = m_faceSamples = 0;
    m_largest = -kInfinity;
    m_mean = m_rms = 0.0;
    m_stopped = false;
    if (m_progress) {
        m_progress->rangeStart = 0;
        m_progress->rangeEnd = m_target;
        m_progress->position = 0;
        progressCallCallback(kProgressRange, *m_progress);
    }
    m_prepareTime = timeGetTick() - start;

    uint64_t tick = timeGetTick();
    if (m_flags & kHausdorffVertices)
        VertexSampling();
    m_vertexTime = timeGetTick() - tick;
    if (m_vertexSamples < m_target && !m_stopped) {
        double remaining = double(m_target - m_vertexSamples);
        m_density = m_area > 0.0 ? remaining / m_area : 0.0;
        tick = timeGetTick();
        if ((m_flags & kHausdorffEdges) && !m_stopped) {
            EdgeSampling();
            remaining = std::max(0.0, remaining - m_edgeSamples);
        }
        m_edgeTime = timeGetTick() - tick - m_edgeGraphTime;
        tick = timeGetTick();
        if (!m_stopped && remaining > 0.0 && (m_flags & kHausdorffFaces)) {
            m_density = m_area > 0.0 ? remaining / m_area : 0.0;
            if (m_flags & kHausdorffMonteCarlo)
                MontecarloFaceSampling();
            else if (m_flags & kHausdorffSubdivision)
                SubdivFaceSampling();
            else
                SimilarFaceSampling();
        }
        m_faceTime = timeGetTick() - tick;
    }

    m_density = m_area > 0.0 ? m_total / m_area : 0.0;
    if (m_total) {
        m_mean /= m_total;
        m_rms = std::sqrt(m_rms / m_total);
    }
    return true;
}

void CHausdorff::AddSample(C3DTPoint<double> const& point) {
    ++m_total;
    if (m_progress && m_total % kProgressStep == 0) {
        m_progress->position = m_total;
        progressCallCallback(kProgressPosition, *m_progress);
    }
    double d = kInfinity;
    // A sample that finds no face (unusable coordinates) counts as
    // infinitely far: both meshes have triangles, so any usable sample
    // finds one. A face within the largest distance so far settles a
    // sample when only the largest counts: the closest one is no farther.
    double const enough = m_largestOnly && m_largest > 0.0 ? m_largest : 0.0;
    m_b->GetFaceList()->GetClosestFace(&m_infoB, m_grid, point, d, kInfinity, enough);
    if (d > m_largest) {
        m_largest = d;
        if (d > m_limit)
            m_stopped = true;
    }
    if (m_largestOnly)
        return;
    // The running sums; Compute turns them into the mean and the RMS.
    m_mean += d;
    m_rms += d * d;
}

void CHausdorff::AddFaceSample(C3DTPoint<double> const& point) {
    ++m_faceSamples;
    AddSample(point);
}

void CHausdorff::VertexSampling() {
    C3DPointList const& points = *m_a->GetPointList();
    bool const usedOnly = (m_flags & kHausdorffUsedPoints) != 0;
    for (int i = 0; i < points.GetCount() && !m_stopped; ++i) {
        if (usedOnly && !m_usedPoints.IsBitSet(static_cast<unsigned int>(i)))
            continue;
        ++m_vertexSamples;
        AddSample(widen(points[i]));
    }
}

void CHausdorff::EdgeSampling() {
    uint64_t const tick = timeGetTick();
    // The edges of A's active triangles, each once, in point order.
    C3DFaceList const& faces = *m_a->GetFaceList();
    C3DPointList const& points = *m_a->GetPointList();
    std::vector<uint64_t> edges;
    edges.reserve(static_cast<size_t>(faces.GetSize()) * 3);
    int const* idx = nullptr;
    for (int f = 0; f < faces.GetSize(); ++f) {
        if (!GetGridTriangle(faces, static_cast<unsigned int>(f), points.GetCount(), idx))
            continue;
        for (int j = 0; j < 3; ++j) {
            uint32_t const a = static_cast<uint32_t>(idx[j]), b = static_cast<uint32_t>(idx[(j + 1) % 3]);
            if (a != b)
                edges.push_back(a < b ? (uint64_t(a) << 32 | b) : (uint64_t(b) << 32 | a));
        }
    }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    m_edgeGraphTime = timeGetTick() - tick;

    double const perEdge = (m_flags & kHausdorffFaces) ? std::sqrt(m_density / 64.0) : m_density;
    double carry = 0.0;
    for (uint64_t edge : edges) {
        if (m_stopped)
            break;
        C3DTPoint<double> const p = widen(points[static_cast<int>(edge >> 32)]);
        C3DTPoint<double> const q = widen(points[static_cast<int>(edge & 0xFFFFFFFFu)]);
        carry += std::min(p.Distance(q) * perEdge, 64.0);
        int const k = static_cast<int>(carry);
        SampleEdge(p, q, k);
        carry -= k;
    }
}

void CHausdorff::SampleEdge(C3DTPoint<double> const& p, C3DTPoint<double> const& q, int k) {
    for (int i = 1; i <= k && !m_stopped; ++i) {
        double const t = double(i) / (k + 1);
        ++m_edgeSamples;
        AddSample(C3DTPoint<double>(p.x + t * (q.x - p.x), p.y + t * (q.y - p.y), p.z + t * (q.z - p.z)));
    }
}

void CHausdorff::SeedRandom() {
    m_random.seed(m_seeded ? m_seed : static_cast<uint32_t>(timeGetTick()));
}

void CHausdorff::MontecarloFaceSampling() {
    SeedRandom();
    SampleFaces(kFaceSamplingRandom);
}

void CHausdorff::AddRandomSample(C3DTPoint<double> const& p0, C3DTPoint<double> const& p1,
                                 C3DTPoint<double> const& p2) {
    // 31-bit draws, as the C library generator gives them.
    double r1 = (m_random() >> 1) / 2147483647.0;
    double r2 = (m_random() >> 1) / 2147483647.0;
    if (r1 + r2 > 1.0) {
        r1 = 1.0 - r1;
        r2 = 1.0 - r2;
    }
    AddFaceSample(C3DTPoint<double>(p0.x + r1 * (p1.x - p0.x) + r2 * (p2.x - p0.x),
                                    p0.y + r1 * (p1.y - p0.y) + r2 * (p2.y - p0.y),
                                    p0.z + r1 * (p1.z - p0.z) + r2 * (p2.z - p0.z)));
}

void CHausdorff::SubdivFaceSampling() { SampleFaces(kFaceSamplingSubdivision); }

void CHausdorff::FaceSubdiv(C3DTPoint<double> const& p0, C3DTPoint<double> const& p1,
                            C3DTPoint<double> const& p2, int level) {
    if (m_stopped)
        return;
    if (level <= 0) {
        AddFaceSample(C3DTPoint<double>((p0.x + p1.x + p2.x) / 3.0, (p0.y + p1.y + p2.y) / 3.0,
                                        (p0.z + p1.z + p2.z) / 3.0));
        return;
    }
    auto midpoint = [](C3DTPoint<double> const& a, C3DTPoint<double> const& b) {
        return C3DTPoint<double>(float((a.x + b.x) * 0.5), float((a.y + b.y) * 0.5), float((a.z + b.z) * 0.5));
    };
    double const l01 = p0.SquaredDistance(p1), l12 = p1.SquaredDistance(p2), l20 = p2.SquaredDistance(p0);
    if (l01 > l12 && l01 > l20) {
        C3DTPoint<double> const m = midpoint(p0, p1);
        FaceSubdiv(p0, m, p2, level - 1);
        if (!m_stopped)
            FaceSubdiv(m, p1, p2, level - 1);
    } else if (l12 > l20) {
        C3DTPoint<double> const m = midpoint(p1, p2);
        FaceSubdiv(p0, p1, m, level - 1);
        if (!m_stopped)
            FaceSubdiv(p0, m, p2, level - 1);
    } else {
        C3DTPoint<double> const m = midpoint(p2, p0);
        FaceSubdiv(p0, p1, m, level - 1);
        if (!m_stopped)
            FaceSubdiv(m, p1, p2, level - 1);
    }
}

void CHausdorff::SimilarFaceSampling() { SampleFaces(kFaceSamplingLattice); }

// The faces of A in order, each owed its area times the density in samples;
// what a face cannot take (a fraction, or a lattice's shortfall) carries on
// to the next.
void CHausdorff::SampleFaces(int method) {
    double carry = 0.0;
    C3DTPoint<double> p0, p1, p2;
    for (int f = 0; f < m_a->GetFaceNbr() && !m_stopped; ++f) {
        if (!TriangleOf(static_cast<unsigned int>(f), p0, p1, p2))
            continue;
        carry += triangleArea(p0, p1, p2) * m_density;
        int const whole = static_cast<int>(std::min(carry, 2147483647.0));
        if (whole <= 0)
            continue;
        unsigned int const before = m_faceSamples;
        switch (method) {
            case kFaceSamplingRandom:
                for (int i = 0; i < whole && !m_stopped; ++i) AddRandomSample(p0, p1, p2);
                carry -= m_faceSamples - before;
                break;
            case kFaceSamplingSubdivision:
                FaceSubdiv(p0, p1, p2, static_cast<int>(std::log(double(whole)) / std::log(2.0)));
                carry -= m_faceSamples - before;
                break;
            default:
                SimilarTriangles(p0, p1, p2, static_cast<int>((std::sqrt(8.0 * whole + 1.0) + 5.0) / 2.0));
                carry -= whole;
                break;
        }
    }
}

void CHausdorff::SimilarTriangles(C3DTPoint<double> const& p0, C3DTPoint<double> const& p1,
                                  C3DTPoint<double> const& p2, int k) {
    if (k < 3)
        return;
    double const f = k - 1;
    double const u[3] = {(p1.x - p0.x) / f, (p1.y - p0.y) / f, (p1.z - p0.z) / f};
    double const v[3] = {(p2.x - p0.x) / f, (p2.y - p0.y) / f, (p2.z - p0.z) / f};
    for (int i = 1; i <= k - 3 && !m_stopped; ++i)
        for (int j = 1; j <= k - 2 - i && !m_stopped; ++j)
            AddFaceSample(C3DTPoint<double>(p0.x + i * u[0] + j * v[0], p0.y + i * u[1] + j * v[1],
                                            p0.z + i * u[2] + j * v[2]));
}

void CHausdorff::WriteLog(bool first) const {
    if (!IsLogFileEnabled())
        return;
    // The distances are written with a dot whatever locale the host set: the
    // block is written on the comparison's own thread, which a switch held
    // by the caller (it is the calling thread's alone) does not reach.
    CSwitchLocale const locale;
    char timing[256];
    char sampling[256];
    unsigned long long const total = m_prepareTime + m_vertexTime + m_edgeTime + m_faceTime;
    std::snprintf(timing, sizeof timing, "total timing %d (init : %d vertex %d, edge init %d, edge %d, face %d)",
                  int(total), int(m_prepareTime), int(m_vertexTime), int(m_edgeGraphTime), int(m_edgeTime),
                  int(m_faceTime));
    std::snprintf(sampling, sizeof sampling, "total samples %d (vertex: %d, edge %d, face %d)", int(m_total),
                  int(m_vertexSamples), int(m_edgeSamples), int(m_faceSamples));
    // Object addresses are shown by their low 32 bits, as the lines always did.
    auto address = [](void const* p) { return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(p)); };
    char const* state = m_stopped ? "Process canceled - above limit" : "Full computation - below limit";

    LogLock(true);
    if (first) {
        if (IsLogFileEnabled())
            WriteToLogFile("GeomCompare\n");
        if (IsLogFileEnabled())
            WriteToLogFile("----------------------------------------------\n");
        if (IsLogFileEnabled())
            WriteToLogFile("Geom1 %d faces - Geom2 %d faces\n", m_a ? m_a->GetFaceNbr() : 0,
                           m_b ? m_b->GetFaceNbr() : 0);
    }
    if (IsLogFileEnabled())
        WriteToLogFile(first ? "Hausdorff measure 12 %X %X (%s)\n" : "Hausdorff measure 21 %X %X (%s)\n",
                       address(m_a), address(m_b), state);
    if (IsLogFileEnabled())
        WriteToLogFile("Delta target/computed sample %d (Target %d Computed %d)\n", int(m_target - m_total),
                       int(m_target), int(m_total));
    if (IsLogFileEnabled())
        WriteToLogFile("Vertex sample %d Edge sample %d Face sample %d\n", int(m_vertexSamples),
                       int(m_edgeSamples), int(m_faceSamples));
    if (IsLogFileEnabled())
        WriteToLogFile("Face Distance Count %d PSDist %d Cell Inspected %d\n",
                       int(getClosestFaceDistanceCount.load(std::memory_order_relaxed)),
                       int(getPSDist.load(std::memory_order_relaxed)),
                       int(getClosestFaceCellInspected.load(std::memory_order_relaxed)));
    if (IsLogFileEnabled())
        WriteToLogFile("Timing %s\n", timing);
    if (IsLogFileEnabled())
        WriteToLogFile("Sampling info %s\n", sampling);
    double const normalized = m_normalization > 0.0 ? m_largest / m_normalization : GetRatio();
    if (IsLogFileEnabled())
        WriteToLogFile("Normalized distance %f\n", normalized);
    if (IsLogFileEnabled())
        WriteToLogFile(first ? "Max distance %f\n" : "Max distance  %f\n", m_largest);
    if (IsLogFileEnabled())
        WriteToLogFile(first ? "Mean distance %f\n" : "Mean distance  %f\n", m_mean);
    if (IsLogFileEnabled())
        WriteToLogFile("RMS distance %f\n", m_rms);
    LogLock(false);
}

namespace {

double compare(C3DGeomObject* a, C3DGeomObject* b, double limit, unsigned int flags, uint32_t const* seed) {
    getPSDist.store(0, std::memory_order_relaxed);
    getClosestFaceDistanceCount.store(0, std::memory_order_relaxed);
    getClosestFaceCellInspected.store(0, std::memory_order_relaxed);
    CHausdorff h12(a, b, flags, limit);
    CHausdorff h21(b, a, flags, limit);
    if (seed) {
        h12.SetRandomSeed(*seed);
        h21.SetRandomSeed(*seed ^ 0x9E3779B9u);
    }
    // Only the largest distances make the result; the means and the RMS
    // are measured for the log alone.
    bool const largestOnly = !IsLogFileEnabled();
    h12.SetLargestOnly(largestOnly);
    h21.SetLargestOnly(largestOnly);
    // One direction reports progress, so that the callback hears one count.
    h12.SetProgressReport(true);
    CHausdorff* const directions[2] = {&h12, &h21};
    bool ok[2] = {false, false};
#pragma omp parallel for num_threads(2) schedule(static)
    for (int i = 0; i < 2; ++i) {
        // A failure in one direction (memory, a thrown exception) makes that
        // direction unmeasurable; it must not take the process down.
        try {
            ok[i] = directions[i]->Compute();
        } catch (...) {
            ok[i] = false;
        }
        XDeleteThreadException();
    }
    // Both blocks from this thread, the first direction's heading first.
    h12.WriteLog(true);
    h21.WriteLog(false);
    double const ratio12 = h12.GetRatio(), ratio21 = h21.GetRatio();
    if (!ok[0] || !ok[1] || std::isnan(ratio12) || std::isnan(ratio21))
        return kInfinity;
    return std::max(ratio12, ratio21);
}

}  // namespace

double GeomCompare(C3DGeomObject* a, C3DGeomObject* b, MeshCompareMethod method, double limit, unsigned int flags) {
    (void)method;
    return compare(a, b, limit, flags, nullptr);
}

double GeomCompare(C3DGeomObject* a, C3DGeomObject* b, MeshCompareMethod method, double limit, unsigned int flags,
                   uint32_t randomSeed) {
    (void)method;
    return compare(a, b, limit, flags, &randomSeed);
}

}  // namespace kelvane
