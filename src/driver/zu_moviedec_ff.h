// Describes the video decoder build that serves the bundle's video members.
#pragma once

#include <string>

namespace zu {

// "libavcodec <major.minor.micro> / <configure line of the linked libavcodec>".
std::string movieDecoderBuild();

}  // namespace zu
