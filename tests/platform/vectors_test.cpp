// The emulated interrupt-vector table, software interrupts and far memory.
#include "platform/vectors.h"

#include <gtest/gtest.h>

#include "platform/dos.h"

namespace {

TEST(Vectors, StartupTableHoldsTheSavedVectors) {
  dos::System sys = dos::MakeSystem("", "/");
  const int saved[] = {0x00, 0x02, 0x1B, 0x23, 0x24, 0x34, 0x35, 0x36, 0x37,
                       0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x75};
  // Right after the start the current table and the saved one must agree for each of these
  // numbers.
  for (int n : saved) {
    EXPECT_FALSE(dos::GetStartupVector(sys, n).is_null()) << n;
    EXPECT_EQ(dos::GetVector(sys, n), dos::GetStartupVector(sys, n)) << n;
  }
  EXPECT_TRUE(dos::GetVector(sys, 0x79).is_null()) << "no BBS service by default";
  // Setting a vector changes the current table only; the startup copy keeps the old value, so it
  // can still be used to restore it.
  dos::SetVector(sys, 0x23, dos::FarPtr{0x1234, 0x5678});
  EXPECT_EQ(dos::GetVector(sys, 0x23), (dos::FarPtr{0x1234, 0x5678}));
  EXPECT_NE(dos::GetStartupVector(sys, 0x23), dos::GetVector(sys, 0x23));
}

TEST(Vectors, InterruptCallsTheInstalledHandler) {
  dos::System sys = dos::MakeSystem("", "/");
  dos::Regs regs;
  regs.ax = 0x1100;
  dos::Interrupt(sys, 0x7E, regs);
  EXPECT_EQ(regs.ax, 0x1100) << "no handler: the registers stay";
  // The handler gets the caller's registers by reference, so what it stores is what the caller
  // reads after the interrupt.
  dos::SetInterruptHandler(sys, 0x7E, [](dos::Regs& r) {
    r.ax = 0;
    r.es = 0x0040;
    r.bx = 0x0010;
  });
  dos::Interrupt(sys, 0x7E, regs);
  EXPECT_EQ(regs.ax, 0);
  EXPECT_EQ(regs.es, 0x0040);
  dos::SetInterruptHandler(sys, 0x7E, nullptr);
  // The handler left 0 in ax, so a 7 that survives the next call shows it was really removed.
  regs.ax = 7;
  dos::Interrupt(sys, 0x7E, regs);
  EXPECT_EQ(regs.ax, 7);
}

TEST(Vectors, FarMemoryCases) {
  dos::System sys = dos::MakeSystem("", "/");
  // The linear address is segment x 16 + offset. 0x0FFF:0x000F gives 0xFFF0 + 0xF = 0xFFFF, the
  // last byte inside, so one byte fits and two do not; 0x1000:0 is 0x10000, just past the end.
  struct Case {
    dos::FarPtr at;
    std::size_t size;
    bool inside;
  } cases[] = {
      {{0, 0}, 16, true},
      {{0x0040, 0x0010}, 4, true},
      {{0x0FFF, 0x000F}, 1, true},
      {{0x0FFF, 0x000F}, 2, false},
      {{0x1000, 0}, 1, false},
      {{0, 0xFFFF}, 1, true},
      {{0, 0}, dos::kFarMemorySize + 1, false},
      {{0xF000, 0xFFFF}, 1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dos::FarMemory(sys, c.at, c.size) != nullptr, c.inside)
        << c.at.segment << ":" << c.at.offset << " " << c.size;
  }
  std::uint8_t* a = dos::FarMemory(sys, {0x0040, 0x0010}, 1);
  // 0x40 x 16 + 0x10 and 0x41 x 16 + 0 are both 0x410, the address that the last check reaches as
  // 0:0x0410.
  std::uint8_t* b = dos::FarMemory(sys, {0x0041, 0x0000}, 1);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b) << "segment:offset pairs that name one linear address meet";
  *a = 0x5A;
  EXPECT_EQ(*dos::FarMemory(sys, {0, 0x0410}, 1), 0x5A);
}

TEST(System, MovingKeepsTheTables) {
  dos::System sys = dos::MakeSystem("", "/");
  dos::SetVector(sys, 0x79, dos::FarPtr{1, 2});
  dos::System moved = std::move(sys);
  EXPECT_EQ(dos::GetVector(moved, 0x79), (dos::FarPtr{1, 2}));
  dos::DTA dta{};
  // The search needs the drive mapping, so its success shows that this moved along with the
  // vectors. Mask 0x10 lets directories count as matches.
  EXPECT_EQ(dos::FindFirst(moved, "C:\\*.*", 0x10, &dta), 0);
}

}  // namespace
