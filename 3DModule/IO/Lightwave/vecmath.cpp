// The 3-vector helpers of the LightWave loader (see vecmath.h).
#include "3DModule/IO/Lightwave/vecmath.h"

#include <cmath>

// Small arithmetic on caller-owned float triples, with normalize taking its length from dot.
float dot(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// result must not overlap a or b, because result[0] is written before the later components read
// the inputs.
void cross(const float a[3], const float b[3], float result[3]) {
    result[0] = a[1] * b[2] - a[2] * b[1];
    result[1] = a[2] * b[0] - a[0] * b[2];
    result[2] = a[0] * b[1] - a[1] * b[0];
}

void normalize(float v[3]) {
    float const length = std::sqrt(dot(v, v));
    if (length > 0.0f) {
        v[0] /= length;
        v[1] /= length;
        v[2] /= length;
    }
}
