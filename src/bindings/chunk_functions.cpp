// The kernels of chunked segmentation, which zub_srm_dask schedules: the
// argument check of segment() for an array of any size, the segmentation of
// one chunk with its halo, and the stitch of the chunks' faces. Internal:
// their names start with an underscore, and only zub_srm_dask calls them.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chunk_functions.hpp"
#include "python_arguments.hpp"
#include "scale_choice.hpp"
#include "segment_function.hpp"
#include "srm/block_segmentation.hpp"
#include "srm/face_stitch.hpp"
#include "srm/float_quantisation.hpp"
#include "srm/noise_estimate.hpp"
#include "srm/segment_options.hpp"
#include "srm/smoothed_order.hpp"

namespace zub {

namespace py = pybind11;

// Turns Python arguments and NumPy arrays into the structs and raw pointers the srm core takes,
// runs a core kernel with the interpreter lock released, and copies the outcome into dicts of
// arrays. The kernels form a chain that Python drives: resolved options, perhaps a scale chosen
// from the chunks' statistics, one description per chunk, the edges of two adjoining faces, then a
// stitch in one go or node by node. The dicts carry what one kernel hands to the next, so a key or
// element type must change in writer and reader together. Lengths and ranges are largely checked
// before the lock is released, since the core indexes plain pointers.
inline const char* const kSegmentOptionsDoc =
    R"doc(_segment_options(image, Q=32.0, *, levels=None, statistical_levels=None, min_size=1, channel_axis=None, data_range=None, order_sigma=None)

Check the arguments of a chunked segmentation as ``segment`` checks its own.

Parameters
----------
image : numpy.ndarray
    Stands for the array to segment: only its dtype and shape are read (a
    view with zero strides over one element will do). Unlike ``segment``,
    any pixel count is taken.
Q, levels, statistical_levels, min_size, data_range, order_sigma
    As for ``segment``.
channel_axis
    As for ``segment``: the chunks then hold every channel (the stand-in has
    the channel axis).

Returns
-------
dict
    ``Q`` (float; None for ``"auto"``, chosen from the chunks'
    statistics by ``_scale_from_statistics``), ``levels``,
    ``statistical_levels`` and ``min_size`` (ints), every default resolved for the dtype (a float image's those of
    its 16-bit quantisation), ``data_range`` (a float image's pair of
    floats, None for integers) and ``order_sigma`` (float, 0 for none).

Raises
------
TypeError, ValueError
    With ``segment``'s messages.
)doc";

// The formula in this text has to agree with what orderReach returns, the size of
// srm::gaussianTaps. By the formula an order_sigma of 1.5 reaches ceil(4.5) + 1 = 6 pixels.
inline const char* const kOrderReachDoc =
    R"doc(_order_reach(order_sigma)

The pixels a pair's key in the order of `order_sigma` reads each way:
``ceil(3 * order_sigma) + 1``, the smoothing's window and the central
differences across the pair, 0 for 0. A chunk's keys are the whole array's
where its block holds that many pixels beyond each face with a neighbour.

Parameters
----------
order_sigma : float
    Resolved, as ``_segment_options`` returns it.

Returns
-------
int
)doc";

// The signature on the first line is written by hand because registerChunkFunctions turns off the
// generated ones. Its defaults, such as order_sigma=0.0 and interior_min_size=1, must be kept
// equal to those given with py::arg there. The entries named under Returns are written by
// segmentBlockAs and faceDict and read back by faceEdges and stitchFaces.
inline const char* const kSegmentBlockDoc =
    R"doc(_segment_block(block, *, core_start, core_shape, block_origin, array_shape, low_neighbours, high_neighbours, Q, levels, statistical_levels, min_size, data_range=None, order_sigma=0.0, mask=None, pixel_count=None, interior_min_size=1, min_size_noise=0.0)

Segment one chunk of a larger array, with the halo around it.

Runs the walk of ``segment`` over the whole block, with the merge test of the
whole array (its pixel count and level counts), and describes the result in
the block's core, the chunk. The interpreter lock is released meanwhile.

Parameters
----------
block : numpy.ndarray
    2-D or 3-D, uint8, uint16 or uint32, or float32 or float64 quantised
    over `data_range` as ``segment`` quantises an image (ValueError for a
    value it refuses): the chunk and its halo; with one more axis, last, of
    1 to 4 channels, segmented together as ``segment`` segments colour.
core_start, core_shape : tuple of int
    The chunk within the block, by array axis.
block_origin : tuple of int
    The array coordinates of the block's first pixel.
array_shape : tuple of int
    The whole array's shape.
low_neighbours, high_neighbours : tuple of bool
    Whether another chunk lies before, and after, the chunk along each axis.
Q, levels, statistical_levels, min_size, data_range, order_sigma
    Resolved, as ``_segment_options`` returns them; `data_range` for a
    float block only.
mask : numpy.ndarray, optional
    bool or uint8 of the block's shape: the pixels inside (not 0). The
    pixels left out take part in no pair, get label 0 and are named in no
    record (their faces' labels are 0).
pixel_count : int, optional
    The merge test's pixel count: the whole array's pixels inside the mask;
    by default the array's pixel count.
interior_min_size, min_size_noise : optional
    With a noise above 0 (``_scale_from_statistics`` gives both when
    ``Q="auto"`` chooses the minimum size), the regions that touch no face
    take ``segment(image, "auto")``'s size walk instead of the plain one: a
    region below `interior_min_size` joins a neighbour unless it stands out
    from its neighbours by more than that noise. Those that touch a face
    keep the plain rule of ``min_size`` in the stitch.

Returns
-------
dict
    ``labels``: int32 array of the chunk's shape, numbered 1 to
    ``region_count`` by first pixel, each label a connected piece, within
    the chunk, of one region of the block. With ``min_size`` > 1 the second
    walk has run over the chunk's pairs, counting every region that touches
    a face with a neighbour as large (and with `min_size_noise`, the walk
    that reads contrast, for the regions that touch no face).
    ``faces``: one dict per face with a neighbour: ``axis``, ``high``, and,
    for the chunk's pixels on the face in C order, ``values`` (uint32: the
    grey level the visiting order compares, each channel's in turn; with
    `order_sigma`, the key of the pair across the face on a high face and 0
    on a low face, so that the two sides' difference is the key),
    ``labels`` (int32), ``joined`` (uint8: 1 where the block's walk ended
    with the pixel and its neighbour across the face in one region; None
    without a halo on that side), ``across`` (int32: the region of the pixel
    across the face in the block's walk, an identifier of that walk's
    regions; None like ``joined``) and, on high faces, ``codes`` (uint64: the
    pair's code in the whole array, N * p + d with d counted from the last
    axis).
    ``node_labels`` (ascending), ``node_sums`` and ``node_sizes``: every
    label the faces and small-region edges name, its exact sum of grey
    levels (each channel's in turn) and its pixel count.
    ``edge_labels``, ``edge_neighbours``, ``edge_differences``,
    ``edge_codes``: for each region smaller than ``min_size`` that touches
    a face, its lowest pair (by difference, then code) to each neighbouring
    label of the chunk (with `min_size_noise`, none to a region the walk
    that reads contrast kept below `interior_min_size`).
)doc";

inline const char* const kFaceEdgesDoc =
    R"doc(_face_edges(high_face, low_face, *, rule, min_size)

The pairs of one face between two chunks that can change the stitch.

Decides each pair across the face from the two chunks' walks by ``rule``:
join its two regions, keep them apart, or leave it to the merge test when the
stitch reaches it. Of the pairs between the same two labels it keeps those up
to the first that joins them, and of the pairs kept apart only the lowest
between its labels (none with ``min_size`` 1): the stitch over the kept pairs
is the stitch over all of them. The interpreter lock is released meanwhile.

Parameters
----------
high_face, low_face : dict
    The face records, as ``_segment_block`` returned them, of the lower
    chunk's high face and of the higher chunk's low face.
rule : str
    ``"consistent"`` (joined in both chunks' walks where each of the two
    regions' face pixels lies in one region of the other chunk's walk; kept
    apart where neither walk joined them; by the test otherwise),
    ``"both"`` (joined in both walks), ``"either"`` (in either) or
    ``"test"`` (the merge test only). A pair that no walk saw in its halo is
    left to the test.
min_size : int
    Resolved, as ``_segment_options`` returns it.

Returns
-------
dict
    Per kept pair, in increasing difference (ties by code):
    ``differences`` (uint32), ``codes`` (uint64), ``low_labels`` and
    ``high_labels`` (int32: the labels of its two sides in their chunks) and
    ``decisions`` (uint8: 0 the test, 1 join, 2 apart).
)doc";

// The numbering rule at the end keeps the result small: a chunk sends an offset and its exceptions
// instead of a table of every label. With offset 10 and unowned [2], label 1 becomes 10 + 1 - 0 =
// 11 and label 3 becomes 10 + 3 - 1 = 12, unless the label stands in ``labels``, whose entry in
// ``numbers`` then wins.
inline const char* const kStitchFacesDoc =
    R"doc(_stitch_faces(chunks, faces, *, Q, levels, statistical_levels, min_size, pixel_count)

Join the chunks' regions across their faces and number them over the array.

Walks the faces' edges in increasing grey-level difference (ties by code)
with a union-find over the (chunk, label) nodes: an edge joins its two
regions by its decision, or, left to the test, where the merge test accepts
the two regions' exact statistics (sum and pixel count) at that point of the
walk. Then, for ``min_size`` > 1, every stitched region still smaller joins
a neighbour, the edges and the chunks' small-region edges walked in the same
order. The interpreter lock is released meanwhile.

Parameters
----------
chunks : list of dict
    Per chunk in C order: ``region_count``, ``node_labels``, ``node_sums``,
    ``node_sizes`` and the ``edge_...`` arrays, as ``_segment_block``
    returned them (other entries are not read).
faces : list of tuple
    ``(low, high, edges)``: the two chunks of a face and what
    ``_face_edges`` returned for it.
Q, levels, statistical_levels, min_size
    Resolved, as ``_segment_options`` returns them.
pixel_count : int
    The whole array's pixel count.

Returns
-------
dict
    ``region_count``, and ``chunks``: per chunk a dict of ``offset``,
    ``labels`` (int32), ``numbers`` (int64) and ``unowned`` (int32): a
    label L becomes ``offset + L - (unowned < L).sum()``, except those in
    ``labels``, which become ``numbers``.
)doc";

inline const char* const kVariationStatisticsDoc =
    R"doc(_variation_statistics(block, *, core_start, core_shape, block_origin, array_shape, data_range=None, mask=None)

What one chunk contributes to the noise and slope that ``Q="auto"`` reads.

Measures, as ``estimate_q`` measures a whole image, the chunk's share: the
sampled residuals whose centres lie in the chunk (the sampling lattice of
the whole array), and the plane fits of the slope's tiles (laid from the
array's origin) that start in the chunk and lie wholly in the block, for
every tile side the array's slope may be measured with. The interpreter
lock is released meanwhile.

Parameters
----------
block : numpy.ndarray
    As ``_segment_block`` takes it (its channels last, if any): the chunk and
    a halo of at least one pixel where the array goes on.
core_start, core_shape, block_origin, array_shape : tuple of int
    As for ``_segment_block``.
data_range : (float, float), optional
    A float block's, resolved.
mask : numpy.ndarray, optional
    bool or uint8 of the block's shape: the pixels inside (not 0).

Returns
-------
dict
    ``residual_keys`` (uint64: the residuals' places in the array's order),
    ``residual_magnitudes`` (float64), ``residual_sums`` (int64), and
    ``fits``: per tile side, a dict of ``tiles`` (int64: flat indices over
    the array's tiles), ``variances`` and ``gradients`` (float64: per tile,
    and per tile and axis).
)doc";

inline const char* const kScaleFromStatisticsDoc =
    R"doc(_scale_from_statistics(statistics, *, array_shape, levels, statistical_levels, min_size, pixel_count, item_size, channels=1)

Q, and unless given the statistical levels and minimum size, of
``Q="auto"`` from the statistics of every chunk of an array.

Puts the chunks' residuals in the array's order and their tile fits in the
array's tile grids, and chooses as ``segment(image, "auto")`` chooses from
the whole image, with its warning where the noise floor set Q.

Parameters
----------
statistics : list of dict
    ``_variation_statistics`` of each chunk (in any order).
array_shape : tuple of int
    The whole array's shape.
levels : int
    Resolved, as ``_segment_options`` returns it.
statistical_levels, min_size : int or None
    Those the caller gave, None to choose them.
pixel_count : int
    The pixels segmented (those inside a mask).
item_size : int
    The bytes of a pixel as segmented (2 for a float array's levels).
channels : int, optional
    The array's channels, last in every block measured.

Returns
-------
dict
    ``Q`` (float), ``statistical_levels`` and ``min_size`` (ints): the
    minimum size is the plain one, for the stitch's size walk, which reads
    no contrast; ``interior_min_size`` (int) and ``min_size_noise`` (float),
    for ``_segment_block``: the whole call's minimum size and noise, for the
    regions that touch no face (1 and 0.0 when `min_size` is given).
)doc";

inline const char* const kSegmentedDtypeDoc =
    R"doc(_segmented_dtype(dtype)

The dtype that ``segment`` segments an image of `dtype` as: the dtype itself,
or that of its conversion (bool to uint8, int8/16/32 to uint8/16/32, float16
to float64); TypeError, with ``segment``'s message, for a dtype it refuses.
)doc";

inline const char* const kSegmentedPixelsDoc =
    R"doc(_segmented_pixels(block)

A block (any array) converted as ``segment`` converts an image of its dtype
(see ``_segmented_dtype``); the block itself where no conversion applies.
)doc";

inline const char* const kSlopeTileSidesDoc =
    R"doc(_slope_tile_sides(array_shape)

The sides of the tiles, laid from the array's origin, that ``Q="auto"``
may measure the slope of an array of `array_shape` with, smallest first:
each is a multiple of those before it, so that windows whose bounds are
multiples of the last cut no tile.
)doc";

// A region's key packs the chunk in the high 32 bits and the label in the low 32, so that keys
// sort by chunk first and then by label: chunk 2, label 5 is 2 * 4294967296 + 5 = 8589934597.
inline const char* const kStitchNodeDoc =
    R"doc(_stitch_node(entities, edges, size_edges, *, Q, levels, statistical_levels, min_size, pixel_count)

Walk one node of the stitch's tree: the edges inside its box over the regions
its children carried up.

An edge is decided as ``_stitch_faces`` decides it while it comes before both
regions' deadlines (the first edge on the box's outer boundary that can reach
them); from there on it is deferred, and both its regions wait for the parent.
Then, for ``min_size`` > 1, the size walk over `size_edges`, in which every
region that still waits in the merge walk waits from the start. The
interpreter lock is released meanwhile.

Parameters
----------
entities : dict
    ``keys`` (uint64, ascending: chunk << 32 | label of each region's smallest
    node), ``sums_low`` and ``sums_high`` (uint64: the 128-bit sums of levels,
    one a region for grey, or a row of one a channel, 1 to 4, for colour),
    ``sizes`` (uint64), ``deadline_kinds`` (uint8: 0 none, 1 at the edge
    ``deadline_differences`` (uint32), ``deadline_codes`` (uint64), 2 from the
    start).
edges, size_edges : dict
    ``differences`` (uint32), ``codes`` (uint64), ``keys1``, ``keys2``
    (uint64: regions among `entities`) and ``decisions`` (uint8: 0 the test,
    1 join, 2 apart; read in `edges` only).
Q, levels, statistical_levels, min_size, pixel_count
    As for ``_stitch_faces``.

Returns
-------
dict
    Per entity: ``roots`` (uint64: the key of its region, the smallest),
    ``open`` (uint8: 1 where its region waits for the parent), and its
    region's ``sums_low`` and ``sums_high`` (a row of one a channel) and
    ``sizes``. ``deferred`` and
    ``deferred_sizes``: the edges carried up, as `edges`, their keys those of
    the regions' roots.
)doc";

namespace chunk_detail {

// Copies the vector into a new NumPy array that owns its memory, so the result outlives the core's
// struct it came from. An empty vector gives an array of length 0, not None; faceDict makes the
// None itself where a reader has to tell the two apart. It creates a Python object, so the
// interpreter lock must be held.
template <typename V>
py::array_t<V> toArray(const std::vector<V>& values) {
    py::array_t<V> array(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), array.mutable_data());
    return array;
}

// By direction (last axis first), from a tuple by array axis.
template <typename V>
std::array<V, 3> byDirection(const std::vector<V>& byAxis, V missing) {
    // Every slot starts at `missing`, so a 2-D input leaves direction 2 at a value that changes
    // nothing: 1 for an extent, 0 for a position, false for a neighbour. The shape (40, 60) with
    // missing 1 becomes {60, 40, 1}.
    std::array<V, 3> result{missing, missing, missing};
    const std::size_t n = byAxis.size();
    // The index n - 1 - axis stays inside the array for at most three entries. blockInput refuses
    // a geometry that is not 2-D or 3-D before it calls this, and nothing here checks it again.
    for (std::size_t axis = 0; axis < n; ++axis) result[n - 1 - axis] = byAxis[axis];
    return result;
}

// As the segmenters read an image: an array that arrives unaligned (as Dask's
// deserialisation can hand over the pieces of a message) is copied first.
template <typename V>
using Input = ImageArray<V>;

// Gives the value as an array of element type V, converted where it has to be. The returned object
// may be the sole owner of a converted copy, so it must be kept alive for as long as a pointer
// from its data() is in use; the callers hold it in a local variable, or in stitchFaces in a list.
template <typename V>
Input<V> inputArray(const py::handle& value) {
    Input<V> array = Input<V>::ensure(value);
    if (!array) throw py::error_already_set();
    return array;
}

// Packs numbers that are already resolved; it checks nothing and fills in no defaults. The order's
// sigma is not among them, so segmentBlock sets it afterwards.
inline srm::SegmentOptions optionsFrom(double Q, std::uint64_t levels, std::uint64_t statisticalLevels,
                                       std::uint64_t minSize, std::int64_t pixelCount) {
    srm::SegmentOptions options;
    options.Q = Q;
    options.levels = levels;
    options.statisticalLevels = statisticalLevels;
    options.minSize = minSize;
    // This is the pixel count the merge test works with, in place of the count of whatever piece
    // is being walked. It has to be the same for each chunk and for the stitch, or they would
    // judge the same two regions by different thresholds.
    options.assumedPixelCount = pixelCount;
    return options;
}

// Writes one face record in the form faceEdges reads. The record's vectors are copied, so the
// segmentation can be dropped once the dict is built.
inline py::dict faceDict(const srm::FaceRecord& face, int ndim) {
    py::dict record;
    // The core counts directions from the last axis and Python counts axes from the first: in 3-D,
    // direction 0 is axis 2 and direction 2 is axis 0.
    record["axis"] = ndim - 1 - face.direction;
    record["high"] = face.high;
    record["values"] = toArray(face.values);
    record["labels"] = toArray(face.labels);
    // None says that this side's walk did not see beyond the face. faceEdges tests `joined` for
    // None and then leaves both of that side's pointers unset, so `joined` and `across` have to be
    // None together.
    record["joined"] = face.joined.empty() ? py::object(py::none()) : py::object(toArray(face.joined));
    record["across"] = face.across.empty() ? py::object(py::none()) : py::object(toArray(face.across));
    // A pair's code goes out with the high face alone, because the two sides share it; faceEdges
    // takes the codes from the lower chunk's high face and does not look for them on the other
    // side.
    record["codes"] = face.high ? py::object(toArray(face.codes)) : py::object(py::none());
    return record;
}

// `flags` the block's mask (1 inside), or null for every pixel.
template <typename T, int N, int C>
py::dict segmentBlockAs(const py::array& block, const srm::BlockGeometry& geometry, const srm::SegmentOptions& options,
                        const srm::InteriorSizeWalk& interior, const std::uint8_t* flags) {
    // Held to the end of the function, since a conversion in inputArray may have made a copy that
    // nothing else owns, and the core reads it through a raw pointer while the lock is released.
    const Input<T> pixels = inputArray<T>(block);
    std::vector<py::ssize_t> coreShape;
    // Counting down turns the core's direction order back into axis order: for N = 2, a core
    // extent of {60, 40, 1} gives the shape (40, 60), and the filler in direction 2 is not read.
    // The channels do not appear, as a pixel has one label however many channels it has.
    for (int d = N - 1; d >= 0; --d) coreShape.push_back(geometry.coreExtent[d]);
    py::array_t<std::int32_t> labels(coreShape);
    // The core writes the labels straight into the NumPy array's memory, so they need no copy
    // afterwards. The pointer is taken here, before the lock is released, because asking an array
    // object for it is a call into the Python side.
    std::int32_t* labelData = labels.mutable_data();
    const T* pixelData = pixels.data();
    srm::Pacer pacer = interruptiblePacer();
    srm::BlockSegmentation segmentation;
    {
        // No Python object may be created or released inside this block. It ends before the result
        // dict is built, which takes the lock again.
        py::gil_scoped_release unlocked;
        // EveryPixel and MaskedPixels are distinct types, so the choice is made once here between
        // two instances of the kernel instead of by a null test at each pixel. Both branches pass
        // the same geometry, options and output, and have to be kept alike.
        segmentation = flags == nullptr ? srm::segmentBlock<T, N, C>(pixelData, geometry, options, labelData, pacer,
                                                                     srm::EveryPixel{}, interior)
                                        : srm::segmentBlock<T, N, C>(pixelData, geometry, options, labelData, pacer,
                                                                     srm::MaskedPixels{flags}, interior);
    }
    py::dict result;
    // The move hands the dict the array that labelData points into; the pointer is not used after
    // the walk, and `labels` itself is empty from here on.
    result["labels"] = std::move(labels);
    result["region_count"] = segmentation.regionCount;
    py::list faces;
    for (const srm::FaceRecord& face : segmentation.faces) faces.append(faceDict(face, N));
    result["faces"] = faces;
    result["node_labels"] = toArray(segmentation.nodeLabels);
    result["node_sums"] = toArray(segmentation.nodeSums);
    result["node_sizes"] = toArray(segmentation.nodeSizes);
    // A NumPy array holds one element type, so the edges are split into four parallel columns.
    // Entry i of each belongs to the same edge, and stitchFaces puts them together again by that
    // index.
    std::vector<std::int32_t> edgeLabels, edgeNeighbours;
    std::vector<std::uint32_t> edgeDifferences;
    std::vector<std::uint64_t> edgeCodes;
    for (const srm::SmallRegionEdge& edge : segmentation.smallRegionEdges) {
        edgeLabels.push_back(edge.label);
        edgeNeighbours.push_back(edge.neighbour);
        edgeDifferences.push_back(edge.difference);
        edgeCodes.push_back(edge.code);
    }
    result["edge_labels"] = toArray(edgeLabels);
    result["edge_neighbours"] = toArray(edgeNeighbours);
    result["edge_differences"] = toArray(edgeDifferences);
    result["edge_codes"] = toArray(edgeCodes);
    return result;
}

// Calls make<N, C>() for a block of `spatial` axes and `channels` channels.
template <class Make>
py::dict byLayout(std::size_t spatial, std::size_t channels, const Make& make) {
    // Sizes known only at run time have to become template arguments. They are passed as values of
    // type std::integral_constant, whose number is part of the type, so the callee can recover it
    // with decltype; the values themselves are empty. All branches must return the same type, here
    // a py::dict.
    auto ofChannels = [&](auto dimensions) {
        constexpr int N = decltype(dimensions)::value;
        switch (channels) {
            case 1:
                return make(std::integral_constant<int, N>{}, std::integral_constant<int, 1>{});
            case 2:
                return make(std::integral_constant<int, N>{}, std::integral_constant<int, 2>{});
            case 3:
                return make(std::integral_constant<int, N>{}, std::integral_constant<int, 3>{});
            // Takes every count other than 1, 2 and 3 as four channels, so the range has to be
            // checked beforehand; blockInput does so against kMaxChannels.
            default:
                return make(std::integral_constant<int, N>{}, std::integral_constant<int, 4>{});
        }
    };
    // Anything but 2 is taken as 3 axes. blockInput has refused other numbers by the time a block
    // gets here.
    if (spatial == 2) return ofChannels(std::integral_constant<int, 2>{});
    return ofChannels(std::integral_constant<int, 3>{});
}

// Fixes the pixel type and leaves the number of axes and channels to byLayout. One T therefore
// instantiates 2 x 4 = 8 versions of segmentBlockAs, which is worth knowing before another pixel
// type is added.
template <typename T>
py::dict segmentBlockOf(const py::array& block, const srm::BlockGeometry& geometry, const srm::SegmentOptions& options,
                        const srm::InteriorSizeWalk& interior, const std::uint8_t* flags, std::size_t spatial,
                        std::size_t channels) {
    return byLayout(spatial, channels, [&](auto n, auto c) {
        return segmentBlockAs<T, decltype(n)::value, decltype(c)::value>(block, geometry, options, interior, flags);
    });
}

// The names are matched exactly, case included, and an unknown one raises ValueError instead of
// falling back to a default. It needs the interpreter lock for the message, so faceEdges calls it
// before the lock is released.
inline srm::FaceRule faceRule(const std::string& name) {
    if (name == "test") return srm::FaceRule::Test;
    if (name == "either") return srm::FaceRule::EitherView;
    if (name == "both") return srm::FaceRule::BothViews;
    if (name == "consistent") return srm::FaceRule::ConsistentViews;
    throw py::value_error("rule must be 'consistent', 'both', 'either' or 'test', not " + reprText(py::str(name)));
}

// Why a float block was refused: what segment() says of an image, of the
// block (the chunk and its halo).
inline std::string blockQuantisationProblem(const srm::QuantisationReport& report, const srm::DataRange& range) {
    // The first condition that holds gives the message, so a block with both NaN and infinite
    // values is reported for its NaN. The last message is used for whatever is left, values
    // outside the range, so this must be called only for a report that is not clean.
    if (report.notANumber) return "holds NaN; chunked segmentation takes finite values";
    if (report.infinite) return "holds infinite values; chunked segmentation takes finite values";
    return "holds values from " + reprText(py::float_(report.smallest)) + " to " +
           reprText(py::float_(report.largest)) + ", outside data_range (" + reprText(py::float_(range.low)) + ", " +
           reprText(py::float_(range.high)) + "): pass data_range=(low, high) that spans them";
}

// A float block as the 16-bit levels segment() quantises an image to, with
// the same range for every block; ValueError for a value it would refuse.
template <typename F>
py::array_t<std::uint16_t> quantisedBlock(const py::array& block, const srm::DataRange& range,
                                          const std::uint8_t* flags, std::size_t channels) {
    const Input<F> values = inputArray<F>(block);
    // The levels keep the block's full shape, a channel axis included, so that blockInput's
    // geometry and channel count fit them as they fitted the float block.
    py::array_t<std::uint16_t> levels(shapeOf(values));
    srm::QuantisationReport report;
    {
        const F* valueData = values.data();
        std::uint16_t* levelData = levels.mutable_data();
        // The array's size counts every channel's value, while quantise is given pixels and
        // channels apart: a (40, 60, 3) block has 7200 values and 7200 / 3 = 2400 pixels. A mask
        // holds one flag a pixel, so it matches this count as well.
        const auto pixelCount = static_cast<std::size_t>(values.size()) / channels;
        py::gil_scoped_release unlocked;
        report = flags == nullptr
                     ? srm::quantise(valueData, pixelCount, channels, srm::EveryPixel{}, range, levelData)
                     : srm::quantise(valueData, pixelCount, channels, srm::MaskedPixels{flags}, range, levelData);
    }
    // Looked at after the scope above has taken the lock back, because the message is built from
    // Python floats. On failure the partly filled levels are dropped with the local array, and no
    // caller sees them.
    if (!report.clean())
        throw py::value_error("the block (the chunk and its halo) " + blockQuantisationProblem(report, range));
    return levels;
}

}  // namespace chunk_detail

// Runs the arguments through the same helpers as segment(), under its name, so that errors read as
// segment()'s do. It returns plain numbers that can be sent to any worker and handed unchanged to
// the other kernels, which then resolve nothing themselves. Pixel values are not needed, and so
// Q="auto" cannot be settled here.
inline py::dict segmentOptions(const py::args& args, const py::kwargs& kwargs) {
    const PythonArguments arguments(
        "segment",
        {"image", "Q", "levels", "statistical_levels", "min_size", "channel_axis", "data_range", "order_sigma"}, 2, 1,
        args, kwargs);
    const py::array image = py::array::ensure(arguments("image", py::none()));
    if (!image) throw py::type_error("image must stand for the array by a NumPy array of its dtype and shape");
    checkDtype(image);
    channelLayoutOf(image, arguments);  // refuses an axis or a channel count that segment() refuses
    // Needed for every image, but passed on below only for a float one.
    const srm::DataRange range = dataRangeArgument(image, arguments);
    const bool automatic = automaticScaleAsked(arguments);
    const srm::SegmentOptions options = optionsFor(image, arguments, automatic).resolvedFor(image.dtype().itemsize());
    py::dict resolved;
    // None tells the caller to gather the chunks' statistics first. The number held in options.Q
    // in that case is not a chosen scale, and so it is not returned.
    resolved["Q"] = automatic ? py::object(py::none()) : py::object(py::float_(options.Q));
    resolved["levels"] = options.levels;
    resolved["statistical_levels"] = options.statisticalLevels;
    resolved["min_size"] = options.minSize;
    // The None for integers matters later: segmentBlock and variationStatistics refuse a
    // data_range that comes with an integer block, just as they refuse a float block that has
    // none.
    resolved["data_range"] = isFloatImage(image) ? py::object(py::make_tuple(range.low, range.high)) : py::none();
    resolved["order_sigma"] = orderSigmaArgument(arguments);
    return resolved;
}

// How far a pair's key in the order of order_sigma reads each way: the halo
// that makes a chunk's keys the whole array's.
inline std::size_t orderReach(double orderSigma) {
    // The condition is written as a negated range so that NaN is refused too: each comparison with
    // NaN is false, which makes the inner test false and the whole one true. `orderSigma < 0 ||
    // orderSigma > limit` would let it through.
    if (!(orderSigma >= 0.0 && orderSigma <= srm::kLargestOrderSigma))
        throw py::value_error("order_sigma must be resolved, as _segment_options returns it");
    // Without smoothing a pair's key reads no pixels beyond the pair, so 0 is returned and
    // gaussianTaps is not asked.
    return orderSigma > 0.0 ? srm::gaussianTaps(orderSigma).size() : 0;
}

// A block placed in its array, and its mask's flags (null for every pixel),
// checked.
struct BlockInput {
    // Held by direction, last axis first, with the unused third direction of a 2-D array filled
    // with extent 1 and position 0.
    srm::BlockGeometry geometry;
    // A borrowed pointer into the flag array that blockInput fills for its caller. It is valid
    // only while that array lives, so a BlockInput must not outlast it.
    const std::uint8_t* flags = nullptr;
    // Starts at 1 because blockInput multiplies the extents into it. Pixels outside a mask are
    // counted too; segmentBlock replaces it when it is given the count inside.
    std::int64_t pixelCount = 1;  // the array's
    // True for float32 and float64. Both callers then quantise the block to uint16 levels, so no
    // kernel of this code is run on floats.
    bool floats = false;
    std::size_t spatial = 2;   // the geometry's axes
    std::size_t channels = 1;  // along a last axis of the block beyond them, if any
};

// `flagArray` keeps the flags for the caller's call.
inline BlockInput blockInput(const py::array& block, const std::vector<std::int64_t>& coreStart,
                             const std::vector<std::int64_t>& coreShape, const std::vector<std::int64_t>& blockOrigin,
                             const std::vector<std::int64_t>& arrayShape, const std::vector<bool>& lowNeighbours,
                             const std::vector<bool>& highNeighbours, const std::optional<py::array>& mask,
                             py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>& flagArray) {
    // The block's spatial axes, and its channels along one more, last.
    const auto ndim = coreStart.size();
    // The number of axes comes from the geometry and not from the block, whose own shape is
    // ambiguous: a (40, 60, 3) block is an image of three channels when core_start has two
    // entries, and a volume three pixels deep when it has three.
    if (ndim != 2 && ndim != 3) throw py::value_error("a block is 2-D or 3-D");
    const auto blockAxes = static_cast<std::size_t>(block.ndim());
    if (blockAxes != ndim && blockAxes != ndim + 1)
        throw py::value_error("a block has an axis for each of the geometry's, and maybe its channels last");
    // The lengths are checked before byDirection is called below, as it writes by index into an
    // array of three. The two neighbour tuples hold bool and not int64, so they cannot share this
    // loop and are checked after it.
    for (const auto* tuple : {&coreStart, &coreShape, &blockOrigin, &arrayShape}) {
        if (tuple->size() != ndim) throw py::value_error("every geometry tuple has one entry per axis of the block");
    }
    if (lowNeighbours.size() != ndim || highNeighbours.size() != ndim) {
        throw py::value_error("every geometry tuple has one entry per axis of the block");
    }
    BlockInput input;
    input.spatial = ndim;
    if (blockAxes == ndim + 1) {
        // Without an axis beyond the geometry's, the block is grey and `channels` keeps its
        // initial 1. The bound here is what byLayout depends on when it picks a template for the
        // count.
        const auto channels = block.shape(static_cast<py::ssize_t>(ndim));
        if (channels < 1 || static_cast<std::size_t>(channels) > kMaxChannels)
            throw py::value_error("a block holds 1 to " + std::to_string(kMaxChannels) + " channels");
        input.channels = static_cast<std::size_t>(channels);
    }
    srm::BlockGeometry& geometry = input.geometry;
    // Copies the first `ndim` entries only, so that a channel axis does not count as an extent.
    std::vector<std::int64_t> blockShape(block.shape(), block.shape() + ndim);
    geometry.blockExtent = chunk_detail::byDirection<std::int64_t>(blockShape, 1);
    geometry.coreStart = chunk_detail::byDirection<std::int64_t>(coreStart, 0);
    geometry.coreExtent = chunk_detail::byDirection<std::int64_t>(coreShape, 1);
    geometry.blockOrigin = chunk_detail::byDirection<std::int64_t>(blockOrigin, 0);
    geometry.arrayExtent = chunk_detail::byDirection<std::int64_t>(arrayShape, 1);
    geometry.lowNeighbour = chunk_detail::byDirection<bool>(lowNeighbours, false);
    geometry.highNeighbour = chunk_detail::byDirection<bool>(highNeighbours, false);
    // Runs over all three directions, the filler included: in 2-D, direction 2 has origin 0 and
    // extents 1, and 0 + 1 <= 1 passes. A block that ends exactly at the array's edge is accepted
    // as well, such as origin 90 with extent 10 in an array of 100.
    for (int d = 0; d < 3; ++d) {
        const bool fits = geometry.coreStart[d] >= 0 && geometry.coreExtent[d] >= 1 &&
                          geometry.coreEnd(d) <= geometry.blockExtent[d] && geometry.blockOrigin[d] >= 0 &&
                          geometry.blockOrigin[d] + geometry.blockExtent[d] <= geometry.arrayExtent[d];
        if (!fits) throw py::value_error("the chunk must lie in the block, and the block in the array");
        // The check above has shown that this extent is at least 1, being no smaller than a block
        // that holds a core of at least one pixel, so the product cannot become 0.
        input.pixelCount *= geometry.arrayExtent[d];
    }
    if (mask) {
        const char kind = mask->dtype().kind();
        // The type is checked before the conversion, because `forcecast` would narrow a wider type
        // without complaint: a uint16 flag of 256 would become 0 and put its pixel outside the
        // mask.
        if (kind != 'b' && !(kind == 'u' && mask->dtype().itemsize() == 1))
            throw py::type_error("a block's mask is bool or uint8");
        // Stored in the caller's variable, so that the flags, which may be a converted copy, live
        // through the kernel's run. The C order makes the index of a flag the index of its pixel.
        flagArray = py::array_t < std::uint8_t, py::array::c_style | py::array::forcecast > ::ensure(*mask);
        if (!flagArray) throw py::error_already_set();
        const auto blockShape = shapeOf(block);
        // Compares with the block's leading axes alone, since a pixel is inside or outside with
        // all its channels: a (40, 60, 3) block of an image takes a (40, 60) mask.
        if (shapeOf(flagArray) != decltype(blockShape)(blockShape.begin(), blockShape.begin() + ndim))
            throw py::value_error("a block's mask has the block's shape (without its channels)");
        // Set after the shape check, so a non-null pointer means one flag for each pixel of the
        // block.
        input.flags = flagArray.data();
    }
    const char kind = block.dtype().kind();
    const py::ssize_t itemSize = block.dtype().itemsize();
    // float16, bool and signed integers are not taken here. The caller has to convert them first
    // with _segmented_pixels, which turns them into types this test or the next one accepts.
    input.floats = kind == 'f' && (itemSize == 4 || itemSize == 8);
    if (!input.floats && !(kind == 'u' && (itemSize == 1 || itemSize == 2 || itemSize == 4)))
        throw py::type_error("a block holds uint8, uint16 or uint32 grey levels, or float32 or float64 values");
    return input;
}

// Checks the arguments, then picks the kernel by pixel type. All checks come before any pixel is
// quantised or walked, so a bad argument fails early and leaves nothing half done. Q, the levels
// and the size are expected as _segment_options or _scale_from_statistics returned them and are
// passed on as they are.
inline py::dict segmentBlock(const py::array& block, const std::vector<std::int64_t>& coreStart,
                             const std::vector<std::int64_t>& coreShape, const std::vector<std::int64_t>& blockOrigin,
                             const std::vector<std::int64_t>& arrayShape, const std::vector<bool>& lowNeighbours,
                             const std::vector<bool>& highNeighbours, double Q, std::uint64_t levels,
                             std::uint64_t statisticalLevels, std::uint64_t minSize,
                             const std::optional<std::pair<double, double>>& dataRange, double orderSigma,
                             const std::optional<py::array>& mask, std::optional<std::int64_t> insideCount,
                             std::uint64_t interiorMinSize, double minSizeNoise) {
    // Declared here and filled by blockInput, so that the mask's memory lasts until this function
    // returns. `flags` below points into it.
    py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast> flagArray;
    const BlockInput input = blockInput(block, coreStart, coreShape, blockOrigin, arrayShape, lowNeighbours,
                                        highNeighbours, mask, flagArray);
    const srm::BlockGeometry& geometry = input.geometry;
    const std::uint8_t* flags = input.flags;
    std::int64_t pixelCount = input.pixelCount;
    if (insideCount) {
        // A count of 0 is legal, for a mask that leaves nothing inside, and the next step raises
        // it to 1 so that the merge test still gets a positive count. A count above the array's
        // pixels is refused, as it cannot come from a mask of that array.
        if (*insideCount < 0 || *insideCount > pixelCount)
            throw py::value_error("pixel_count counts pixels of the array, at most all of them");
        pixelCount = std::max<std::int64_t>(*insideCount, 1);
    }
    srm::SegmentOptions options = chunk_detail::optionsFrom(Q, levels, statisticalLevels, minSize, pixelCount);
    // The same range as in orderReach, NaN refused by the negation. The two have to agree: the
    // halo a chunk was cut with comes from the one, the smoothing that reads it from the other.
    if (!(orderSigma >= 0.0 && orderSigma <= srm::kLargestOrderSigma))
        throw py::value_error("order_sigma must be resolved, as _segment_options returns it");
    options.orderSigma = orderSigma;
    // The negation refuses NaN, and isfinite is needed besides because infinity passes the
    // comparison with 0.
    if (!(minSizeNoise >= 0.0 && std::isfinite(minSizeNoise)))
        throw py::value_error("min_size_noise must be finite and at least 0");
    if (interiorMinSize < 1) throw py::value_error("interior_min_size must be at least 1");
    // With the default noise of 0 the regions inside the chunk take the plain size walk; a noise
    // above 0 makes them take the one that reads contrast, with interiorMinSize as its limit in
    // place of min_size.
    const srm::InteriorSizeWalk interior{interiorMinSize, minSizeNoise};
    const bool floats = input.floats;
    // The inequality catches both mistakes at once: a float block without a range, and an integer
    // block with one, whose range would otherwise be ignored without a word.
    if (floats != dataRange.has_value())
        throw py::value_error("a float block takes its data_range, and only a float block takes one");
    if (floats) {
        const srm::DataRange range{dataRange->first, dataRange->second};
        // `quantised` holds the uint16 levels for the whole call below. From here on a float block
        // is treated exactly as a uint16 one, and its sums and differences are in those levels.
        // That works across chunks because each is quantised over the same range, so equal values
        // get equal levels on both sides of a face.
        const py::array quantised = block.dtype().itemsize() == 4
                                        ? chunk_detail::quantisedBlock<float>(block, range, flags, input.channels)
                                        : chunk_detail::quantisedBlock<double>(block, range, flags, input.channels);
        return chunk_detail::segmentBlockOf<std::uint16_t>(quantised, geometry, options, interior, flags, input.spatial,
                                                           input.channels);
    }
    // Any kind other than 'u' is turned into size 0 and so into the default. blockInput has
    // already refused those types; the default remains so that every path returns or throws.
    switch (block.dtype().kind() == 'u' ? block.dtype().itemsize() : 0) {
        case 1:
            return chunk_detail::segmentBlockOf<std::uint8_t>(block, geometry, options, interior, flags, input.spatial,
                                                              input.channels);
        case 2:
            return chunk_detail::segmentBlockOf<std::uint16_t>(block, geometry, options, interior, flags, input.spatial,
                                                               input.channels);
        case 4:
            return chunk_detail::segmentBlockOf<std::uint32_t>(block, geometry, options, interior, flags, input.spatial,
                                                               input.channels);
        default:
            throw py::type_error("a block holds uint8, uint16 or uint32 grey levels, or float32 or float64 values");
    }
}

namespace chunk_detail {

// The window of a block's core, as the noise estimate measures it.
template <int N>
srm::variation_detail::MeasuredWindow<N> windowOf(const srm::BlockGeometry& geometry) {
    // Carries a checked geometry over to the noise estimate's own window type. Positions are
    // turned from block coordinates into array coordinates, so that chunks agree on which of them
    // measures what.
    srm::variation_detail::MeasuredWindow<N> window;
    // For N = 2 the third entry is written as 1 and not taken from the geometry, which holds 1
    // there too.
    window.array = {geometry.arrayExtent[0], geometry.arrayExtent[1], N == 3 ? geometry.arrayExtent[2] : 1};
    window.block = {geometry.blockExtent[0], geometry.blockExtent[1], N == 3 ? geometry.blockExtent[2] : 1};
    for (int d = 0; d < 3; ++d) {
        window.origin[d] = geometry.blockOrigin[d];
        // The core's bounds in the array, the upper one exclusive: a block at origin 90 whose core
        // starts at 2 and is 7 long gives low 92 and high 92 + 7 = 99. Neighbouring cores meet
        // without overlap, so nothing is measured twice.
        window.low[d] = geometry.blockOrigin[d] + geometry.coreStart[d];
        window.high[d] = window.low[d] + geometry.coreExtent[d];
    }
    return window;
}

// N is named by the caller, while C is deduced from the unnamed last argument, whose type carries
// it. That is why byLayout's second constant is passed on as a value.
template <typename T, int N, int C>
py::dict variationStatisticsAs(const py::array& block, const srm::BlockGeometry& geometry, const std::uint8_t* flags,
                               std::integral_constant<int, C>) {
    const Input<T> pixels = inputArray<T>(block);
    const auto window = windowOf<N>(geometry);
    srm::VariationStatistics statistics;
    {
        const T* pixelData = pixels.data();
        py::gil_scoped_release unlocked;
        // As in segmentBlockAs, the mask is chosen by type, once for the whole run. The lock is
        // released around this statement alone, and the pointers it reads were taken before that.
        statistics = flags == nullptr ? srm::measureWindow<C>(pixelData, window, srm::EveryPixel{})
                                      : srm::measureWindow<C>(pixelData, window, srm::MaskedPixels{flags});
    }
    py::dict result;
    // These three arrays are parallel: entry i of each describes one residual, and
    // reducedStatistics refuses a chunk in which their lengths differ.
    result["residual_keys"] = toArray(statistics.residuals.keys);
    result["residual_magnitudes"] = toArray(statistics.residuals.magnitudes);
    result["residual_sums"] = toArray(statistics.residuals.sums);
    // The list has no label for a tile side; reducedStatistics reads entry k as the k-th side of
    // the array. The order must therefore be kept, and a side for which this chunk has no tile
    // still needs its entry, with empty arrays.
    py::list fits;
    for (const srm::variation_detail::TileFits& side : statistics.fits) {
        py::dict entry;
        entry["tiles"] = toArray(side.tiles);
        entry["variances"] = toArray(side.variances);
        entry["gradients"] = toArray(side.gradients);
        fits.append(entry);
    }
    result["fits"] = fits;
    return result;
}

template <typename T>
py::dict variationStatisticsOf(const py::array& block, const srm::BlockGeometry& geometry, const std::uint8_t* flags,
                               std::size_t spatial, std::size_t channels) {
    return byLayout(spatial, channels, [&](auto n, auto c) {
        return variationStatisticsAs<T, decltype(n)::value>(block, geometry, flags, c);
    });
}

// The chunks' statistics put together: the residuals in the array's order,
// each side's fits one list (slopeOfFits places them by tile).
struct ReducedStatistics {
    // Sorted by key once reducedStatistics is done, which makes them the same whatever order the
    // chunks came in.
    srm::variation_detail::ResidualSamples residuals;
    // One entry a tile side, in the order of srm::slopeTileSides. Within an entry the tiles stand
    // as the chunks delivered them, not sorted.
    std::vector<srm::variation_detail::TileFits> fits;
};

// Appends the chunks' arrays one after another, then sorts the residuals by their place in the
// array. The keys alone decide that order, so the choice of Q does not depend on which chunk
// finished first.
inline ReducedStatistics reducedStatistics(const py::list& statistics, std::size_t sideCount) {
    std::vector<std::uint64_t> keys;
    std::vector<double> magnitudes;
    std::vector<std::int64_t> sums;
    ReducedStatistics reduced;
    // Sized in advance so that each side has an entry even when the list of statistics is empty,
    // and so that the loop below can append by index.
    reduced.fits.resize(sideCount);
    for (const py::handle chunk : statistics) {
        const Input<std::uint64_t> chunkKeys = inputArray<std::uint64_t>(chunk["residual_keys"]);
        const Input<double> chunkMagnitudes = inputArray<double>(chunk["residual_magnitudes"]);
        const Input<std::int64_t> chunkSums = inputArray<std::int64_t>(chunk["residual_sums"]);
        // Checked for each chunk and not on the totals: one chunk short of a sum and another with
        // one too many would add up correctly and still pair residuals with the wrong sums.
        if (chunkMagnitudes.size() != chunkKeys.size() || chunkSums.size() != chunkKeys.size())
            throw py::value_error("a chunk's residual arrays must be of one length");
        keys.insert(keys.end(), chunkKeys.data(), chunkKeys.data() + chunkKeys.size());
        magnitudes.insert(magnitudes.end(), chunkMagnitudes.data(), chunkMagnitudes.data() + chunkMagnitudes.size());
        sums.insert(sums.end(), chunkSums.data(), chunkSums.data() + chunkSums.size());
        const py::list fits = chunk["fits"].cast<py::list>();
        if (fits.size() != sideCount) throw py::value_error("a chunk's fits must cover every tile side of the array");
        // The columns of a side are only appended here. Their lengths depend on the number of
        // channels and axes, which this function does not know, so variationOfChunks checks them
        // on the joined lists.
        for (std::size_t k = 0; k < sideCount; ++k) {
            const Input<std::int64_t> tiles = inputArray<std::int64_t>(fits[k]["tiles"]);
            const Input<double> variances = inputArray<double>(fits[k]["variances"]);
            const Input<double> gradients = inputArray<double>(fits[k]["gradients"]);
            srm::variation_detail::TileFits& side = reduced.fits[k];
            side.tiles.insert(side.tiles.end(), tiles.data(), tiles.data() + tiles.size());
            side.variances.insert(side.variances.end(), variances.data(), variances.data() + variances.size());
            side.gradients.insert(side.gradients.end(), gradients.data(), gradients.data() + gradients.size());
        }
    }
    // Sorts positions and not the keys, so that one order can be applied to three arrays. Keys {7,
    // 2, 5} give the order {1, 2, 0}, and the residuals are then copied as 2, 5, 7, each with its
    // own magnitude and sum.
    std::vector<std::size_t> order(keys.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&keys](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    // Equal keys stand side by side after the sort, so comparing neighbours finds them all. A
    // repeated key means that two chunks' cores overlapped or that a chunk was passed twice, which
    // would count its residuals double. Starting at 1 also covers the empty list.
    for (std::size_t i = 1; i < order.size(); ++i) {
        if (keys[order[i]] == keys[order[i - 1]]) throw py::value_error("two chunks measured the same residual");
    }
    reduced.residuals.keys.reserve(keys.size());
    reduced.residuals.magnitudes.reserve(keys.size());
    reduced.residuals.sums.reserve(keys.size());
    for (const std::size_t i : order) {
        reduced.residuals.keys.push_back(keys[i]);
        reduced.residuals.magnitudes.push_back(magnitudes[i]);
        reduced.residuals.sums.push_back(sums[i]);
    }
    return reduced;
}

template <int N>
srm::ImageVariation variationOfChunks(const py::list& statistics, const std::vector<std::int64_t>& arrayShape,
                                      std::size_t channels) {
    const srm::PixelGrid<N> grid = srm::gridOfShape<N>(arrayShape);
    // Computed afresh from the array's shape, and it has to give the sides the chunks measured
    // with. reducedStatistics compares the number of sides, not their lengths.
    const std::vector<std::int64_t> sides = srm::slopeTileSides(grid);
    ReducedStatistics reduced = reducedStatistics(statistics, sides.size());
    for (std::size_t k = 0; k < sides.size(); ++k) {
        const auto tiles = srm::variation_detail::tileCounts(grid, sides[k]);
        const std::int64_t tileCount = tiles[0] * tiles[1] * tiles[2];
        const srm::variation_detail::TileFits& side = reduced.fits[k];
        // Each tile has one variance a channel, and one gradient a channel and axis. In 2-D with 3
        // channels, 10 tiles need 10 * 3 = 30 variances and 10 * 3 * 2 = 60 gradients.
        if (side.gradients.size() != side.tiles.size() * channels * N ||
            side.variances.size() != side.tiles.size() * channels)
            throw py::value_error("a chunk's fit arrays must hold one entry per tile");
        // The tile numbers come from Python and are used as places in a grid of tileCount entries,
        // so each is checked before the core sees it. With 4 x 3 x 1 tiles the valid numbers are 0
        // to 11.
        for (const std::int64_t tile : side.tiles) {
            if (tile < 0 || tile >= tileCount) throw py::value_error("a chunk's fits name a tile outside the array");
        }
    }
    // All reading of Python objects and all checks are done by now; what follows works on vectors
    // of our own. The lock comes back when the function returns.
    py::gil_scoped_release unlocked;
    // Hands out references into `reduced`, so no fit is copied. They are used within the call
    // below, while `reduced` is still alive.
    auto fitsOf = [&reduced](std::size_t k) -> const srm::variation_detail::TileFits& { return reduced.fits[k]; };
    return srm::variationOfStatistics<N>(reduced.residuals, fitsOf, grid, static_cast<int>(channels));
}

}  // namespace chunk_detail

// Takes the same block, geometry and mask as segmentBlock and checks them through the same
// blockInput, but measures instead of segmenting. It is needed only when Q is to be chosen, and
// comes before segmentBlock then. Integer pixels are measured in their own levels and floats in
// the quantised ones, so the noise found is in the units the walk will compare.
inline py::dict variationStatistics(const py::array& block, const std::vector<std::int64_t>& coreStart,
                                    const std::vector<std::int64_t>& coreShape,
                                    const std::vector<std::int64_t>& blockOrigin,
                                    const std::vector<std::int64_t>& arrayShape,
                                    const std::optional<std::pair<double, double>>& dataRange,
                                    const std::optional<py::array>& mask) {
    // The measurement does not ask about neighbours, but blockInput checks the length of both
    // tuples. Two of core_start's length, all false, satisfy it.
    const std::vector<bool> none(coreStart.size(), false);
    py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast> flagArray;
    const BlockInput input =
        blockInput(block, coreStart, coreShape, blockOrigin, arrayShape, none, none, mask, flagArray);
    // The same two-way test as in segmentBlock. The range must also be the same one, or the noise
    // would be measured in other levels than those segmented.
    if (input.floats != dataRange.has_value())
        throw py::value_error("a float block takes its data_range, and only a float block takes one");
    if (input.floats) {
        const srm::DataRange range{dataRange->first, dataRange->second};
        const py::array quantised =
            block.dtype().itemsize() == 4
                ? chunk_detail::quantisedBlock<float>(block, range, input.flags, input.channels)
                : chunk_detail::quantisedBlock<double>(block, range, input.flags, input.channels);
        return chunk_detail::variationStatisticsOf<std::uint16_t>(quantised, input.geometry, input.flags, input.spatial,
                                                                  input.channels);
    }
    switch (block.dtype().itemsize()) {
        case 1:
            return chunk_detail::variationStatisticsOf<std::uint8_t>(block, input.geometry, input.flags, input.spatial,
                                                                     input.channels);
        case 2:
            return chunk_detail::variationStatisticsOf<std::uint16_t>(block, input.geometry, input.flags, input.spatial,
                                                                      input.channels);
        // Stands for uint32: floats have returned above, and blockInput lets no item sizes but 1,
        // 2 and 4 through for integers.
        default:
            return chunk_detail::variationStatisticsOf<std::uint32_t>(block, input.geometry, input.flags, input.spatial,
                                                                      input.channels);
    }
}

// Joins the statistics of all chunks and makes the choice once for the array, since chunks that
// each chose a Q would judge equal regions differently. An optional without a value means that it
// is to be chosen; a value given is kept. The result goes to segmentBlock for every chunk and to
// the stitch.
inline py::dict scaleFromStatistics(const py::list& statistics, const std::vector<std::int64_t>& arrayShape,
                                    std::uint64_t levels, std::optional<std::uint64_t> statisticalLevels,
                                    std::optional<std::uint64_t> minSize, std::int64_t pixelCount, std::size_t itemSize,
                                    std::size_t channels) {
    if (arrayShape.size() != 2 && arrayShape.size() != 3) throw py::value_error("an array is 2-D or 3-D");
    // Fewer than 2 levels means that the caller passed on a value that was not resolved.
    if (levels < 2) throw py::value_error("levels must be resolved, as _segment_options returns it");
    const bool flat = arrayShape.size() == 2;
    if (channels < 1 || channels > kMaxChannels)
        throw py::value_error("channels must be from 1 to " + std::to_string(kMaxChannels));
    const srm::ImageVariation variation = flat ? chunk_detail::variationOfChunks<2>(statistics, arrayShape, channels)
                                               : chunk_detail::variationOfChunks<3>(statistics, arrayShape, channels);
    // The 0.0, and the 0 and 1 where nothing was given, only hold the place until chooseScaleOf
    // has run.
    srm::SegmentOptions options =
        chunk_detail::optionsFrom(0.0, levels, statisticalLevels.value_or(0), minSize.value_or(1), pixelCount);
    // Says which values the caller fixed. The options alone could not show it: a minimum size of 1
    // may be the caller's wish or the placeholder from the line above.
    const ScaleChoice choice{true, statisticalLevels.has_value(), minSize.has_value()};
    // The plain size walk is asked for because min_size serves the stitch, which knows sums and
    // sizes of regions but not their contrast. The limit for the walk that reads contrast is
    // worked out separately below.
    chooseScaleOf(variation, flat, pixelCount, itemSize, choice, options, AutomaticSizeWalk::plain);
    // Done after the choice, so that whatever it left open gets its default for the pixel's size,
    // and the dict holds final numbers.
    const srm::SegmentOptions resolved = options.resolvedFor(itemSize);
    py::dict result;
    result["Q"] = resolved.Q;
    result["statistical_levels"] = resolved.statisticalLevels;
    result["min_size"] = resolved.minSize;
    // The regions of a chunk that touch no face have all their neighbours in
    // the chunk: their size walk reads contrast as the whole call's does.
    const bool chosenSize = !minSize.has_value();
    // When the caller gave the minimum size, this is 1 and the noise below is 0.0, the defaults of
    // _segment_block. The regions inside a chunk then follow the caller's min_size like those at
    // its faces.
    result["interior_min_size"] =
        chosenSize ? (flat ? srm::automaticMinSize<2>(pixelCount) : srm::automaticMinSize<3>(pixelCount)) : 1;
    // A noise above 0 is what switches segmentBlock to the walk that reads contrast, so it is
    // passed on only along with a minimum size chosen here.
    result["min_size_noise"] = chosenSize ? variation.noise : 0.0;
    return result;
}

inline py::dtype segmentedDtypeOf(const py::object& dtype) {
    const py::module_ numpy = py::module_::import("numpy");
    // The helpers that decide on a conversion take an image, so an array of length 0 stands in for
    // one; it has the dtype and costs no pixels. Going through numpy.dtype first lets the caller
    // pass a name, a type or a dtype alike.
    const py::array probe = numpy.attr("zeros")(0, numpy.attr("dtype")(dtype));
    return segmentedDtype(probe, conversionOf(probe));
}

// Has to go by the same conversionOf as segmentedDtypeOf, so that the dtype announced for the
// array is the one its blocks really arrive in.
inline py::array segmentedPixelsOf(const py::array& block) { return segmentedPixels(block, conversionOf(block)); }

inline std::vector<std::int64_t> slopeTileSidesOf(const std::vector<std::int64_t>& arrayShape) {
    // The number of axes is a template argument of the grid, so it is chosen by the shape's length
    // here. The shape is the spatial one: a colour image's channel count would be taken as a third
    // axis.
    if (arrayShape.size() == 2) return srm::slopeTileSides(srm::gridOfShape<2>(arrayShape));
    if (arrayShape.size() == 3) return srm::slopeTileSides(srm::gridOfShape<3>(arrayShape));
    throw py::value_error("an array is 2-D or 3-D");
}

// Lines up the two records of one face and lets the core reduce them to the edges the stitch
// needs. Entry i of both records must be the same pair, seen from its two sides, which holds
// because both are listed in C order over the same face. The lengths are checked here; the order
// cannot be.
inline py::dict faceEdges(const py::dict& highFace, const py::dict& lowFace, const std::string& rule,
                          std::uint64_t minSize) {
    using namespace chunk_detail;
    const srm::FaceRule faceRuleValue = faceRule(rule);
    const Input<std::uint64_t> codes = inputArray<std::uint64_t>(highFace["codes"]);
    // The names swap here on purpose: the lower chunk meets the boundary with its high face, so
    // `highFace` supplies the low side of each pair and `lowFace` the high side. Exchanging them
    // would also lose the codes, which a low face's record does not have.
    const Input<std::uint32_t> lowValues = inputArray<std::uint32_t>(highFace["values"]);
    const Input<std::int32_t> lowLabels = inputArray<std::int32_t>(highFace["labels"]);
    const Input<std::uint32_t> highValues = inputArray<std::uint32_t>(lowFace["values"]);
    const Input<std::int32_t> highLabels = inputArray<std::int32_t>(lowFace["labels"]);
    const py::ssize_t count = codes.size();
    for (const py::ssize_t size : {lowLabels.size(), highLabels.size()}) {
        if (size != count) throw py::value_error("the two sides of a face must hold the same pairs");
    }
    // Each pixel's values, one a channel.
    const py::ssize_t channels = count > 0 ? lowValues.size() / count : 1;
    for (const py::ssize_t size : {lowValues.size(), highValues.size()}) {
        // Multiplying back catches sizes that do not divide evenly: 250 values for 100 pairs give
        // 2 channels, and 200 is not 250. The test for less than 1 is needed as well, because
        // values that are missing on both sides give 0 channels and 0 = 100 * 0 would pass.
        if (size != count * channels || channels < 1)
            throw py::value_error("the two sides of a face must hold the same pairs, of the same channels");
    }
    srm::FacePairs pairs;
    pairs.count = static_cast<std::size_t>(count);
    pairs.channels = static_cast<std::size_t>(channels);
    // The struct borrows its pointers from the arrays above, which stay in scope until the
    // function returns.
    pairs.codes = codes.data();
    pairs.lowValues = lowValues.data();
    pairs.lowLabels = lowLabels.data();
    pairs.highValues = highValues.data();
    pairs.highLabels = highLabels.data();
    // Each side's view of the pairs, when its walk saw beyond the face.
    Input<std::uint8_t> lowJoined, highJoined;
    // Declared outside the conditions below, with the flags of the line before, so that converted
    // copies are still alive when srm::faceEdges reads them.
    Input<std::int32_t> lowAcross, highAcross;
    // A chunk cut without a halo has no view of the pairs, and its pointers then stay as FacePairs
    // set them. The two sides are tested apart, since one chunk may have seen across the face and
    // the other not.
    if (!highFace["joined"].is_none()) {
        lowJoined = inputArray<std::uint8_t>(highFace["joined"]);
        lowAcross = inputArray<std::int32_t>(highFace["across"]);
        if (lowJoined.size() != count || lowAcross.size() != count) {
            throw py::value_error("the two sides of a face must hold the same pairs");
        }
        pairs.lowJoined = lowJoined.data();
        pairs.lowAcross = lowAcross.data();
    }
    if (!lowFace["joined"].is_none()) {
        highJoined = inputArray<std::uint8_t>(lowFace["joined"]);
        highAcross = inputArray<std::int32_t>(lowFace["across"]);
        if (highJoined.size() != count || highAcross.size() != count) {
            throw py::value_error("the two sides of a face must hold the same pairs");
        }
        pairs.highJoined = highJoined.data();
        pairs.highAcross = highAcross.data();
    }
    std::vector<srm::FaceEdge> edges;
    {
        // The rule has been turned into its enum by now and all lengths are checked, so the core
        // needs nothing from Python while the lock is released.
        py::gil_scoped_release unlocked;
        edges = srm::faceEdges(pairs, faceRuleValue, minSize);
    }
    // From here the edges are split into columns of equal length, in the order the core gave them.
    // That order, by difference and then by code, is the one the stitch walks in, so it must not
    // be changed.
    const auto n = static_cast<py::ssize_t>(edges.size());
    py::array_t<std::uint32_t> differences(n);
    py::array_t<std::uint64_t> edgeCodes(n);
    py::array_t<std::int32_t> edgeLowLabels(n), edgeHighLabels(n);
    py::array_t<std::uint8_t> decisions(n);
    for (py::ssize_t i = 0; i < n; ++i) {
        const srm::FaceEdge& edge = edges[static_cast<std::size_t>(i)];
        differences.mutable_data()[i] = edge.difference;
        edgeCodes.mutable_data()[i] = edge.code;
        edgeLowLabels.mutable_data()[i] = edge.lowLabel;
        edgeHighLabels.mutable_data()[i] = edge.highLabel;
        // The enum goes out as its number and is turned back into the enum by a cast in treeEdges.
        // Its values are thus part of the tables' format, and renumbering them would change the
        // meaning of tables already made.
        decisions.mutable_data()[i] = static_cast<std::uint8_t>(edge.decision);
    }
    py::dict result;
    result["differences"] = differences;
    result["codes"] = edgeCodes;
    result["low_labels"] = edgeLowLabels;
    result["high_labels"] = edgeHighLabels;
    result["decisions"] = decisions;
    return result;
}

// Joins all chunks in one call, where stitchNode does it piece by piece. It gathers pointers into
// the given arrays, so pixels are not needed and the arrays are copied only if they need
// converting; the small-region edges alone are repacked. A chunk is known by its position in
// `chunks`, in the faces as in the result.
inline py::dict stitchFaces(const py::list& chunks, const py::list& faces, double Q, std::uint64_t levels,
                            std::uint64_t statisticalLevels, std::uint64_t minSize, std::int64_t pixelCount) {
    using namespace chunk_detail;
    const srm::SegmentOptions options = optionsFrom(Q, levels, statisticalLevels, minSize, pixelCount);
    // The arrays the views point into, kept alive for the call.
    std::vector<py::array> kept;
    // Converts one entry, keeps it alive in `kept`, and returns its pointer and length. The second
    // argument is used for its type alone, as a lambda of this kind cannot be given a template
    // argument by name.
    auto view = [&kept](const py::handle& value, auto tag) {
        using V = decltype(tag);
        Input<V> array = inputArray<V>(value);
        // Taken before the move, which leaves `array` empty. The pointer stays good when `kept`
        // grows, because the vector moves the handles around and not the memory they refer to.
        const V* data = array.data();
        kept.push_back(std::move(array));
        return std::make_pair(data, static_cast<std::size_t>(kept.back().size()));
    };
    std::vector<srm::ChunkNodes> nodes;
    std::size_t channels = 0;  // of every chunk's sums: one a node and channel
    for (const py::handle chunk : chunks) {
        srm::ChunkNodes entry;
        entry.regionCount = chunk["region_count"].cast<std::int32_t>();
        const auto [labels, count] = view(chunk["node_labels"], std::int32_t{});
        entry.labels = labels;
        entry.nodeCount = count;
        const auto [sums, sumCount] = view(chunk["node_sums"], std::uint64_t{});
        entry.sums = sums;
        if (count > 0) {
            // The first chunk that has nodes settles the number of channels: 4 nodes with 12 sums
            // make 3. The later ones are held to it. A chunk whose labels touch no face has no
            // nodes and says nothing about channels, so it is passed over.
            if (channels == 0) channels = sumCount / count;
            // Fewer sums than nodes divide to 0 channels, and an uneven number fails the product:
            // 13 sums for 4 nodes give 3, and 4 * 3 is not 13.
            if (channels == 0 || sumCount != count * channels)
                throw py::value_error("every chunk's node_sums hold one sum a node and channel, of the same channels");
        }
        entry.sizes = view(chunk["node_sizes"], std::uint64_t{}).first;
        const auto [edgeLabels, edgeCount] = view(chunk["edge_labels"], std::int32_t{});
        const std::int32_t* neighbours = view(chunk["edge_neighbours"], std::int32_t{}).first;
        const std::uint32_t* differences = view(chunk["edge_differences"], std::uint32_t{}).first;
        const std::uint64_t* codes = view(chunk["edge_codes"], std::uint64_t{}).first;
        // Puts the four columns that segmentBlockAs wrote back into one struct an edge, in its
        // order of label, neighbour, difference and code.
        for (std::size_t i = 0; i < edgeCount; ++i) {
            entry.smallRegionEdges.push_back({edgeLabels[i], neighbours[i], differences[i], codes[i]});
        }
        // Pushed in list order, so that the index in `nodes` is the chunk number the faces use. No
        // chunk may be skipped, not even one without nodes.
        nodes.push_back(std::move(entry));
    }
    std::vector<srm::FaceEdgeView> views;
    for (const py::handle face : faces) {
        const py::tuple entry = py::reinterpret_borrow<py::tuple>(face);
        const py::handle edges = entry[2];
        srm::FaceEdgeView edgeView;
        edgeView.low = entry[0].cast<std::size_t>();
        edgeView.high = entry[1].cast<std::size_t>();
        // Checked once all chunks have been read, so the size is final. A negative number does not
        // get this far, as the cast to an unsigned type refuses it.
        if (edgeView.low >= nodes.size() || edgeView.high >= nodes.size())
            throw py::value_error("a face names no chunk");
        const auto [codes, count] = view(edges["codes"], std::uint64_t{});
        edgeView.count = count;
        edgeView.codes = codes;
        const auto [differences, differenceCount] = view(edges["differences"], std::uint32_t{});
        const auto [lowLabels, lowCount] = view(edges["low_labels"], std::int32_t{});
        const auto [highLabels, highCount] = view(edges["high_labels"], std::int32_t{});
        const auto [decisions, decisionCount] = view(edges["decisions"], std::uint8_t{});
        // The view has a single count for its five columns, so all must have this length before
        // the core reads them by index.
        if (differenceCount != count || lowCount != count || highCount != count || decisionCount != count) {
            throw py::value_error("a face's edge arrays must be of one length");
        }
        edgeView.differences = differences;
        edgeView.lowLabels = lowLabels;
        edgeView.highLabels = highLabels;
        edgeView.decisions = decisions;
        views.push_back(edgeView);
    }
    srm::Stitch stitch;
    {
        py::gil_scoped_release unlocked;
        // `channels` is still 0 when no chunk had a node, as for an array of a single chunk; the
        // core is then told 1. The chunks' regions still have to be numbered in that case, so the
        // call is not skipped.
        stitch = srm::stitchFaces(nodes, views, options, std::max<std::size_t>(channels, 1));
    }
    py::list numbering;
    // One entry a chunk, in the order of the input list, by which the caller finds the numbering
    // for its labels. The region count cast above as int32 is a chunk's own, while `numbers` are
    // int64, since the labels of many chunks together can outgrow 32 bits.
    for (const srm::ChunkNumbering& chunk : stitch.chunks) {
        py::dict entry;
        entry["offset"] = chunk.offset;
        entry["labels"] = toArray(chunk.labels);
        entry["numbers"] = toArray(chunk.numbers);
        entry["unowned"] = toArray(chunk.unowned);
        numbering.append(entry);
    }
    py::dict result;
    result["region_count"] = stitch.regionCount;
    result["chunks"] = numbering;
    return result;
}

namespace chunk_detail {

// Reads a table of edges into structs, for the merge walk with `decided` and for the size walk
// without. It copies, so the arrays need not outlive the call.
inline std::vector<srm::TreeEdge> treeEdges(const py::dict& given, bool decided) {
    const Input<std::uint32_t> differences = inputArray<std::uint32_t>(given["differences"]);
    const Input<std::uint64_t> codes = inputArray<std::uint64_t>(given["codes"]);
    const Input<std::uint64_t> keys1 = inputArray<std::uint64_t>(given["keys1"]);
    const Input<std::uint64_t> keys2 = inputArray<std::uint64_t>(given["keys2"]);
    const py::ssize_t count = differences.size();
    Input<std::uint8_t> decisions;
    if (decided) decisions = inputArray<std::uint8_t>(given["decisions"]);
    // Where no decisions are read, `count` takes their place and is compared with itself, so one
    // loop serves both kinds of table.
    for (const py::ssize_t size : {codes.size(), keys1.size(), keys2.size(), decided ? decisions.size() : count}) {
        if (size != count) throw py::value_error("an edge table's arrays must be of one length");
    }
    std::vector<srm::TreeEdge> edges(static_cast<std::size_t>(count));
    for (py::ssize_t i = 0; i < count; ++i) {
        // For the size walk the decision is filled with Apart as a mere placeholder; a `decisions`
        // column in the table given is not looked at.
        edges[i] = {differences.data()[i], codes.data()[i], keys1.data()[i], keys2.data()[i],
                    decided ? static_cast<srm::FaceDecision>(decisions.data()[i]) : srm::FaceDecision::Apart};
    }
    return edges;
}

// The inverse of treeEdges, with the same names and element types, so that the edges a node defers
// can be passed to its parent as they are. Edges of the size walk get a `decisions` column too,
// which treeEdges then ignores. An empty list gives columns of length 0, which it reads back as no
// edges.
inline py::dict edgeTable(const std::vector<srm::TreeEdge>& edges) {
    const auto n = static_cast<py::ssize_t>(edges.size());
    py::array_t<std::uint32_t> differences(n);
    py::array_t<std::uint64_t> codes(n), keys1(n), keys2(n);
    py::array_t<std::uint8_t> decisions(n);
    for (py::ssize_t i = 0; i < n; ++i) {
        const srm::TreeEdge& edge = edges[static_cast<std::size_t>(i)];
        differences.mutable_data()[i] = edge.difference;
        codes.mutable_data()[i] = edge.code;
        keys1.mutable_data()[i] = edge.key1;
        keys2.mutable_data()[i] = edge.key2;
        decisions.mutable_data()[i] = static_cast<std::uint8_t>(edge.decision);
    }
    py::dict table;
    table["differences"] = differences;
    table["codes"] = codes;
    table["keys1"] = keys1;
    table["keys2"] = keys2;
    table["decisions"] = decisions;
    return table;
}

}  // namespace chunk_detail

// Does for one box of the stitch's tree what stitchFaces does for the whole array, so no single
// call has to hold every face. Regions come in as a table of keys, exact sums and sizes; what
// cannot be settled yet goes out as deferred edges between the roots' keys, for the parent to take
// in. Keys, not table positions, name the regions between calls.
inline py::dict stitchNode(const py::dict& entityTable, const py::dict& edgeTable, const py::dict& sizeEdgeTable,
                           double Q, std::uint64_t levels, std::uint64_t statisticalLevels, std::uint64_t minSize,
                           std::int64_t pixelCount) {
    using namespace chunk_detail;
    const srm::SegmentOptions options = optionsFrom(Q, levels, statisticalLevels, minSize, pixelCount);
    const Input<std::uint64_t> keys = inputArray<std::uint64_t>(entityTable["keys"]);
    const Input<std::uint64_t> sumsLow = inputArray<std::uint64_t>(entityTable["sums_low"]);
    const Input<std::uint64_t> sumsHigh = inputArray<std::uint64_t>(entityTable["sums_high"]);
    const Input<std::uint64_t> sizes = inputArray<std::uint64_t>(entityTable["sizes"]);
    const Input<std::uint8_t> kinds = inputArray<std::uint8_t>(entityTable["deadline_kinds"]);
    const Input<std::uint32_t> deadlineDifferences = inputArray<std::uint32_t>(entityTable["deadline_differences"]);
    const Input<std::uint64_t> deadlineCodes = inputArray<std::uint64_t>(entityTable["deadline_codes"]);
    const py::ssize_t count = keys.size();
    for (const py::ssize_t size : {sizes.size(), kinds.size(), deadlineDifferences.size(), deadlineCodes.size()}) {
        if (size != count) throw py::value_error("an entity table's arrays must be of one length");
    }
    // The sums: one a region (grey), or a row of one a channel.
    const bool rows = sumsLow.ndim() == 2;
    // The number of axes is tested first, and the operators stop at the first failure, so shape(0)
    // and shape(1) are asked only of arrays that have those axes.
    if (sumsLow.ndim() < 1 || sumsLow.ndim() > 2 || sumsHigh.ndim() != sumsLow.ndim() || sumsLow.shape(0) != count ||
        (rows && sumsHigh.shape(1) != sumsLow.shape(1)) || sumsHigh.shape(0) != count)
        throw py::value_error("an entity table's sums_low and sums_high hold a row of a sum a channel for each region");
    const py::ssize_t channels = rows ? sumsLow.shape(1) : 1;
    if (channels < 1 || static_cast<std::size_t>(channels) > kMaxChannels)
        throw py::value_error("an entity table's sums hold 1 to " + std::to_string(kMaxChannels) + " channels");
    srm::NodeEntities given;
    given.channels = static_cast<std::size_t>(channels);
    given.entities.resize(static_cast<std::size_t>(count));
    given.sums.resize(static_cast<std::size_t>(count * channels));
    for (py::ssize_t i = 0; i < count; ++i) {
        // Tested before the cast further down, so the enum never holds a number outside its range.
        // This relies on FromStart being the largest of the kinds.
        if (kinds.data()[i] > static_cast<std::uint8_t>(srm::DeadlineKind::FromStart))
            throw py::value_error("a deadline holds no known kind");
        // A region's mean is its sum divided by its size, so an empty region would have none. One
        // bad entry refuses the whole table before any walking is done.
        if (sizes.data()[i] == 0) throw py::value_error("a region holds at least one pixel");
        srm::TreeEntity& entity = given.entities[static_cast<std::size_t>(i)];
        entity.key = keys.data()[i];
        entity.size = sizes.data()[i];
        entity.deadline = {static_cast<srm::DeadlineKind>(kinds.data()[i]), deadlineDifferences.data()[i],
                           deadlineCodes.data()[i]};
    }
    for (py::ssize_t i = 0; i < count * channels; ++i) {
        // Joins the two halves of a 128-bit sum, for which NumPy has no integer type: high 1 and
        // low 5 make 2^64 + 5. The cast must come before the shift, since shifting a 64-bit value
        // by 64 is undefined. The sums lie row by row, channel c of region i at i * channels + c.
        given.sums[static_cast<std::size_t>(i)] =
            (static_cast<unsigned __int128>(sumsHigh.data()[i]) << 64) | sumsLow.data()[i];
    }
    // The merge walk obeys the decisions made in faceEdges, so they are read for its edges. The
    // size walk joins by size and is given none.
    const std::vector<srm::TreeEdge> edges = treeEdges(edgeTable, true);
    const std::vector<srm::TreeEdge> sizeEdges = treeEdges(sizeEdgeTable, false);
    srm::NodeWalk walk;
    {
        py::gil_scoped_release unlocked;
        // The core works on the structs copied above and touches no NumPy memory, so the lock can
        // be free for the whole walk.
        walk = srm::walkNode(given, edges, sizeEdges, options);
    }
    py::array_t<std::uint64_t> roots(count), outSizes(count);
    // The sums go out with two axes even for grey, as (count, 1). The test for `rows` accepts that
    // form, so a parent can take them without reshaping.
    py::array_t<std::uint64_t> outSumsLow({count, channels}), outSumsHigh({count, channels});
    py::array_t<std::uint8_t> open(count);
    for (py::ssize_t i = 0; i < count; ++i) {
        const auto at = static_cast<std::size_t>(i);
        // The walk names a root by its position in this call's table. The key goes out instead,
        // because a position would mean nothing in the parent's table.
        roots.mutable_data()[i] = given.entities[walk.roots[at]].key;
        open.mutable_data()[i] = walk.open[at];
        // Gives the size of the whole region and not the entity's own share, so entities with the
        // same root repeat it. A caller building the parent's table must take one entry a region
        // and not add them up.
        outSizes.mutable_data()[i] = walk.sizes[at];
    }
    for (py::ssize_t i = 0; i < count * channels; ++i) {
        const unsigned __int128 sum = walk.sums[static_cast<std::size_t>(i)];
        // The cast keeps the low 64 bits and the shift below brings down the high ones, the
        // reverse of how the sums were joined: 2^64 + 5 splits into low 5 and high 1.
        outSumsLow.mutable_data()[i] = static_cast<std::uint64_t>(sum);
        outSumsHigh.mutable_data()[i] = static_cast<std::uint64_t>(sum >> 64);
    }
    py::dict result;
    result["roots"] = roots;
    result["open"] = open;
    result["sums_low"] = outSumsLow;
    result["sums_high"] = outSumsHigh;
    result["sizes"] = outSizes;
    // The qualification is needed: a parameter of this function is also called edgeTable and hides
    // the helper of that name, in spite of the using directive above.
    result["deferred"] = chunk_detail::edgeTable(walk.deferred);
    result["deferred_sizes"] = chunk_detail::edgeTable(walk.deferredSizes);
    return result;
}

// Binds the kernels to their Python names and is the one function here meant to be called from
// outside. For each of them the py::arg list must follow the order of the C++ parameters, because
// pybind11 pairs them by position and not by name.
void registerChunkFunctions(py::module_& module) {
    {
        // The option is global to pybind11 while this object lives and is put back when it goes.
        // The inner block confines it to these definitions, so functions registered elsewhere keep
        // their generated signatures.
        py::options options;
        options.disable_function_signatures();
        // Bound without py::arg, since segmentOptions takes the raw args and kwargs and leaves
        // their parsing to PythonArguments. Naming them here would make pybind11 raise its own
        // messages in place of segment()'s.
        module.def("_segment_options", &segmentOptions, kSegmentOptionsDoc);
        module.def("_order_reach", &orderReach, kOrderReachDoc, py::arg("order_sigma"));
        // Everything after the block is keyword-only: four tuples of integers in a row would be
        // easy to mix up by position. The defaults describe a grey, unsmoothed, unmasked block
        // whose small regions follow min_size alone.
        module.def("_segment_block", &segmentBlock, kSegmentBlockDoc, py::arg("block"), py::kw_only(),
                   py::arg("core_start"), py::arg("core_shape"), py::arg("block_origin"), py::arg("array_shape"),
                   py::arg("low_neighbours"), py::arg("high_neighbours"), py::arg("Q"), py::arg("levels"),
                   py::arg("statistical_levels"), py::arg("min_size"), py::arg("data_range") = py::none(),
                   py::arg("order_sigma") = 0.0, py::arg("mask") = py::none(), py::arg("pixel_count") = py::none(),
                   py::arg("interior_min_size") = 1, py::arg("min_size_noise") = 0.0);
        module.def("_variation_statistics", &variationStatistics, kVariationStatisticsDoc, py::arg("block"),
                   py::kw_only(), py::arg("core_start"), py::arg("core_shape"), py::arg("block_origin"),
                   py::arg("array_shape"), py::arg("data_range") = py::none(), py::arg("mask") = py::none());
        // statistical_levels and min_size have no default although None is allowed: the caller has
        // to say None to have them chosen, so leaving one out by mistake is an error and not a
        // silent choice.
        module.def("_scale_from_statistics", &scaleFromStatistics, kScaleFromStatisticsDoc, py::arg("statistics"),
                   py::kw_only(), py::arg("array_shape"), py::arg("levels"), py::arg("statistical_levels"),
                   py::arg("min_size"), py::arg("pixel_count"), py::arg("item_size"), py::arg("channels") = 1);
        module.def("_segmented_dtype", &segmentedDtypeOf, kSegmentedDtypeDoc, py::arg("dtype"));
        module.def("_segmented_pixels", &segmentedPixelsOf, kSegmentedPixelsDoc, py::arg("block"));
        module.def("_slope_tile_sides", &slopeTileSidesOf, kSlopeTileSidesDoc, py::arg("array_shape"));
        module.def("_face_edges", &faceEdges, kFaceEdgesDoc, py::arg("high_face"), py::arg("low_face"), py::kw_only(),
                   py::arg("rule"), py::arg("min_size"));
        module.def("_stitch_faces", &stitchFaces, kStitchFacesDoc, py::arg("chunks"), py::arg("faces"), py::kw_only(),
                   py::arg("Q"), py::arg("levels"), py::arg("statistical_levels"), py::arg("min_size"),
                   py::arg("pixel_count"));
        // The three tables may be given by position, and the resolved numbers, which stitchFaces
        // takes in the same form, by keyword only.
        module.def("_stitch_node", &stitchNode, kStitchNodeDoc, py::arg("entities"), py::arg("edges"),
                   py::arg("size_edges"), py::kw_only(), py::arg("Q"), py::arg("levels"), py::arg("statistical_levels"),
                   py::arg("min_size"), py::arg("pixel_count"));
    }
}

}  // namespace zub
