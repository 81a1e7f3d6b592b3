// The engine directory's small files: the meta key scan and whole-file float reads.
#pragma once

#include <string>
#include <vector>

namespace zu::a2x {

// Finds the first "key" in double quotes, then the next colon after it, and reads a base-10
// integer from there (leading white space skipped). A missing key, colon or number gives dflt.
int metaInt(const std::string& text, const char* key, int dflt);

// "width": after the colon skips blanks and tabs and accepts true, false or a number
// (non-zero means true). Anything else, or a missing key, gives dflt.
bool metaBool(const std::string& text, const char* key, bool dflt);

// Whole text of a file; false when it cannot be opened or read to its end.
bool readText(const std::string& path, std::string& out);

// Every whole little-endian float32 in the file (empty when it cannot be opened or read to its
// end).
std::vector<float> readAllF32(const std::string& path);

}  // namespace zu::a2x
