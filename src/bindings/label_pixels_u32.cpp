// The labelling of segment() for uint32 pixels, compiled on its own so that a
// build compiles the pixel types in parallel.

#include "label_pixels.hpp"

namespace zub {

template Labelled labelPixelsOfAnyDimension<std::uint32_t>(const ImageArray<std::uint32_t>&, const SegmentRequest&);

}  // namespace zub
