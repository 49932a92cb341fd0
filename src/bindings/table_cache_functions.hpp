/*
 * Gives Python two functions over the one cache that srm::TableCache::shared() returns: one
 * empties it of idle tables and reports the bytes freed, the other only reads the idle total. The
 * docstrings are constants that the registration function attaches while the module is being
 * initialised.
 */
#pragma once

// zub_srm.release_memory() and zub_srm.cached_memory(): what the table cache
// of zub_srm.segment() holds, and how to hand it back to the system.

#include <pybind11/pybind11.h>

#include <cstddef>

#include "srm/table_cache.hpp"

namespace zub {

namespace py = pybind11;

inline const char* const kReleaseMemoryDoc = R"doc(release_memory()

Free the working tables that `segment` keeps for its next calls.

Each thread keeps the tables of its last calls (up to 512 MiB in all, less
than a call on the largest image needs), so that its next calls on images
of about the same size skip allocating and zeroing fresh memory, and the
merge test's table of terms for its last image size (8 bytes for each region
size up to 65535, the pixel count at most), so that its next call on an image
of that size skips computing it. They are freed when their thread ends, when
they have gone unused for 10 seconds and the cache is used again, and by this
function, which frees the idle tables of every thread at once. Calls still
running keep theirs, and so does a segmenter object (such as `SRM2D_u8`) for
as long as it lives.

Returns
-------
int
    The bytes freed.

See Also
--------
cached_memory : the bytes the cache holds.
)doc";

// The limit is typed by hand, 512 * 1024 * 1024 = 536870912, and appears in the text above too, so
// a change to the cache's limit must reach both.
inline const char* const kCachedMemoryDoc = R"doc(cached_memory()

The bytes of working tables that `segment` keeps for its next calls.

Returns
-------
int
    The bytes of the idle tables of every thread, at most 536870912
    (512 MiB); see `release_memory`.
)doc";

inline void registerTableCacheFunctions(py::module_& module) {
    py::options options;
    // The setting ends when `options` is destroyed on return, so functions registered elsewhere
    // keep their generated signatures.
    options.disable_function_signatures();  // the docstrings start with their own
    module.def(
        "release_memory",
        [] {
            // Other Python threads can run while the tables are freed. The lambda must touch no
            // Python object: pybind11 turns the count into an int after it returns, with the GIL
            // held again.
            py::gil_scoped_release unlocked;
            return srm::TableCache::shared().release();
        },
        kReleaseMemoryDoc);
    module.def("cached_memory", [] { return srm::TableCache::shared().idleBytes(); }, kCachedMemoryDoc);
}

}  // namespace zub
