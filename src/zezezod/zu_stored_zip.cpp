/*
 * Locates the end record of a ZIP archive held in memory, walks its central directory and turns
 * each entry into a name and the byte range of its data. Nothing is copied but the names, so the
 * ranges are useful only together with the same buffer.
 */
#include "zezezod/zu_stored_zip.h"

#include <stdexcept>

namespace zu::tessera {

namespace {

// Returns 32 bits so that le32() can shift the upper half by 16 without touching a sign bit.
uint32_t le16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8); }
uint32_t le32(const uint8_t* p) { return le16(p) | (le16(p + 2) << 16); }

[[noreturn]] void fail(const char* msg) { throw std::runtime_error(msg); }

}  // namespace

std::vector<ZipEntry> readStoredZip(const uint8_t* data, size_t size) {
  if (!data || size < 22) fail("teeth: head .pt is not a zip");
  // The end record is at least 22 bytes long, and a trailing archive comment moves it forward, so
  // the search steps backward from the last possible position.
  size_t eocd = size - 22;
  for (;;) {
    if (le32(data + eocd) == 0x06054b50u) break;
    if (eocd == 0) fail("teeth: head .pt has no zip EOCD");
    --eocd;
  }
  const uint32_t count = le16(data + eocd + 10);
  // Held in 64 bits so that adding 32-bit and 16-bit fields cannot wrap before the range checks.
  uint64_t o = le32(data + eocd + 16);
  if (count == 0) fail("teeth: head .pt has no data.pkl");

  std::vector<ZipEntry> entries;
  for (uint32_t i = 0; i < count; ++i) {
    if (o + 46 > size || le32(data + o) != 0x02014b50u) fail("teeth: head .pt central directory is malformed");
    const uint8_t* h = data + o;
    if (le16(h + 10) != 0)
      fail("teeth: head .pt entry is DEFLATEd; torch writes ZIP_STORED — refusing to guess at a compressed member");
    const uint64_t nameLen = le16(h + 28), extraLen = le16(h + 30), commentLen = le16(h + 32);
    if (o + 46 + nameLen > size) fail("teeth: head .pt central directory is malformed");
    ZipEntry e;
    e.name.assign(reinterpret_cast<const char*>(h + 46), nameLen);
    const uint32_t compressed = le32(h + 20), uncompressed = le32(h + 24);
    const uint64_t entrySize = uncompressed != 0 ? uncompressed : compressed;
    const uint64_t L = le32(h + 42);
    if (L + 30 > size) fail("teeth: head .pt local header out of range");
    // The name and extra lengths come from the local header, as they may differ from the central
    // ones. With L = 100, name 8 and extra 20, data starts at 158.
    const uint64_t start = L + 30 + le16(data + L + 26) + le16(data + L + 28);
    if (start + entrySize > size) fail("teeth: head .pt entry out of range");
    e.offset = static_cast<size_t>(start);
    e.size = static_cast<size_t>(entrySize);
    entries.push_back(std::move(e));
    o += 46 + nameLen + extraLen + commentLen;
  }
  return entries;
}

const ZipEntry* findEntryBySuffix(const std::vector<ZipEntry>& entries, const std::string& suffix) {
  const ZipEntry* found = nullptr;
  for (const ZipEntry& e : entries)
    if (e.name.size() >= suffix.size() && e.name.compare(e.name.size() - suffix.size(), suffix.size(), suffix) == 0)
      found = &e;
  return found;
}

}  // namespace zu::tessera
