// How a ze camera sends an image: the CCD's read-out taps and the tap
// streams of a field.
//
// Read out by two taps, every line comes from both ends at once: the
// camera sends the pixels of column k and column W-1-k in turn. Read out
// by four taps, the image comes from its four corners: line pair i (line i
// and line H-1-i) sends for column k the top-left, top-right, bottom-left
// and bottom-right pixels of ring (i, k) in turn. An odd width or height
// leaves a middle column or line the taps send as two-tap pixels.
//
// The tap streams of a field (field flags): 0x40 sends each line of W
// pixels as W/4 groups of four, one pixel of each of four streams: from the
// left end, from the right end, from the middle rightwards and from the
// middle leftwards. 0x80 does the same for two lines at once (line h and
// line H-1-h), each group of eight holding the top line's left and right
// end pixels, the bottom line's, then the top line's middle pixels and the
// bottom line's.
#pragma once

#include <cstdint>
#include <vector>

namespace fakehw {

// The image of width x height 16-bit pixels (row by row) as the camera
// sends it read out by `taps` (1, 2 or 4) taps.
std::vector<uint16_t> ZeTapReadout(const std::vector<uint16_t>& image, uint32_t width,
                                   uint32_t height, uint32_t taps);

// The image as the camera sends it in tap streams: `flags` 0x40 (lines of
// W pixels) or 0x80 (double lines of 2W pixels, H even); another flag sends
// the image as it is. W is a multiple of 4.
std::vector<uint16_t> ZeTapStreams(const std::vector<uint16_t>& image, uint32_t width,
                                   uint32_t height, uint32_t flags);

}  // namespace fakehw
