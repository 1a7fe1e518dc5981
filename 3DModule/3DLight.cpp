// Lights: parameters with their defaults and the three icon meshes.
#include "3DModule/3DLight.h"

#include <cmath>
#include <cstring>

#include "3DModule/3DGeomObject.h"
#include "3DModule/3DTools.h"

namespace kelvane {

namespace {

// Keeps a light's parameters as keyed records in its property bag and supplies the icon mesh that
// stands for the light. A getter reads its record or answers with a default from below, and a
// setter only writes the record, without checking the value. The icon is built from fixed point,
// triangle and quad tables the first time the final object is asked for, according to the kind
// stored at that moment, and the light then owns it. Setters leave an icon already stored alone,
// so a new kind or outer angle shows only once a generator runs again and replaces it.
constexpr int kDefaultKind = kLightDirectional;
constexpr double kDefaultIntensity = 1.0;
// Serves both radii, so an absent radius record reads the same as a stored 0.
constexpr double kDefaultRadius = 0.0;
constexpr double kDefaultInnerAngle = 0.0;
// 30 degrees for the whole opening, so a default spot cone leans 15 degrees from its axis on each
// side.
constexpr double kDefaultOuterAngle = 0.5235987755982988;  // pi / 6

// The icons, in the light's object space (the light shines along +y).

// Directional: x, z in +-100, y from -58.33 to 200.
constexpr float kDirectionalPoints[][3] = {
    // 0-16: disc of radius 100 in the plane y = 0, a fan of 16 rim points around point 1
    {92.388f, 0.0f, -38.2683f}, {0.0f, 0.0f, 0.0f}, {100.0f, 0.0f, 0.0f}, {70.7107f, 0.0f, -70.7107f},
    {38.2683f, 0.0f, -92.388f}, {0.0f, 0.0f, -100.0f}, {-38.2683f, 0.0f, -92.388f}, {-70.7107f, 0.0f, -70.7107f},
    {-92.388f, 0.0f, -38.2683f}, {-100.0f, 0.0f, 0.0f}, {-92.388f, 0.0f, 38.2683f}, {-70.7107f, 0.0f, 70.7107f},
    {-38.2683f, 0.0f, 92.388f}, {0.0f, 0.0f, 100.0f}, {38.2683f, 0.0f, 92.388f}, {70.7107f, 0.0f, 70.7107f},
    {92.388f, 0.0f, 38.2683f},
    // 17-37: half ball of radius 58.33: rim at y = 0, a ring of four, the pole
    {58.33f, 0.0f, 0.0f}, {53.8899f, 0.0f, -22.3219f}, {41.2455f, 0.0f, -41.2455f}, {22.3219f, 0.0f, -53.8899f},
    {0.0f, 0.0f, -58.33f}, {-22.3219f, 0.0f, -53.8899f}, {-41.2455f, 0.0f, -41.2455f}, {-53.8899f, 0.0f, -22.3219f},
    {-58.33f, 0.0f, 0.0f}, {-53.8899f, 0.0f, 22.3219f}, {-41.2455f, 0.0f, 41.2455f}, {-22.3219f, 0.0f, 53.8899f},
    {0.0f, 0.0f, 58.33f}, {22.3219f, 0.0f, 53.8899f}, {41.2455f, 0.0f, 41.2455f}, {53.8899f, 0.0f, 22.3219f},
    {29.6394f, -43.7475f, 12.2771f}, {12.2771f, -43.7475f, -29.6394f}, {-29.6394f, -43.7475f, -12.2771f}, {-12.2771f, -43.7475f, 29.6394f},
    {0.0f, -58.33f, 0.0f},
    // 38-69: rod of radius 20: ring at y = 0, ring at y = 200
    {20.0f, 0.0f, 0.0f}, {18.4776f, 0.0f, -7.6537f}, {14.1421f, 0.0f, -14.1421f}, {7.6537f, 0.0f, -18.4776f},
    {0.0f, 0.0f, -20.0f}, {-7.6537f, 0.0f, -18.4776f}, {-14.1421f, 0.0f, -14.1421f}, {-18.4776f, 0.0f, -7.6537f},
    {-20.0f, 0.0f, 0.0f}, {-18.4776f, 0.0f, 7.6537f}, {-14.1421f, 0.0f, 14.1421f}, {-7.6537f, 0.0f, 18.4776f},
    {0.0f, 0.0f, 20.0f}, {7.6537f, 0.0f, 18.4776f}, {14.1421f, 0.0f, 14.1421f}, {18.4776f, 0.0f, 7.6537f},
    {20.0f, 200.0f, 0.0f}, {18.4776f, 200.0f, -7.6537f}, {14.1421f, 200.0f, -14.1421f}, {7.6537f, 200.0f, -18.4776f},
    {0.0f, 200.0f, -20.0f}, {-7.6537f, 200.0f, -18.4776f}, {-14.1421f, 200.0f, -14.1421f}, {-18.4776f, 200.0f, -7.6537f},
    {-20.0f, 200.0f, 0.0f}, {-18.4776f, 200.0f, 7.6537f}, {-14.1421f, 200.0f, 14.1421f}, {-7.6537f, 200.0f, 18.4776f},
    {0.0f, 200.0f, 20.0f}, {7.6537f, 200.0f, 18.4776f}, {14.1421f, 200.0f, 14.1421f}, {18.4776f, 200.0f, 7.6537f},
};
// The disc's centre is row 1, not row 0, so the fan starts with {1, 2, 0} and closes with {1, 16,
// 2}. Corners run counter-clockwise seen from +y; for {1, 2, 0} the cross product of the two edges
// points along +y.
constexpr int kDirectionalTriangles[][3] = {
    {1, 2, 0}, {1, 0, 3}, {1, 3, 4}, {1, 4, 5},
    {1, 5, 6}, {1, 6, 7}, {1, 7, 8}, {1, 8, 9},
    {1, 9, 10}, {1, 10, 11}, {1, 11, 12}, {1, 12, 13},
    {1, 13, 14}, {1, 14, 15}, {1, 15, 16}, {1, 16, 2},
};
// The first 12 quads are the half ball and the other 16 the rod's side. Four ball quads join one
// rim edge to one ring edge, six span two rim edges from a single ring point, which covers all 16
// rim edges (4 + 12), and two meet at pole 37. The rod rings do not repeat their first point, so
// its last quad wraps back to 38 and 54. No face closes the rod's end at y = 200.
constexpr int kDirectionalQuads[][4] = {
    {17, 33, 34, 18}, {34, 20, 19, 18}, {34, 22, 21, 20}, {22, 34, 35, 23},
    {35, 25, 24, 23}, {25, 35, 36, 26}, {36, 28, 27, 26}, {36, 30, 29, 28},
    {30, 36, 33, 31}, {33, 17, 32, 31}, {37, 35, 34, 33}, {37, 33, 36, 35},
    {38, 39, 55, 54}, {39, 40, 56, 55}, {40, 41, 57, 56}, {41, 42, 58, 57},
    {42, 43, 59, 58}, {43, 44, 60, 59}, {44, 45, 61, 60}, {45, 46, 62, 61},
    {46, 47, 63, 62}, {47, 48, 64, 63}, {48, 49, 65, 64}, {49, 50, 66, 65},
    {50, 51, 67, 66}, {51, 52, 68, 67}, {52, 53, 69, 68}, {53, 38, 54, 69},
};

// Omni: a ball, +-100 on every axis.
constexpr float kOmniPoints[][3] = {
    // 0-0: top pole
    {0.0f, 100.0f, 0.0f},
    // 1-25: upper rim at y = 41.42, 24 directions and the first again
    {100.0f, 41.4214f, 0.0f}, {96.5926f, 41.4214f, -25.8819f}, {86.6025f, 41.4214f, -50.0f}, {70.7107f, 41.4214f, -70.7107f},
    {50.0f, 41.4214f, -86.6025f}, {25.8819f, 41.4214f, -96.5926f}, {0.0f, 41.4214f, -100.0f}, {-25.8819f, 41.4214f, -96.5926f},
    {-50.0f, 41.4214f, -86.6025f}, {-70.7107f, 41.4214f, -70.7107f}, {-86.6025f, 41.4214f, -50.0f}, {-96.5926f, 41.4214f, -25.8819f},
    {-100.0f, 41.4214f, 0.0f}, {-96.5926f, 41.4214f, 25.8819f}, {-86.6025f, 41.4214f, 50.0f}, {-70.7107f, 41.4214f, 70.7107f},
    {-50.0f, 41.4214f, 86.6025f}, {-25.8819f, 41.4214f, 96.5926f}, {0.0f, 41.4214f, 100.0f}, {25.8819f, 41.4214f, 96.5926f},
    {50.0f, 41.4214f, 86.6025f}, {70.7107f, 41.4214f, 70.7107f}, {86.6025f, 41.4214f, 50.0f}, {96.5926f, 41.4214f, 25.8819f},
    {100.0f, 41.4214f, 0.0f},
    // 26-50: lower rim at y = -41.42
    {100.0f, -41.4214f, 0.0f}, {96.5926f, -41.4214f, -25.8819f}, {86.6025f, -41.4214f, -50.0f}, {70.7107f, -41.4214f, -70.7107f},
    {50.0f, -41.4214f, -86.6025f}, {25.8819f, -41.4214f, -96.5926f}, {0.0f, -41.4214f, -100.0f}, {-25.8819f, -41.4214f, -96.5926f},
    {-50.0f, -41.4214f, -86.6025f}, {-70.7107f, -41.4214f, -70.7107f}, {-86.6025f, -41.4214f, -50.0f}, {-96.5926f, -41.4214f, -25.8819f},
    {-100.0f, -41.4214f, 0.0f}, {-96.5926f, -41.4214f, 25.8819f}, {-86.6025f, -41.4214f, 50.0f}, {-70.7107f, -41.4214f, 70.7107f},
    {-50.0f, -41.4214f, 86.6025f}, {-25.8819f, -41.4214f, 96.5926f}, {0.0f, -41.4214f, 100.0f}, {25.8819f, -41.4214f, 96.5926f},
    {50.0f, -41.4214f, 86.6025f}, {70.7107f, -41.4214f, 70.7107f}, {86.6025f, -41.4214f, 50.0f}, {96.5926f, -41.4214f, 25.8819f},
    {100.0f, -41.4214f, 0.0f},
    // 51-75: the lower rim again, for the lower cap
    {100.0f, -41.4214f, 0.0f}, {96.5926f, -41.4214f, -25.8819f}, {86.6025f, -41.4214f, -50.0f}, {70.7107f, -41.4214f, -70.7107f},
    {50.0f, -41.4214f, -86.6025f}, {25.8819f, -41.4214f, -96.5926f}, {0.0f, -41.4214f, -100.0f}, {-25.8819f, -41.4214f, -96.5926f},
    {-50.0f, -41.4214f, -86.6025f}, {-70.7107f, -41.4214f, -70.7107f}, {-86.6025f, -41.4214f, -50.0f}, {-96.5926f, -41.4214f, -25.8819f},
    {-100.0f, -41.4214f, 0.0f}, {-96.5926f, -41.4214f, 25.8819f}, {-86.6025f, -41.4214f, 50.0f}, {-70.7107f, -41.4214f, 70.7107f},
    {-50.0f, -41.4214f, 86.6025f}, {-25.8819f, -41.4214f, 96.5926f}, {0.0f, -41.4214f, 100.0f}, {25.8819f, -41.4214f, 96.5926f},
    {50.0f, -41.4214f, 86.6025f}, {70.7107f, -41.4214f, 70.7107f}, {86.6025f, -41.4214f, 50.0f}, {96.5926f, -41.4214f, 25.8819f},
    {100.0f, -41.4214f, 0.0f},
    // 76-76: bottom pole
    {0.0f, -100.0f, 0.0f},
};
// Each rim ends with a copy of its first point, so the fans run straight through: the upper one
// ends with {0, 24, 25} instead of wrapping to 1. The lower fan lists its rim points in falling
// order, {76, 52, 51}, so that its faces also point outwards.
constexpr int kOmniTriangles[][3] = {
    {0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {0, 4, 5},
    {0, 5, 6}, {0, 6, 7}, {0, 7, 8}, {0, 8, 9},
    {0, 9, 10}, {0, 10, 11}, {0, 11, 12}, {0, 12, 13},
    {0, 13, 14}, {0, 14, 15}, {0, 15, 16}, {0, 16, 17},
    {0, 17, 18}, {0, 18, 19}, {0, 19, 20}, {0, 20, 21},
    {0, 21, 22}, {0, 22, 23}, {0, 23, 24}, {0, 24, 25},
    {76, 52, 51}, {76, 53, 52}, {76, 54, 53}, {76, 55, 54},
    {76, 56, 55}, {76, 57, 56}, {76, 58, 57}, {76, 59, 58},
    {76, 60, 59}, {76, 61, 60}, {76, 62, 61}, {76, 63, 62},
    {76, 64, 63}, {76, 65, 64}, {76, 66, 65}, {76, 67, 66},
    {76, 68, 67}, {76, 69, 68}, {76, 70, 69}, {76, 71, 70},
    {76, 72, 71}, {76, 73, 72}, {76, 74, 73}, {76, 75, 74},
};
// Quad i, counted from 1, is {i, i + 25, i + 26, i + 1}: upper rim point, the one below it, and
// the next pair. The band shares rows 1-25 with the upper cap but uses rows 26-50 at the bottom,
// while the lower cap has 51-75.
constexpr int kOmniQuads[][4] = {
    {1, 26, 27, 2}, {2, 27, 28, 3}, {3, 28, 29, 4}, {4, 29, 30, 5},
    {5, 30, 31, 6}, {6, 31, 32, 7}, {7, 32, 33, 8}, {8, 33, 34, 9},
    {9, 34, 35, 10}, {10, 35, 36, 11}, {11, 36, 37, 12}, {12, 37, 38, 13},
    {13, 38, 39, 14}, {14, 39, 40, 15}, {15, 40, 41, 16}, {16, 41, 42, 17},
    {17, 42, 43, 18}, {18, 43, 44, 19}, {19, 44, 45, 20}, {20, 45, 46, 21},
    {21, 46, 47, 22}, {22, 47, 48, 23}, {23, 48, 49, 24}, {24, 49, 50, 25},
};

// Spot: a body below the origin, a cone of length 200 along +y and a disc of
// radius 100 at its apex.
constexpr float kSpotPoints[][3] = {
    // 0-15: body: a ring of radius 50 at y = 0
    {50.0f, 0.0f, 0.0f}, {46.194f, 0.0f, -19.1342f}, {35.3553f, 0.0f, -35.3553f}, {19.1342f, 0.0f, -46.194f},
    {0.0f, 0.0f, -50.0f}, {-19.1342f, 0.0f, -46.194f}, {-35.3553f, 0.0f, -35.3553f}, {-46.194f, 0.0f, -19.1342f},
    {-50.0f, 0.0f, 0.0f}, {-46.194f, 0.0f, 19.1342f}, {-35.3553f, 0.0f, 35.3553f}, {-19.1342f, 0.0f, 46.194f},
    {0.0f, 0.0f, 50.0f}, {19.1342f, 0.0f, 46.194f}, {35.3553f, 0.0f, 35.3553f}, {46.194f, 0.0f, 19.1342f},
    // 16-36: body: a ring of radius 45 at y = -25, a ring of four and the pole
    {45.0f, -25.0f, 0.0f}, {41.5746f, -25.0f, -17.2208f}, {31.8198f, -25.0f, -31.8198f}, {17.2208f, -25.0f, -41.5746f},
    {0.0f, -25.0f, -45.0f}, {-17.2208f, -25.0f, -41.5746f}, {-31.8198f, -25.0f, -31.8198f}, {-41.5746f, -25.0f, -17.2208f},
    {-45.0f, -25.0f, 0.0f}, {-41.5746f, -25.0f, 17.2208f}, {-31.8198f, -25.0f, 31.8198f}, {-17.2208f, -25.0f, 41.5746f},
    {0.0f, -25.0f, 45.0f}, {17.2208f, -25.0f, 41.5746f}, {31.8198f, -25.0f, 31.8198f}, {41.5746f, -25.0f, 17.2208f},
    {22.866f, -51.25f, 9.4714f}, {9.4714f, -51.25f, -22.866f}, {-22.866f, -51.25f, -9.4714f}, {-9.4714f, -51.25f, 22.866f},
    {0.0f, -60.0f, 0.0f},
    // 37-68: cone: 16 pairs of a rim point and the apex, set from the outer angle
    {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f},
    {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f},
    {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f},
    {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f},
    {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f},
    {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f},
    {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f},
    {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f},
    // 69-85: disc of radius 100 in the plane y = 0, 16 rim points and the centre
    {100.0f, 0.0f, 0.0f}, {92.388f, 0.0f, -38.2683f}, {70.7107f, 0.0f, -70.7107f}, {38.2683f, 0.0f, -92.388f},
    {0.0f, 0.0f, -100.0f}, {-38.2683f, 0.0f, -92.388f}, {-70.7107f, 0.0f, -70.7107f}, {-92.388f, 0.0f, -38.2683f},
    {-100.0f, 0.0f, 0.0f}, {-92.388f, 0.0f, 38.2683f}, {-70.7107f, 0.0f, 70.7107f}, {-38.2683f, 0.0f, 92.388f},
    {0.0f, 0.0f, 100.0f}, {38.2683f, 0.0f, 92.388f}, {70.7107f, 0.0f, 70.7107f}, {92.388f, 0.0f, 38.2683f},
    {0.0f, 0.0f, 0.0f},
};
// The first 16 triangles are the cone: rim point, its own apex row, next rim point, so triangle i
// is {37 + 2i, 38 + 2i, 39 + 2i} and the last one returns to 37. The other 16 fan out around the
// disc's centre, row 85. These numbers depend on the pair layout that GenerateSpotLight fills.
constexpr int kSpotTriangles[][3] = {
    {37, 38, 39}, {39, 40, 41}, {41, 42, 43}, {43, 44, 45},
    {45, 46, 47}, {47, 48, 49}, {49, 50, 51}, {51, 52, 53},
    {53, 54, 55}, {55, 56, 57}, {57, 58, 59}, {59, 60, 61},
    {61, 62, 63}, {63, 64, 65}, {65, 66, 67}, {67, 68, 37},
    {85, 69, 70}, {85, 70, 71}, {85, 71, 72}, {85, 72, 73},
    {85, 73, 74}, {85, 74, 75}, {85, 75, 76}, {85, 76, 77},
    {85, 77, 78}, {85, 78, 79}, {85, 79, 80}, {85, 80, 81},
    {85, 81, 82}, {85, 82, 83}, {85, 83, 84}, {85, 84, 69},
};
// The first 16 quads join the body's two rings. The remaining 12 close its lower end with the same
// pattern as the directional half ball, each index one less: {17, 33, 34, 18} there is {16, 32,
// 33, 17} here.
constexpr int kSpotQuads[][4] = {
    {0, 16, 17, 1}, {1, 17, 18, 2}, {2, 18, 19, 3}, {3, 19, 20, 4},
    {4, 20, 21, 5}, {5, 21, 22, 6}, {6, 22, 23, 7}, {7, 23, 24, 8},
    {8, 24, 25, 9}, {9, 25, 26, 10}, {10, 26, 27, 11}, {11, 27, 28, 12},
    {12, 28, 29, 13}, {13, 29, 30, 14}, {14, 30, 31, 15}, {15, 31, 16, 0},
    {16, 32, 33, 17}, {33, 19, 18, 17}, {33, 21, 20, 19}, {21, 33, 34, 22},
    {34, 24, 23, 22}, {24, 34, 35, 25}, {35, 27, 26, 25}, {35, 29, 28, 27},
    {29, 35, 32, 30}, {32, 16, 31, 30}, {36, 34, 33, 32}, {36, 32, 35, 34},
};
// Must match the row where the cone pairs begin in kSpotPoints and the indexes in kSpotTriangles.
constexpr int kSpotConeFirstPoint = 37;
// The pairs fill rows 37 to 68, since 37 + 2 * 16 = 69 is the disc's first row. A larger count
// would overwrite the disc.
constexpr int kSpotConePairs = 16;
constexpr double kSpotConeLength = 200.0;
// Directions of the cone's rim points, 22.5 degrees apart, scaled to 100:
// 100 sin 22.5, sin 45, cos 22.5 and 1.
constexpr float kSpotRimDirections[kSpotConePairs][2] = {
    {100.0f, 0.0f},        {92.388f, -38.2683f},  {70.7107f, -70.7107f}, {38.2683f, -92.388f},
    {0.0f, -100.0f},       {-38.2683f, -92.388f}, {-70.7107f, -70.7107f}, {-92.388f, -38.2683f},
    {-100.0f, 0.0f},       {-92.388f, 38.2683f},  {-70.7107f, 70.7107f}, {-38.2683f, 92.388f},
    {0.0f, 100.0f},        {38.2683f, 92.388f},   {70.7107f, 70.7107f},  {92.388f, 38.2683f},
};

// Point count of a table of xyz rows.
template <size_t N>
constexpr size_t RowCount(float const (&)[N][3]) {
    // The count comes from the array's type and no element is read, so it can serve as an array
    // bound and in the assertions below.
    return N;
}

// 17 disc rows, 21 half ball rows and 32 rod rows. The tables take their size from their rows, so
// a lost or added row would compile and shift what the face indexes after it refer to; these
// checks stop that.
static_assert(RowCount(kDirectionalPoints) == 70, "directional icon points");
// One pole, three rims of 25 rows, and the other pole.
static_assert(RowCount(kOmniPoints) == 77, "omni icon points");
// 16 + 21 rows of body, 32 of cone and 17 of disc.
static_assert(RowCount(kSpotPoints) == 86, "spot icon points");

// The stored double, or the default when no double record of the key exists.
double BagDouble(CCustomData const& bag, uint32_t key, double defaultValue) {
    double value = 0;
    bag.GetDouble(key, value, defaultValue);
    return value;
}

// Taking the tables by reference to array keeps their bounds in the type. With plain pointers, the
// sizeof expressions below would give the size of a pointer.
template <size_t P, size_t T, size_t Q>
C3DObject* MeshOf(float const (&points)[P][3], int const (&triangles)[T][3], int const (&quads)[Q][4]) {
    // The sizes passed are in bytes, not rows: with four-byte floats and ints, the omni icon
    // passes 924, 576 and 384.
    return CreateObjectFromArrays(&points[0][0], sizeof points, &triangles[0][0], sizeof triangles, &quads[0][0],
                                  sizeof quads);
}

}  // namespace

// Makes no icon: m_displayable stays null until GetFinalObject or a generator fills it.
C3DLight::C3DLight() {
    m_kind = kObjectLight;
    // Or-ed in, so property bits set by the base constructor survive.
    m_properties |= kObjectCameraOrLight;
}

// The light owns its icon, so a pointer obtained from GetFinalObject must not outlive the light.
// The pointer is null here if no icon was ever made.
C3DLight::~C3DLight() { DeleteMe(m_displayable); }

// ---- parameters -------------------------------------------------------------------

int C3DLight::GetLightKind() const {
    int value = 0;
    m_customData.GetInt(kLightKindKey, value, kDefaultKind);
    // Returned as stored, even if it is none of the enum's values; GetFinalObject handles such a
    // number in its default case.
    return value;
}
void C3DLight::SetLightKind(int kind) { m_customData.SetInt(kLightKindKey, kind); }

CRGBColor C3DLight::GetColor() const {
    // Left as constructed, this is the fallback answer when the record is missing or has another
    // size.
    CRGBColor color;
    // Uninitialised on purpose of the check below: the bytes are read only after GetBinary reports
    // success.
    unsigned char bytes[4];
    // Only a record of exactly four bytes is a colour.
    if (m_customData.GetBinary(kLightColorKey, bytes, sizeof bytes))
        color.SetColor4(bytes);
    return color;
}
void C3DLight::SetColor(CRGBColor const& color) {
    // Spelling out the order fixes the record as r, g, b, a whatever the member layout of
    // CRGBColor; GetColor passes the bytes on in this same order.
    unsigned char const bytes[4] = {color.red, color.green, color.blue, color.alpha};
    m_customData.SetBinary(kLightColorKey, bytes, sizeof bytes);
}

double C3DLight::GetIntensity() const { return BagDouble(m_customData, kLightIntensityKey, kDefaultIntensity); }
void C3DLight::SetIntensity(double intensity) { m_customData.SetDouble(kLightIntensityKey, intensity); }
double C3DLight::GetInnerRadius() const { return BagDouble(m_customData, kLightInnerRadiusKey, kDefaultRadius); }
void C3DLight::SetInnerRadius(double radius) { m_customData.SetDouble(kLightInnerRadiusKey, radius); }
double C3DLight::GetOuterRadius() const { return BagDouble(m_customData, kLightOuterRadiusKey, kDefaultRadius); }
void C3DLight::SetOuterRadius(double radius) { m_customData.SetDouble(kLightOuterRadiusKey, radius); }

// Removing the records, rather than storing zeros, returns both radii to their defaults, as if
// they had never been set.
bool C3DLight::ClearAttenuation() {
    m_customData.RemoveCustom(kLightInnerRadiusKey);
    // The result speaks for the outer radius alone: a light that had only an inner record gets the
    // answer for the absent outer one.
    return m_customData.RemoveCustom(kLightOuterRadiusKey);
}

// Has no influence on the icon, whose cone follows the outer angle only.
double C3DLight::GetInnerAngle() const { return BagDouble(m_customData, kLightInnerAngleKey, kDefaultInnerAngle); }
void C3DLight::SetInnerAngle(double radians) { m_customData.SetDouble(kLightInnerAngleKey, radians); }
double C3DLight::GetOuterAngle() const { return BagDouble(m_customData, kLightOuterAngleKey, kDefaultOuterAngle); }
void C3DLight::SetOuterAngle(double radians) { m_customData.SetDouble(kLightOuterAngleKey, radians); }

// ---- icons ------------------------------------------------------------------------

C3DBaseObject* C3DLight::GetFinalObject(bool detach) {
    (void)detach;
    // Only an empty slot triggers a build, so repeated calls return the same mesh until a
    // generator replaces it.
    if (!m_displayable) {
        switch (GetLightKind()) {
            case kLightDirectional: GenerateDirectionalLight(); break;
            case kLightOmni: GenerateOmniLight(); break;
            case kLightSpot: GenerateSpotLight(); break;
            default: break;  // no icon: nothing is stored, a later kind still gets one
        }
    }
    return m_displayable;
}

// Takes over ownership of the mesh. Callers build it before this call, so if building throws, the
// old icon is still in place. The argument must not be the mesh already stored, which is released
// first.
void C3DLight::StoreDisplayable(C3DObject* mesh) {
    DeleteMe(m_displayable);
    m_displayable = mesh;
}

// Does not consult or change the stored kind: called directly, it makes GetFinalObject return this
// icon whatever the kind is.
void C3DLight::GenerateDirectionalLight() {
    StoreDisplayable(MeshOf(kDirectionalPoints, kDirectionalTriangles, kDirectionalQuads));
}

void C3DLight::GenerateOmniLight() { StoreDisplayable(MeshOf(kOmniPoints, kOmniTriangles, kOmniQuads)); }

void C3DLight::GenerateSpotLight() {
    // Each light has its own outer angle while the table is constant and shared, so the cone is
    // worked out in a local copy.
    float points[RowCount(kSpotPoints)][3];
    // Brings in the body and disc rows, which stay as they are; the loop below fills in the cone
    // rows.
    std::memcpy(points, kSpotPoints, sizeof points);
    // Twice the tangent of half the outer angle: the rim radius over 100.
    float const b = float(std::tan(GetOuterAngle() * 0.5) * kSpotConeLength / 100.0);
    // With the default angle pi / 6, b is tan(15 degrees) * 200 / 100 = 0.5359, which puts the rim
    // at radius 53.59. An angle of pi / 2 gives b = 2 and radius 200.
    for (int i = 0; i < kSpotConePairs; ++i) {
        // Even offsets are rim points and odd ones apexes: i = 0 gives rows 37 and 38, i = 15
        // gives 67 and 68.
        float* const rim = points[kSpotConeFirstPoint + 2 * i];
        float* const apex = points[kSpotConeFirstPoint + 2 * i + 1];
        rim[0] = kSpotRimDirections[i][0] * b;
        // The length is fixed, so a wider angle spreads the rim without moving it along the axis.
        rim[1] = float(kSpotConeLength);
        rim[2] = kSpotRimDirections[i][1] * b;
        // The apex sits at the origin, in the plane of the disc and of the body's upper ring.
        apex[0] = apex[1] = apex[2] = 0.0f;
    }
    // The local array has the same row count in its type as the table, so MeshOf sizes it
    // correctly.
    StoreDisplayable(MeshOf(points, kSpotTriangles, kSpotQuads));
}

KELVANE_IMPLEMENT_RUNTIME_CREATE(C3DLight, C3DBaseObject, 1)

}  // namespace kelvane
