// The labelling of segment() for uint16 pixels (and float images, by their
// uint16 levels), compiled on its own so that a
// build compiles the pixel types in parallel.

#include "label_pixels.hpp"

namespace zub {

template Labelled labelPixelsOfAnyDimension<std::uint16_t>(const ImageArray<std::uint16_t>&, const SegmentRequest&);

}  // namespace zub
