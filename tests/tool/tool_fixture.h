// Shared helpers of the tool tests: media files made with the ffmpeg program, the kit bundle and
// a2x engine (written once per build and shared by every test process), running the zu program
// and reading what ffprobe says about an mp4.
#pragma once

#include <string>
#include <vector>

namespace zu::tooltest {

// Runs a shell command line; returns its exit status, its standard output and error.
struct RunResult {
  int status = -1;
  std::string out, err;
};
RunResult runCommand(const std::string& commandLine);
// Runs the zu program with the given argument text.
RunResult runZu(const std::string& args);

// Writes a tone with the ffmpeg program: seconds of a 440 Hz sine at rate and channels, in the
// container and codec the file name's extension implies.
void writeTone(const std::string& path, double seconds, int rate, int channels);

// The kit bundle (NT 4, crop 128, 160x120, with the FCA networks) and its speech encoder.
const std::string& kitBundle();
std::string kitEncoder();
// The kit a2x engine for the kit bundle (NT 4, kit-face base rows, short-window speech encoder).
const std::string& kitEngine();

// ffprobe's view of one stream of a media file ("v:0" or "a:0"): decoded frame count (video) and
// duration in seconds; -1 when the stream is missing.
int probeVideoFrames(const std::string& path);
double probeDuration(const std::string& path, const std::string& stream);

// The names in a directory, sorted.
std::vector<std::string> listDir(const std::string& dir);

}  // namespace zu::tooltest
