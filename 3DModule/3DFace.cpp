// The 3D face view: geometry of one face from its corner points.
#include "3DModule/3DFace.h"

#include <cmath>

#include "3DModule/3DPointList.h"
#include "3DModule/NewellNormal.h"
#include "3DModule/GeomInfo.h"
#include "3DModule/PointList.h"

namespace kelvane {

namespace {

// How far a Newell sum must stand out of its face's squared size to give a
// direction where it falls under the absolute floor of 1e-15: float
// rounding of the corners makes a straight face's sum a few 1e-7 of it.
constexpr double kSmallFaceSignificance = 1e-5;

// The unit normal of a face too small for the absolute floor (sides below
// about 3e-8) whose Newell sum still stands out of the rounding of its own
// size; false for a face that is straight or a point at any size. The sum
// is scaled up before it is normalised, whose own floor it is under too.
bool smallFaceDirection(C3DPointList const& points, int const* indexes, int count, C3DTVector<float>& normal) {
    if (count < 3)
        return false;
    C3DTPoint<float> const& origin = points[indexes[0]];
    float nx = 0.0f, ny = 0.0f, nz = 0.0f;
    double extent = 0.0;
    for (int i = 0; i < count; ++i) {
        C3DTPoint<float> const& p = points[indexes[i]];
        AddNewellTerm(p, points[indexes[i + 1 == count ? 0 : i + 1]], origin, nx, ny, nz);
        extent = std::fmax(extent, std::fmax(std::fabs(double(p.x - origin.x)),
                                             std::fmax(std::fabs(double(p.y - origin.y)),
                                                       std::fabs(double(p.z - origin.z)))));
    }
    double const largest = std::fmax(std::fabs(double(nx)), std::fmax(std::fabs(double(ny)), std::fabs(double(nz))));
    if (!std::isfinite(largest) || !(largest > kSmallFaceSignificance * extent * extent))
        return false;
    normal = C3DTVector<float>(float(nx / largest), float(ny / largest), float(nz / largest));
    normal.Normalize();
    return true;
}

}  // namespace

C3DPointList const* C3DFace::Corners(CGeomInfo const* context) const {
    C3DPointList const* points =
        context ? dynamic_cast<C3DPointList const*>(context->GetSrcPointList(false)) : nullptr;
    if (!points)
        return nullptr;
    for (int k = 0; k < m_count; ++k)
        if (m_indexes[k] < 0 || m_indexes[k] >= points->GetCount())
            return nullptr;
    return points;
}

void C3DFace::GetCenter(CGeomInfo const* context, C3DTPoint<float>& output) const {
    output = C3DTPoint<float>();
    C3DPointList const* points = Corners(context);
    if (!points || m_count == 0)
        return;
    double sx = 0.0, sy = 0.0, sz = 0.0;
    for (int k = 0; k < m_count; ++k) {
        C3DTPoint<float> const& p = (*points)[m_indexes[k]];
        sx += p.x;
        sy += p.y;
        sz += p.z;
    }
    output.Set(float(sx / m_count), float(sy / m_count), float(sz / m_count));
}

bool C3DFace::GetNormal(CGeomInfo const* context, C3DTVector<float>& normal, bool normalize) const {
    normal = C3DTVector<float>(1.0f, 0.0f, 0.0f);
    C3DPointList const* points = Corners(context);
    if (!points || m_count < 3)
        return false;
    // A corner that is not a finite number gives no direction: degenerate,
    // rather than a NaN normal that smoothing would spread to the neighbours.
    return NewellNormal(*points, m_indexes, m_count, normal, normalize);
}

double C3DFace::GetCompacityFactor(CGeomInfo const* context) const {
    C3DPointList const* points = Corners(context);
    if (!points || m_count < 3)
        return 0.0;
    return points->GetCompacityFactor(m_indexes);
}

double C3DFace::Area(CGeomInfo const* context) const {
    C3DPointList const* points = Corners(context);
    if (!points || m_count < 3)
        return 0.0;
    C3DTPoint<float> const& p0 = (*points)[m_indexes[0]];
    C3DTVector<float> const a = (*points)[m_indexes[1]] - p0;
    C3DTVector<float> const b = (*points)[m_indexes[2]] - p0;
    double const cx = double(a.y) * b.z - double(a.z) * b.y;
    double const cy = double(a.z) * b.x - double(a.x) * b.z;
    double const cz = double(a.x) * b.y - double(a.y) * b.x;
    return 0.5 * std::sqrt(cx * cx + cy * cy + cz * cz);
}

bool C3DFace::IsPlane(CGeomInfo const* context) const {
    (void)context;
    return true;
}

void C3DFace::GetPlane(CGeomInfo const* context, C4DTVector<float>& plane) const {
    C3DPointList const* points = Corners(context);
    if (!points || m_count < 3) {
        plane = C4DTVector<float>(1.0f, 0.0f, 0.0f, 1.0f);
        return;
    }
    plane.InitPlane((*points)[m_indexes[0]], (*points)[m_indexes[1]], (*points)[m_indexes[2]], true);
}

bool C3DFace::IsConvex(CGeomInfo const* context) const {
    if (m_count <= 3)
        return true;
    C3DPointList const* points = Corners(context);
    if (!points)
        return true;
    auto corner = [&](int i) -> C3DTPoint<float> const& { return (*points)[m_indexes[i % m_count]]; };
    // The turn at corner 1 is the reference; every other turn must agree in
    // sign (collinear corners give a zero turn and agree with any).
    C3DTVector<float> const reference = (corner(1) - corner(0)).Cross(corner(2) - corner(1));
    for (int i = 2; i <= m_count; ++i) {
        C3DTVector<float> const turn = (corner(i) - corner(i - 1)).Cross(corner(i + 1) - corner(i));
        if (reference.Dot(turn) < 0.0)
            return false;
    }
    return true;
}

void C3DFace::Get2DCoordinates(CGeomInfo const* context, C2DPointList& output) const {
    C3DPointList const* points = Corners(context);
    if (!points || m_count < 2)
        return;
    // Every point starts at the origin, so that a degenerate face (which gets
    // no coordinates) leaves no stale ones from an earlier face behind.
    output.SetSize(m_count, true, -1);
    for (int i = 0; i < m_count; ++i) {
        output[i].x = 0.0f;
        output[i].y = 0.0f;
    }
    // A face whose normal falls under the floor only for its small size is
    // still projected in its plane: cut as a fan around its third corner
    // instead, a concave face gets triangles outside it.
    C3DTVector<float> normal;
    if (!GetNormal(context, normal, true) && !smallFaceDirection(*points, m_indexes, m_count, normal))
        return;
    C3DTPoint<float> const& p0 = (*points)[m_indexes[0]];
    C3DTVector<float> u = (*points)[m_indexes[1]] - p0;
    for (int k = 2; u.IsNull() && k < m_count; ++k)
        u = (*points)[m_indexes[k]] - p0;
    C3DTVector<float> v = normal.Cross(u);
    v.Normalize();
    u.Normalize();
    for (int i = 1; i < m_count; ++i) {
        C3DTVector<float> const d = (*points)[m_indexes[i]] - p0;
        C2DTPoint<float>& out = output[i];
        out.x = float(u.Dot(d));
        out.y = float(v.Dot(d));
    }
}

bool C3DFace::HasMaterialWord() const {
    CElementArray const* main = m_list ? m_list->GetDataChunks().GetMainChunk() : nullptr;
    return m_properties && main && main->GetSizeOfElement() >= 2 * sizeof(uint32_t);
}

void C3DFace::SetMaterialID(unsigned int material) {
    if (HasMaterialWord())
        m_properties[1] = material;
}

unsigned int C3DFace::GetMaterialID() const { return HasMaterialWord() ? m_properties[1] : 0xFFFFFFFF; }

}  // namespace kelvane
