// The engine's custom ONNX operator domains and their registration on session options.
#pragma once

namespace Ort {
struct SessionOptions;
}

namespace zu {

// Domain of GridSampleFast and WarpDirector.
inline constexpr const char* kCustomOpDomain = "com.zu.director";
// Domain of Int8ConvVNNI (the director domain followed by ".int8").
inline constexpr const char* kCustomOpDomainInt8 = "com.zu.director.int8";

// Either call adds the shared director domain (GridSampleFast and WarpDirector) to the options.
void registerGridSampleFast(Ort::SessionOptions& options);
void registerWarpDirector(Ort::SessionOptions& options);

// Adds the int8 domain (Int8ConvVNNI) to the options.
void registerInt8ConvVNNI(Ort::SessionOptions& options);

}  // namespace zu
