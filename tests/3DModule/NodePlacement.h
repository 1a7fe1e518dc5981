// Placing scene nodes in tests: a matrix key at time 0, as a user's move of
// the node leaves it.
#pragma once

#include "3DModule/3DKeyframe.h"
#include "3DModule/3DSceneNode.h"

namespace kelvane {
namespace scene_testing {

inline void SetTimeZeroMatrix(C3DSceneNode* node, C4x4TMatrix<float> const& matrix) {
    static_cast<C3DMatrixKey*>(node->CreateKey(0, kKeyMatrix, 0))->SetMatrix(matrix);
    node->KeyframesChanged(kKeyMatrix);
}

inline void Translate(C3DSceneNode* node, float x, float y, float z) {
    C4x4TMatrix<float> matrix;
    matrix.SetTranslation(x, y, z);
    SetTimeZeroMatrix(node, matrix);
}

}  // namespace scene_testing
}  // namespace kelvane
