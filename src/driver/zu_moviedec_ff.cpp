/*
 * Passes on the libavcodec build text that the ff layer supplies.
 */
#include "driver/zu_moviedec_ff.h"

#include "base/zu_ff_handles.h"

namespace zu {

std::string movieDecoderBuild() { return ff::libavcodecBuild(); }

}  // namespace zu
