// libFuzzer target for the bitmap reader: any input either decodes into a consistent record or
// is refused; the sanitizers catch every read outside the input and every overflow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "render/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bitmap image;
    if (!DecodeBitmap(data, size, image)) return 0;
    const bool consistent = image.width >= 1 && image.height >= 1 &&
                            image.width <= kMaxBitmapSide &&
                            image.height <= kMaxBitmapSide &&
                            image.rgb.size() == BitmapRowStride(image.width) *
                                                    static_cast<size_t>(image.height);
    if (!consistent) std::abort();
    return 0;
}
