// Hausdorff comparison of two triangle meshes. Each direction (CHausdorff)
// samples the points, edges and faces of one mesh and measures, for every
// sample, the distance to the closest triangle of the other mesh through a
// face grid of its own. GeomCompare runs both directions at once on two
// parallel-loop threads and returns the larger of the two largest
// distances, divided by the size of the meshes; a distance limit stops the
// sampling of a direction early.
#pragma once

#include <cstdint>
#include <optional>
#include <random>

#include "3DModule/3DPoint.h"
#include "3DModule/GeomInfo.h"
#include "ToolsModule/BitArray.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XProgress.h"

namespace kelvane {

class C3DGeomObject;
class C3DFaceGridMap;

// How two meshes are compared; the comparison does not depend on it.
enum MeshCompareMethod : int {
    kMeshCompareHausdorff = 1,
};

// Flag word of a comparison.
enum _HAUSDORFF_FLAGS : unsigned int {
    kHausdorffVertices = 0x1,       // sample the points
    kHausdorffEdges = 0x2,          // sample along the edges
    kHausdorffFaces = 0x4,          // sample the faces
    kHausdorffUsedPoints = 0x8,     // only points used by active faces
    kHausdorffMonteCarlo = 0x10,    // face samples at random
    kHausdorffSubdivision = 0x20,   // face samples by recursive halving (without 0x10)
    kHausdorffSmallestSide = 0x80,  // normalise by the smallest box side x sqrt(3)
    kHausdorffSamplesMask = 0x70000,
    kHausdorffSamples4 = 0x10000,   // 4 samples per face (10 for 0x40000, else 6)
    kHausdorffSamples10 = 0x40000,
};

// One direction: the distance from the surface of A to that of B.
class KELVANE_API CHausdorff {
public:
    KELVANE_DECLARE_XALLOC

    CHausdorff(C3DGeomObject* a, C3DGeomObject* b, unsigned int flags, double limit);
    ~CHausdorff();
    CHausdorff(CHausdorff const&) = delete;
    CHausdorff& operator=(CHausdorff const&) = delete;

    // Samples A against B; false when either is missing, has no active
    // triangle or has a face of more than 3 corners.
    bool Compute();
    // Measures one sample.
    void AddSample(C3DTPoint<double> const& point);
    // Target count and density (per unit of A's area), one from the other.
    void SetSamplesTarget(unsigned int count);
    void SetSamplesPerAreaUnit(double density);
    // Seed of the random face sampling; without one, the clock seeds it.
    void SetRandomSeed(uint32_t seed);
    // Reports the sample count to the progress callback every 2,500 samples.
    void SetProgressReport(bool on);
    // Measures only what the largest distance needs: a sample with a face of
    // B no farther than the largest distance so far cannot change it (nor
    // stop the sampling), so its search ends on that face. The largest
    // distance, the stop and the counts come out as in a full measure; the
    // mean and the RMS are not measured (0).
    void SetLargestOnly(bool on) { m_largestOnly = on; }

    void VertexSampling();
    void EdgeSampling();
    void MontecarloFaceSampling();
    void SubdivFaceSampling();
    void SimilarFaceSampling();
    void SampleEdge(C3DTPoint<double> const& p, C3DTPoint<double> const& q, int k);
    void AddRandomSample(C3DTPoint<double> const& p0, C3DTPoint<double> const& p1, C3DTPoint<double> const& p2);
    void FaceSubdiv(C3DTPoint<double> const& p0, C3DTPoint<double> const& p1, C3DTPoint<double> const& p2,
                    int level);
    void SimilarTriangles(C3DTPoint<double> const& p0, C3DTPoint<double> const& p1, C3DTPoint<double> const& p2,
                          int k);
    double ComputeMeshArea() const;

    // Results.
    double GetLargest() const { return m_largest; }
    double GetNormalization() const { return m_normalization; }
    // Largest distance over normalisation length (0 when nothing was
    // measured; a zero length gives 0 for distance 0, else +infinity).
    double GetRatio() const;
    double GetMean() const { return m_mean; }
    double GetRms() const { return m_rms; }
    double GetLimit() const { return m_limit; }
    double GetArea() const { return m_area; }
    bool IsStopped() const { return m_stopped; }
    unsigned int GetTarget() const { return m_target; }
    unsigned int GetTotalSamples() const { return m_total; }
    unsigned int GetVertexSamples() const { return m_vertexSamples; }
    unsigned int GetEdgeSamples() const { return m_edgeSamples; }
    unsigned int GetFaceSamples() const { return m_faceSamples; }

    // The log lines of this direction (first: the direction from the first
    // object, with the heading lines).
    void WriteLog(bool first) const;

private:
    // Corners of an active triangle of A, widened to double; false for
    // other faces.
    bool TriangleOf(unsigned int face, C3DTPoint<double>& p0, C3DTPoint<double>& p1,
                    C3DTPoint<double>& p2) const;
    void AddFaceSample(C3DTPoint<double> const& point);
    enum { kFaceSamplingRandom, kFaceSamplingSubdivision, kFaceSamplingLattice };
    void SampleFaces(int method);
    void SeedRandom();

    std::optional<ProcessProgressInfo> m_progress;
    C3DGeomObject* m_a;
    C3DGeomObject* m_b;
    CGeomInfo m_infoA;
    CGeomInfo m_infoB;
    C3DFaceGridMap* m_grid = nullptr;
    double m_normalization = 0.0;
    unsigned int m_flags;
    double m_limit;
    double m_density = 0.0;
    unsigned int m_target = 0;
    unsigned int m_total = 0;
    unsigned int m_faceSamples = 0;
    unsigned int m_edgeSamples = 0;
    unsigned int m_vertexSamples = 0;
    double m_largest;
    double m_mean = 0.0;
    double m_rms = 0.0;
    double m_area = 0.0;
    bool m_stopped = false;
    bool m_largestOnly = false;
    uint64_t m_prepareTime = 0;
    uint64_t m_vertexTime = 0;
    uint64_t m_edgeGraphTime = 0;
    uint64_t m_edgeTime = 0;
    uint64_t m_faceTime = 0;
    // The points used by active faces of A (flag 0x8), kept here rather
    // than in A's point flags, which the other direction may be reading.
    CBitArray m_usedPoints;
    std::mt19937 m_random;
    uint32_t m_seed = 0;
    bool m_seeded = false;
};

// The larger of the two directions' ratios; +infinity when either could not
// be computed. The seeded form fixes the random face sampling of both
// directions.
KELVANE_API double GeomCompare(C3DGeomObject* a, C3DGeomObject* b, MeshCompareMethod method, double limit,
                               unsigned int flags);
KELVANE_API double GeomCompare(C3DGeomObject* a, C3DGeomObject* b, MeshCompareMethod method, double limit,
                               unsigned int flags, uint32_t randomSeed);

}  // namespace kelvane
