// Shared helpers of the matrix and quaternion tests: element-wise matrix
// comparison and reproducible random transforms.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "3DModule/4x4Matrix.h"

namespace kelvane {
namespace testing_math {

inline ::testing::AssertionResult MatricesNear(C4x4TMatrix<float> const& a, C4x4TMatrix<float> const& b,
                                               double tolerance) {
    for (int i = 0; i < 16; ++i) {
        if (!(std::fabs(double(a[i]) - double(b[i])) <= tolerance)) {
            return ::testing::AssertionFailure() << "element " << i << ": " << a[i] << " vs " << b[i];
        }
    }
    return ::testing::AssertionSuccess();
}

inline C4x4TMatrix<float> MatrixFromRows(std::initializer_list<float> values) {
    float v[16] = {};
    int i = 0;
    for (float f : values) v[i++] = f;
    return C4x4TMatrix<float>(v);
}

// Random rotation (about a random axis) times a random scale, with a random
// translation; scale factors keep away from zero, negative when asked.
inline C4x4TMatrix<float> RandomAffine(std::mt19937& rng, bool negativeScale) {
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_real_distribution<double> scale(0.3, 3.0);
    C4x4TMatrix<float> rotation;
    rotation.InitRotation(unit(rng) * 3.0, unit(rng), unit(rng), unit(rng) + 1.5);
    C4x4TMatrix<float> stretchRotation;
    stretchRotation.InitRotation(unit(rng) * 3.0, unit(rng) + 1.5, unit(rng), unit(rng));
    C4x4TMatrix<float> inverse;
    EXPECT_TRUE(stretchRotation.Inverse(inverse));
    C4x4TMatrix<float> k;
    k.PostScale(scale(rng) * (negativeScale ? -1.0 : 1.0), scale(rng), scale(rng));
    C4x4TMatrix<float> result = inverse * k * stretchRotation * rotation;
    result.SetTranslation(float(unit(rng) * 10.0), float(unit(rng) * 10.0), float(unit(rng) * 10.0));
    return result;
}

}  // namespace testing_math
}  // namespace kelvane
