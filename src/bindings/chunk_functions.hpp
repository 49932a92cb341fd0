#pragma once

// The kernels of chunked segmentation, registered by the module (defined in
// chunk_functions.cpp, compiled on its own).

#include <pybind11/pybind11.h>

namespace zub {

void registerChunkFunctions(pybind11::module_& module);

}  // namespace zub
