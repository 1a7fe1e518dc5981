// The 3-vector helpers of the LightWave loader's normal computation; a vector
// is three consecutive floats x, y, z.
#pragma once

float dot(const float a[3], const float b[3]);
void cross(const float a[3], const float b[3], float result[3]);
// Scales to unit length; a zero vector is left unchanged.
void normalize(float v[3]);
