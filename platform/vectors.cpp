// The emulated interrupt-vector table and far memory.
#include "platform/vectors.h"

#include "platform/dos.h"
#include "platform/internals.h"

namespace dos {
namespace {

VectorTable& Table(System& sys) {
  if (!sys.vectors) sys.vectors = std::make_unique<VectorTable>();
  return *sys.vectors;
}

// The vectors a program finds set when DOS starts it, and saves and restores around its run:
// divide error, NMI, Ctrl-Break, Ctrl-C, critical error, the floating-point emulator's 34h to
// 3Fh and the coprocessor's 75h.
constexpr std::uint8_t kStartupNumbers[] = {0x00, 0x02, 0x1B, 0x23, 0x24, 0x34, 0x35, 0x36, 0x37,
                                            0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x75};

// Stand-in handler addresses: a segment of their own, a distinct offset per vector.
constexpr std::uint16_t kStartupSegment = 0xF000;

}  // namespace

void InitStartupVectors(VectorTable& table) {
  for (std::uint8_t n : kStartupNumbers) {
    table.vectors[n] = FarPtr{kStartupSegment, static_cast<std::uint16_t>(0xE000 + n * 4)};
  }
  table.startup = table.vectors;
}

FarPtr GetVector(const System& sys, std::uint8_t number) {
  return sys.vectors ? sys.vectors->vectors[number] : FarPtr{};
}

void SetVector(System& sys, std::uint8_t number, FarPtr value) {
  Table(sys).vectors[number] = value;
}

FarPtr GetStartupVector(const System& sys, std::uint8_t number) {
  return sys.vectors ? sys.vectors->startup[number] : FarPtr{};
}

void SetInterruptHandler(System& sys, std::uint8_t number, InterruptHandler handler) {
  Table(sys).handlers[number] = std::move(handler);
}

void Interrupt(System& sys, std::uint8_t number, Regs& regs) {
  // A copy, so a handler may replace or remove itself while it runs.
  InterruptHandler handler = Table(sys).handlers[number];
  if (handler) handler(regs);
}

std::uint8_t* FarMemory(System& sys, FarPtr address, std::size_t size) {
  std::vector<std::uint8_t>& memory = Table(sys).memory;
  std::size_t linear = static_cast<std::size_t>(address.segment) * 16 + address.offset;
  if (linear >= memory.size() || size > memory.size() - linear) return nullptr;
  return memory.data() + linear;
}

}  // namespace dos
