// The Python module zub_srm: six segmenter classes, one per dimension and
// pixel type, the function segment() that picks one for an array, and the
// kernels that zub_srm_dask schedules to segment an array chunk by chunk, and the
// version. This file only registers them; the algorithms live in srm/.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

#include "chunk_functions.hpp"
#include "segment_function.hpp"
#include "srm/srm2d.hpp"
#include "srm/srm3d.hpp"
#include "table_cache_functions.hpp"

namespace py = pybind11;

namespace {

template <class Segmenter, typename T>
void register_segmenter(py::module_& module, const std::string& name) {
    py::class_<Segmenter>(module, name.c_str())
        .def(py::init<const ImageArray<T>&, double>(), py::arg("image"), py::arg("Q"))
        .def("segment", &Segmenter::segment)
        .def("get_result", &Segmenter::getSegmentation);
}

}  // namespace

template <typename T>
void wrap_srm3d(py::module_& module, const std::string& suffix) {
    register_segmenter<SRM3D<T>, T>(module, "SRM3D_" + suffix);
}

template <typename T>
void wrap_srm2d(py::module_& module, const std::string& suffix) {
    register_segmenter<SRM2D<T>, T>(module, "SRM2D_" + suffix);
}

PYBIND11_MODULE(zub_srm, m) {
    m.doc() = "Statistical Region Merging (SRM) Segmentation module";
    wrap_srm3d<unsigned char>(m, "u8");
    wrap_srm3d<unsigned short>(m, "u16");
    wrap_srm3d<unsigned int>(m, "u32");
    wrap_srm2d<unsigned char>(m, "u8");
    wrap_srm2d<unsigned short>(m, "u16");
    wrap_srm2d<unsigned int>(m, "u32");
    zub::registerSegment(m);
    zub::registerChunkFunctions(m);
    zub::registerTableCacheFunctions(m);
    m.attr("__version__") = ZUB_SRM_VERSION;
}
