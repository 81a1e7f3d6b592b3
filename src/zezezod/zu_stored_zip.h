// Reader of ZIP archives whose entries are all stored (never compressed), over a byte range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zu::tessera {

struct ZipEntry {
  std::string name;
  size_t offset = 0;  // data start within the archive
  size_t size = 0;
};

// Lists the entries of a head checkpoint archive; every offset and size is checked to lie in
// [data, data + size). Throws the head loader's messages.
std::vector<ZipEntry> readStoredZip(const uint8_t* data, size_t size);

// The last entry whose name ends with suffix, or null.
const ZipEntry* findEntryBySuffix(const std::vector<ZipEntry>& entries, const std::string& suffix);

}  // namespace zu::tessera
