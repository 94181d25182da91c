#include "upsieve/bridge/bridge.h"

#include <gtest/gtest.h>

#include "platform/dos.h"
#include "platform/vectors.h"

namespace upsieve_test {
namespace {

using dos::FarPtr;
using upsieve::Bridge;

constexpr FarPtr kBlock{0x0100, 0x0020};  // inside the emulated memory
constexpr FarPtr kBiosVideo{0xC000, 0x0100};
constexpr FarPtr kBiosKeyboard{0xF000, 0xE82E};
constexpr FarPtr kBbsVideo{0x1234, 0x5678};
constexpr FarPtr kBbsKeyboard{0x9ABC, 0xDEF0};

// A fake BBS: the 7Eh service answering "locate block" with kBlock, and the block itself.
struct FakeBbs {
  explicit FakeBbs(std::uint8_t swap_switch, std::uint16_t answer_cx = 0x736C)
      : sys(dos::MakeSystem("", "/")) {
    dos::SetVector(sys, 0x79, {0x0000, 0x736C});
    dos::SetVector(sys, 0x10, kBiosVideo);
    dos::SetVector(sys, 0x16, kBiosKeyboard);
    dos::SetInterruptHandler(sys, 0x7E, [this, answer_cx](dos::Regs& r) {
      calls.push_back(r);
      if (r.ax == 0x00C7 && r.cx == 0) {
        r.cx = answer_cx;
        r.ax = kBlock.segment;
        r.bx = kBlock.offset;
      } else if (r.ax == 0x0005) {
        r.bx = 'K';
      }
    });
    std::uint8_t* block = dos::FarMemory(sys, kBlock, 0x70);
    block[0x0A] = swap_switch;
    PutFar(0x53, kBbsVideo);
    PutFar(0x6B, kBbsKeyboard);
    original_block.assign(block, block + 0x70);
  }
  void PutFar(std::uint16_t at, FarPtr p) {
    std::uint8_t* b = dos::FarMemory(sys, kBlock, 0x70) + at;
    b[0] = p.offset & 0xFF;
    b[1] = p.offset >> 8;
    b[2] = p.segment & 0xFF;
    b[3] = p.segment >> 8;
  }
  FarPtr GetFar(std::uint16_t at) {
    std::uint8_t* b = dos::FarMemory(sys, kBlock, 0x70) + at;
    return {static_cast<std::uint16_t>(b[2] | b[3] << 8),
            static_cast<std::uint16_t>(b[0] | b[1] << 8)};
  }
  std::vector<std::uint8_t> Block() {
    std::uint8_t* b = dos::FarMemory(sys, kBlock, 0x70);
    return {b, b + 0x70};
  }

  dos::System sys;
  Bridge bridge;
  std::vector<dos::Regs> calls;
  std::vector<std::uint8_t> original_block;
};

struct SignatureCase {
  FarPtr vector_79;
  bool present;
};

void PrintTo(const SignatureCase& c, std::ostream* os) {
  *os << std::hex << c.vector_79.segment << ":" << c.vector_79.offset;
}

class BridgeSignature : public testing::TestWithParam<SignatureCase> {};

TEST_P(BridgeSignature, OnlyTheExactSignatureMeansPresent) {
  FakeBbs bbs(1);
  dos::SetVector(bbs.sys, 0x79, GetParam().vector_79);
  upsieve::BridgeInit(bbs.sys, bbs.bridge);
  EXPECT_EQ(bbs.bridge.BridgePresent, GetParam().present);
  if (GetParam().present) {
    ASSERT_EQ(bbs.calls.size(), 1u);
    EXPECT_EQ(bbs.calls[0].ax, 0x00C7);
    EXPECT_EQ(bbs.calls[0].cx, 0x0000);
    EXPECT_EQ(bbs.bridge.BridgeBlock, kBlock);
  } else {
    EXPECT_TRUE(bbs.calls.empty()) << "the service is never called";
    EXPECT_TRUE(bbs.bridge.BridgeBlock.is_null());
  }
}

INSTANTIATE_TEST_SUITE_P(Vectors, BridgeSignature,
                         testing::Values(SignatureCase{{0x0000, 0x736C}, true},
                                         SignatureCase{{0x0000, 0x0000}, false},
                                         SignatureCase{{0x0001, 0x736C}, false},
                                         SignatureCase{{0x0000, 0x736D}, false},
                                         SignatureCase{{0x736C, 0x0000}, false}));

TEST(BridgeInit, AServiceThatDoesNotAnswerGivesNoBlock) {
  FakeBbs bbs(1, /*answer_cx=*/0x0000);
  upsieve::BridgeInit(bbs.sys, bbs.bridge);
  EXPECT_TRUE(bbs.bridge.BridgePresent);
  EXPECT_TRUE(bbs.bridge.BridgeBlock.is_null());
  upsieve::SwapBbsVectors(bbs.sys, bbs.bridge);
  EXPECT_EQ(dos::GetVector(bbs.sys, 0x10), kBiosVideo);
}

TEST(BridgeInit, AbsentOnAPlainHost) {
  dos::System sys = dos::MakeSystem("", "/");
  Bridge bridge;
  upsieve::BridgeInit(sys, bridge);
  EXPECT_FALSE(bridge.BridgePresent);
  EXPECT_TRUE(bridge.BridgeBlock.is_null());
  FarPtr video = dos::GetVector(sys, 0x10);
  upsieve::SwapBbsVectors(sys, bridge);
  EXPECT_EQ(dos::GetVector(sys, 0x10), video);
}

TEST(SwapBbsVectors, OneExchangeInstallsTheBbsPairAndKeepsOursInTheBlock) {
  FakeBbs bbs(1);
  upsieve::BridgeInit(bbs.sys, bbs.bridge);
  upsieve::SwapBbsVectors(bbs.sys, bbs.bridge);
  EXPECT_EQ(dos::GetVector(bbs.sys, 0x10), kBbsVideo);
  EXPECT_EQ(dos::GetVector(bbs.sys, 0x16), kBbsKeyboard);
  EXPECT_EQ(bbs.GetFar(0x53), kBiosVideo);
  EXPECT_EQ(bbs.GetFar(0x6B), kBiosKeyboard);
  std::vector<std::uint8_t> block = bbs.Block();
  for (std::size_t i = 0; i < block.size(); ++i) {
    bool pointer = (i >= 0x53 && i < 0x57) || (i >= 0x6B && i < 0x6F);
    if (!pointer) {
      EXPECT_EQ(block[i], bbs.original_block[i]) << "offset " << i;
    }
  }
}

TEST(SwapBbsVectors, TwoExchangesLeaveEverythingAsItWas) {
  FakeBbs bbs(0xFF);
  upsieve::BridgeInit(bbs.sys, bbs.bridge);
  upsieve::SwapBbsVectors(bbs.sys, bbs.bridge);
  upsieve::SwapBbsVectors(bbs.sys, bbs.bridge);
  EXPECT_EQ(dos::GetVector(bbs.sys, 0x10), kBiosVideo);
  EXPECT_EQ(dos::GetVector(bbs.sys, 0x16), kBiosKeyboard);
  EXPECT_EQ(bbs.Block(), bbs.original_block);
}

TEST(SwapBbsVectors, SwitchZeroChangesNothing) {
  FakeBbs bbs(0);
  upsieve::BridgeInit(bbs.sys, bbs.bridge);
  for (int i = 0; i < 3; ++i) {
    upsieve::SwapBbsVectors(bbs.sys, bbs.bridge);
    EXPECT_EQ(dos::GetVector(bbs.sys, 0x10), kBiosVideo);
    EXPECT_EQ(dos::GetVector(bbs.sys, 0x16), kBiosKeyboard);
    EXPECT_EQ(bbs.Block(), bbs.original_block);
  }
}

TEST(SwapBbsVectors, ABlockOutsideTheEmulatedMemoryIsLeftAlone) {
  FakeBbs bbs(1);
  upsieve::BridgeInit(bbs.sys, bbs.bridge);
  bbs.bridge.BridgeBlock = {0xFFFF, 0x0000};
  upsieve::SwapBbsVectors(bbs.sys, bbs.bridge);
  EXPECT_EQ(dos::GetVector(bbs.sys, 0x10), kBiosVideo);
}

TEST(BridgeChannels, OpenWithoutCallingTheServiceAndMoveOneCharacterEach) {
  FakeBbs bbs(1);
  upsieve::BridgeInit(bbs.sys, bbs.bridge);
  EXPECT_EQ(bbs.calls.size(), 1u) << "opening does not call the service";
  Bridge& b = bbs.bridge;
  EXPECT_EQ(b.BridgeInput.mode, upsieve::ChannelMode::kInput);
  EXPECT_EQ(b.BridgeOutput.mode, upsieve::ChannelMode::kOutput);
  EXPECT_TRUE(b.BridgeInput.name.empty());

  EXPECT_EQ(b.BridgeInput.transfer(bbs.sys, b, b.BridgeInput), 0);
  EXPECT_EQ(b.BridgeInput.buffer[0], 'K');
  EXPECT_EQ(b.BridgeInput.buffer_end, 1);
  EXPECT_EQ(b.BridgeInput.buffer_pos, 0);

  b.BridgeOutput.buffer[0] = 0xDB;
  b.BridgeOutput.buffer_pos = 1;
  EXPECT_EQ(b.BridgeOutput.transfer(bbs.sys, b, b.BridgeOutput), 0);
  ASSERT_EQ(bbs.calls.size(), 3u);
  EXPECT_EQ(bbs.calls[1].ax, 0x0005);
  EXPECT_EQ(bbs.calls[2].ax, 0x0006);
  EXPECT_EQ(bbs.calls[2].bx, 0x00DB);
  EXPECT_EQ(bbs.calls[2].cx, 0x736C) << "one register block: CX carries the last answer";
  EXPECT_EQ(b.BridgeOutput.buffer_pos, 0);

  EXPECT_EQ(b.BridgeOutput.flush(bbs.sys, b, b.BridgeOutput), 0);
  EXPECT_EQ(b.BridgeOutput.close(bbs.sys, b, b.BridgeOutput), 0);
  EXPECT_EQ(b.BridgeOutput.mode, upsieve::ChannelMode::kClosed);
  EXPECT_EQ(bbs.calls.size(), 3u);
}

TEST(BridgeExitStep, HandsOverToTheStepItReplacedAndSendsNothing) {
  FakeBbs bbs(1);
  std::vector<std::string> ran;
  bbs.sys.exit_proc = [&ran] { ran.push_back("previous"); };
  upsieve::BridgeInit(bbs.sys, bbs.bridge);
  std::size_t calls = bbs.calls.size();
  dos::RunExitProc(bbs.sys);
  dos::RunExitProc(bbs.sys);
  EXPECT_EQ(ran, std::vector<std::string>{"previous"});
  EXPECT_EQ(bbs.calls.size(), calls);
}

TEST(BridgeExitStep, WithNothingBeforeItEndsQuietly) {
  dos::System sys = dos::MakeSystem("", "/");
  Bridge bridge;
  upsieve::BridgeInit(sys, bridge);
  ASSERT_TRUE(static_cast<bool>(sys.exit_proc));
  dos::RunExitProc(sys);
  EXPECT_FALSE(static_cast<bool>(sys.exit_proc));
}

}  // namespace
}  // namespace upsieve_test
