// The labelling of segment() for uint8 pixels, compiled on its own so that a
// build compiles the pixel types in parallel.

#include "label_pixels.hpp"

namespace zub {

template Labelled labelPixelsOfAnyDimension<std::uint8_t>(const ImageArray<std::uint8_t>&, const SegmentRequest&);

}  // namespace zub
