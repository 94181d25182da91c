// scan's unpacking: any bytes as a file whose parts are listed and decoded (every container
// and compressed stream libarchive reads, nested), each handed to a stand-in engine that
// finds nothing. It must end, within the limits, as clean or as could not scan with a reason
// for every part not read; never anything handed past the limits.
#include <cstdint>
#include <string>

#include "tests/fuzz/fuzz_support.h"
#include "tools/scan/parts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  scanfront::PartLimits limits;
  limits.max_part_size = 1 << 20;
  limits.max_unpacked = 4 << 20;
  limits.max_depth = 6;
  limits.max_parts = 200;
  std::uint64_t handed = 0;
  std::size_t parts = 0;
  scanfront::InspectedParts seen;
  scanfront::FileResult result = scanfront::CheckParts(
      data, size, limits, &seen, [&](const unsigned char*, std::size_t n, int) {
        if (n == 0 || n > limits.max_part_size) fuzzing::Fail("a part past the limit", input);
        handed += n;
        ++parts;
        return scanfront::FileResult{};
      });
  if (handed > limits.max_unpacked) fuzzing::Fail("more handed over than unpacked", input);
  if (parts > limits.max_parts) fuzzing::Fail("more parts than the limit", input);
  if (result.verdict == scanfront::Verdict::kInfected) fuzzing::Fail("infected by nothing", input);
  if ((result.verdict == scanfront::Verdict::kCouldNotScan) == result.unread.empty()) {
    fuzzing::Fail("could not scan without a reason, or a reason while clean", input);
  }
  return 0;
}
