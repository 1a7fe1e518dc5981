// The project's producer of multiresolution streams: it walks a
// multiresolution object up from its coarsest level, writing one atom for the
// coarsest mesh and then one atom per collapse undone, a key atom every k.
#pragma once

#include "ToolsModule/XExport.h"

namespace kelvane {

class CMRContractionsCreator;
class CMultiresolutionObject1;

// Builds the stream of the object into the writer (the object ends at full
// detail). False when the object has no record, is not in progressive order,
// or a step cannot be written in the stream's terms (a corner that does not
// become the step's new point).
KELVANE_API bool WriteMultiresolutionStream(CMultiresolutionObject1& object, unsigned int keyEvery,
                                            CMRContractionsCreator& writer);

}  // namespace kelvane
