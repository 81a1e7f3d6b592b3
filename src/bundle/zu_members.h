// Finding bundle members by name (either spelling) and reading raw member arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zu {

// Canonical spelling of a member name (the name itself when it has none).
std::string canonicalMemberName(const std::string& name);

// dir + "/" + name, or the canonical spelling when only that one opens. Never fails; the result
// may not exist. The name asked for wins when both exist.
std::string resolveMember(const std::string& dir, const std::string& name);

// True when path opens for reading and is not a directory.
bool fileOpens(const std::string& path);

// Reads exactly count elements and requires the end of the file right after them
// ("cannot open " / "size mismatch " + path).
std::vector<float> readRawF32(const std::string& path, size_t count);
std::vector<int32_t> readRawI32(const std::string& path, size_t count);

}  // namespace zu
