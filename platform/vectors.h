// The emulated interrupt-vector table, software interrupts dispatched to in-process handlers,
// and a small emulated memory that far pointers address.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace dos {

struct System;

struct FarPtr {
  std::uint16_t segment = 0;
  std::uint16_t offset = 0;
  bool operator==(const FarPtr&) const = default;
  bool is_null() const { return segment == 0 && offset == 0; }
};

struct Regs {
  std::uint16_t ax = 0, bx = 0, cx = 0, dx = 0, bp = 0, si = 0, di = 0, ds = 0, es = 0, flags = 0;
};

using InterruptHandler = std::function<void(Regs&)>;

inline constexpr std::size_t kFarMemorySize = 64 * 1024;  // linear addresses 0..FFFFh

struct VectorTable {
  std::array<FarPtr, 256> vectors{};
  std::array<FarPtr, 256> startup{};             // the table as it stood when the program began
  std::array<InterruptHandler, 256> handlers{};  // none by default: no BBS service
  std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(kFarMemorySize, 0);
};

// DOS services 35h and 25h.
FarPtr GetVector(const System& sys, std::uint8_t number);
void SetVector(System& sys, std::uint8_t number, FarPtr value);

// The vector as it stood when the program (the System) began.
FarPtr GetStartupVector(const System& sys, std::uint8_t number);

// Installs an in-process handler for software interrupt `number` (tests install a fake BBS
// service); an empty function removes it.
void SetInterruptHandler(System& sys, std::uint8_t number, InterruptHandler handler);

// A software interrupt: calls the handler with the register block, which it may change.
// Without a handler nothing happens and the registers stay as they were.
void Interrupt(System& sys, std::uint8_t number, Regs& regs);

// Pointer to `size` bytes of emulated memory at the far address (linear segment*16+offset),
// or null when they do not all lie inside the emulated memory.
std::uint8_t* FarMemory(System& sys, FarPtr address, std::size_t size);

}  // namespace dos
