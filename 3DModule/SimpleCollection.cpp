// The packed collections used by the mesh model, built once here: face index
// pools and point-to-face graphs, grid cell values, point-material graphs.
#include "3DModule/SimpleCollection.h"

namespace kelvane {

template class CSimpleCollection<int, unsigned short>;
template class CSimpleCollection<int, unsigned int>;
template class CSimpleCollection<unsigned int, unsigned short>;

}  // namespace kelvane
