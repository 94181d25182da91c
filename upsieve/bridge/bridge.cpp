/*
 * Talks to the remote-console service through software interrupts. BridgeInit must run first: it
 * checks for the signature, fetches the shared block and opens an input and an output channel,
 * whose transfer routines move single characters through BridgeReadChar and BridgeWriteChar. The
 * service calls share the bridge's register block. SwapBbsVectors works apart from the channels,
 * on the shared block alone, and is meant to be called in pairs.
 */
#include "upsieve/bridge/bridge.h"

#include <utility>

#include "platform/dos.h"

namespace upsieve {
namespace {

// A field of the block: segment arithmetic wraps the offset, as the processor does.
std::uint8_t* BlockField(dos::System& sys, dos::FarPtr block, std::uint16_t field,
                         std::size_t size) {
  // The cast drops the carry and the segment stays as it is: offset FFF8h plus field 53h gives
  // 004Bh.
  return dos::FarMemory(sys, {block.segment, static_cast<std::uint16_t>(block.offset + field)},
                        size);
}

// Low byte first, offset word before segment: bytes 34 12 00 B8 read as B800:1234. WriteFarPtr
// must keep the same order, or a second exchange would install a wrong address.
dos::FarPtr ReadFarPtr(const std::uint8_t* p) {
  return {static_cast<std::uint16_t>(p[2] | (p[3] << 8)),
          static_cast<std::uint16_t>(p[0] | (p[1] << 8))};
}

void WriteFarPtr(std::uint8_t* p, dos::FarPtr value) {
  p[0] = static_cast<std::uint8_t>(value.offset & 0xFF);
  p[1] = static_cast<std::uint8_t>(value.offset >> 8);
  p[2] = static_cast<std::uint8_t>(value.segment & 0xFF);
  p[3] = static_cast<std::uint8_t>(value.segment >> 8);
}

// Exchanges one interrupt vector with the far pointer stored at `slot`.
void ExchangeVector(dos::System& sys, std::uint8_t number, std::uint8_t* slot) {
  dos::FarPtr current = dos::GetVector(sys, number);
  dos::SetVector(sys, number, ReadFarPtr(slot));
  WriteFarPtr(slot, current);
}

// Refills the buffer with one character. Without the service that character is 0, not an error or
// an end of input.
int InputTransfer(dos::System& sys, Bridge& bridge, BridgeChannel& channel) {
  channel.buffer[0] = BridgeReadChar(sys, bridge);
  channel.buffer_end = 1;
  channel.buffer_pos = 0;
  return 0;
}

int OutputTransfer(dos::System& sys, Bridge& bridge, BridgeChannel& channel) {
  BridgeWriteChar(sys, bridge, channel.buffer[0]);
  channel.buffer_pos = 0;
  return 0;
}

int ChannelFlush(dos::System&, Bridge&, BridgeChannel&) {
  return 0;
}

int ChannelClose(dos::System&, Bridge&, BridgeChannel& channel) {
  channel.mode = ChannelMode::kClosed;
  return 0;
}

// Opening only picks the transfer routine; the service is not called.
int ChannelOpen(dos::System&, Bridge&, BridgeChannel& channel) {
  channel.transfer = channel.mode == ChannelMode::kInput ? InputTransfer : OutputTransfer;
  channel.flush = ChannelFlush;
  channel.close = ChannelClose;
  return 0;
}

// Must come before OpenChannel, which calls through the open pointer set here.
void SetUpChannel(BridgeChannel& channel) {
  channel = BridgeChannel{};
  channel.open = ChannelOpen;
}

void OpenChannel(dos::System& sys, Bridge& bridge, BridgeChannel& channel, ChannelMode mode) {
  channel.mode = mode;
  channel.buffer_pos = 0;
  channel.buffer_end = 0;
  channel.open(sys, bridge, channel);
}

}  // namespace

dos::FarPtr LocateBridgeBlock(dos::System& sys, Bridge& bridge) {
  if (!bridge.BridgePresent) return {};
  bridge.regs.ax = kBridgeLocateBlock;
  // The registers still hold the previous call's results, so CX is cleared: a leftover 736Ch would
  // look like an answer.
  bridge.regs.cx = 0x0000;
  dos::Interrupt(sys, kBridgeServiceVector, bridge.regs);
  if (bridge.regs.cx != kBridgeSignature) return {};
  return {bridge.regs.ax, bridge.regs.bx};
}

void BridgeInit(dos::System& sys, Bridge& bridge) {
  // The 79h vector is never called; it only carries the signature.
  dos::FarPtr signature = dos::GetVector(sys, kBridgeSignatureVector);
  bridge.BridgePresent = signature.segment == 0x0000 && signature.offset == kBridgeSignature;
  bridge.BridgeBlock = LocateBridgeBlock(sys, bridge);

  SetUpChannel(bridge.BridgeInput);
  SetUpChannel(bridge.BridgeOutput);
  OpenChannel(sys, bridge, bridge.BridgeInput, ChannelMode::kInput);
  OpenChannel(sys, bridge, bridge.BridgeOutput, ChannelMode::kOutput);

  // The bridge's exit step hands over to the one it replaced and sends nothing to the BBS.
  bridge.previous_exit_proc = std::move(sys.exit_proc);
  sys.exit_proc = [&sys, &bridge]() {
    // Copied out first: clearing sys.exit_proc may destroy this very closure.
    dos::System& system = sys;
    std::function<void()> previous = std::move(bridge.previous_exit_proc);
    bridge.previous_exit_proc = nullptr;
    // Emptied before the earlier step runs, so anything that step installs here is not wiped
    // afterwards.
    system.exit_proc = nullptr;
    if (previous) previous();
  };
}

void SwapBbsVectors(dos::System& sys, Bridge& bridge) {
  if (bridge.BridgeBlock.is_null()) return;
  std::uint8_t* on = BlockField(sys, bridge.BridgeBlock, kBlockSwitch, 1);
  std::uint8_t* video = BlockField(sys, bridge.BridgeBlock, kBlockVideoVector, 4);
  std::uint8_t* keyboard = BlockField(sys, bridge.BridgeBlock, kBlockKeyboardVector, 4);
  // All three fields are tested before the first exchange, so the two vectors change together or
  // not at all.
  if (!on || !video || !keyboard || *on == 0) return;
  ExchangeVector(sys, 0x10, video);
  ExchangeVector(sys, 0x16, keyboard);
}

std::uint8_t BridgeReadChar(dos::System& sys, Bridge& bridge) {
  if (!bridge.BridgePresent) return 0;
  bridge.regs.ax = kBridgeReadChar;
  dos::Interrupt(sys, kBridgeServiceVector, bridge.regs);
  return static_cast<std::uint8_t>(bridge.regs.bx & 0xFF);
}

void BridgeWriteChar(dos::System& sys, Bridge& bridge, std::uint8_t ch) {
  if (!bridge.BridgePresent) return;
  bridge.regs.ax = kBridgeWriteChar;
  // Sets the whole of BX, so no high byte from an earlier call goes along: 41h is sent as 0041h.
  bridge.regs.bx = ch;
  dos::Interrupt(sys, kBridgeServiceVector, bridge.regs);
}

}  // namespace upsieve
