// The bridge to the BBS's remote-console service: software interrupt 7Eh, announced by the
// signature 0000h:736Ch in the interrupt 79h vector, and the BBS's shared block, which holds
// the video (10h) and keyboard (16h) vectors that the BBS wants installed while our commands
// run. On this host the service is absent unless a test installs a handler for 7Eh.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/vectors.h"

namespace dos {
struct System;
}

namespace upsieve {

// Service and block layout of the BBS's remote console.
inline constexpr std::uint8_t kBridgeSignatureVector = 0x79;
inline constexpr std::uint8_t kBridgeServiceVector = 0x7E;
inline constexpr std::uint16_t kBridgeSignature = 0x736C;
inline constexpr std::uint16_t kBridgeLocateBlock = 0x00C7;
inline constexpr std::uint16_t kBridgeReadChar = 0x0005;
inline constexpr std::uint16_t kBridgeWriteChar = 0x0006;
inline constexpr std::uint16_t kBlockSwitch = 0x0A;       // byte: 0 = never exchange
inline constexpr std::uint16_t kBlockVideoVector = 0x53;  // far pointer, offset word first
inline constexpr std::uint16_t kBlockKeyboardVector = 0x6B;

enum class ChannelMode { kClosed, kInput, kOutput };

struct Bridge;
struct BridgeChannel;
using ChannelRoutine = int (*)(dos::System&, Bridge&, BridgeChannel&);

// A text channel on the service, shaped like a DOS run-time text file: a one-character
// buffer and the routines that move it. Every routine reports 0.
struct BridgeChannel {
  ChannelMode mode = ChannelMode::kClosed;
  std::uint8_t buffer[1] = {0};
  int buffer_pos = 0;
  int buffer_end = 0;
  std::string name;
  ChannelRoutine open = nullptr;
  ChannelRoutine transfer = nullptr;
  ChannelRoutine flush = nullptr;
  ChannelRoutine close = nullptr;
};

struct Bridge {
  bool BridgePresent = false;
  dos::FarPtr BridgeBlock;  // null when the service is absent or did not answer
  // One register block shared by every service call: what a call does not set carries what
  // the previous call returned.
  dos::Regs regs;
  BridgeChannel BridgeInput;
  BridgeChannel BridgeOutput;
  // The exit step that was installed before the bridge chained its own.
  std::function<void()> previous_exit_proc;
};

// Detects the service, fetches the block, opens both channels and chains the bridge's exit
// step on sys.exit_proc. Run once at start-up, after the console is up. `bridge` must outlive
// the program's exit step.
void BridgeInit(dos::System& sys, Bridge& bridge);

// The block's far pointer from service 00C7h (CX = 0 in, 736Ch out means it answered; the
// block is at AX:BX), or a null pointer when the service is absent or did not answer. The
// service is not called when BridgePresent is false.
dos::FarPtr LocateBridgeBlock(dos::System& sys, Bridge& bridge);

// Exchanges the current interrupt 10h and 16h vectors with the pair in the block. Does
// nothing when the block is null, its switch byte is 0, or the block lies outside the
// emulated memory. Two calls in a row leave everything as it was.
void SwapBbsVectors(dos::System& sys, Bridge& bridge);

// One character from the service (function 0005h, character in BL); 0 when it is absent.
std::uint8_t BridgeReadChar(dos::System& sys, Bridge& bridge);
// Sends one character to the service (function 0006h, BX = the character); nothing when it
// is absent.
void BridgeWriteChar(dos::System& sys, Bridge& bridge, std::uint8_t ch);

}  // namespace upsieve
