// Restricted unpickler for a framework state dictionary: only the opcodes and the two callables a
// plain ordered dictionary of tensors uses; everything else is refused by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zu::tessera {

struct PickledTensor {
  std::string storageKey;
  int64_t storageOffset = 0;
  std::vector<int64_t> size;
  std::vector<int64_t> stride;
};

struct PickledItem {
  std::string key;        // "" with keyIsString false for a non-string key
  bool keyIsString = false;
  bool isTensor = false;
  PickledTensor tensor;   // when isTensor
};

// Items of the pickled dictionary, in insertion order. Throws the head loader's messages.
std::vector<PickledItem> unpickleStateDict(const uint8_t* data, size_t size);

}  // namespace zu::tessera
