// ONNX Runtime plumbing shared by the speech networks: session options, the device choice,
// opening a session with the float16 Gelu retry, and the owner thread that serialises GPU work.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zu {

// Intra-op threads (threads < 1 means zu::pool::threads()), inter-op 1, no spinning, full graph
// optimisation, then the device choice for tag.
Ort::SessionOptions zu_a2x_session_options(int threads, const char* tag);

// Appends the CUDA provider when ZU_A2X_CUDA is exactly "1" and tag is "w2v"; a failed append
// is reported and the session stays on the CPU.
void zu_a2x_maybe_cuda(Ort::SessionOptions& options, const char* tag);

// Creates the session (on the owner thread when it is in use). A float16 Gelu fusion failure is
// retried once at basic optimisation; any other failure propagates.
std::unique_ptr<Ort::Session> zu_a2x_open_session(Ort::Env& env, const std::string& path,
                                                  Ort::SessionOptions& options);

// Runs job on the process-wide owner thread when ZU_A2X_CUDA is "1", else on the caller.
// An exception thrown by the job is rethrown on the caller.
void zu_a2x_on_owner_thread(const std::function<void()>& job);

// True when ZU_A2X_CUDA is exactly "1".
bool a2xCudaRequested();

// The CPU memory description every input tensor is created with.
const Ort::MemoryInfo& cpuMemory();

// Output i's declared shape when it has element type `type` and every dimension is fixed, so the
// output can be bound to a caller's buffer; empty otherwise.
std::vector<int64_t> fixedOutputShape(Ort::Session& s, size_t i, ONNXTensorElementDataType type);

// Nanoseconds the speech networks of this process have spent inside Session::Run, so the
// engine's own overhead can be told apart from inference.
int64_t a2xRunNanos();
// CPU nanoseconds the calling threads of Session::Run spent inside it (the runtime's own worker
// threads are not counted), to tell the engine's own CPU time apart on a busy machine.
int64_t a2xRunCallerCpuNanos();
// CPU time of the calling thread, in nanoseconds.
int64_t threadCpuNanos();

// Session::Run, its time added to a2xRunNanos().
std::vector<Ort::Value> timedRun(Ort::Session& s, const char* const* inNames, const Ort::Value* in, size_t nIn,
                                 const char* const* outNames, size_t nOut);
void timedRun(Ort::Session& s, const char* const* inNames, const Ort::Value* in, size_t nIn,
              const char* const* outNames, Ort::Value* out, size_t nOut);

}  // namespace zu
