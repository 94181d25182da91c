// The Office-document check: any bytes as a compound file. Run with a small allocation limit
// (see run.sh): the check's memory must stay a small multiple of its input.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_support.h"
#include "tools/scan/office.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  scanfront::IsEncryptedOfficeFile(data, size);
  return 0;
}
