#include "platform/identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/dos.h"
#include "platform/unique_fd.h"
#include "tests/support/testutil.h"

namespace {

dos::FileIdentity Identify(const std::string& path) {
  dos::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  dos::FileIdentity id;
  EXPECT_EQ(dos::IdentifyFile(fd.get(), &id), dos::kOk) << path;
  return id;
}

TEST(FileIdentity, DigestIsOfTheBytes) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "empty", "");
  testutil::WriteFile(dir / "abc", "abc");
  EXPECT_EQ(Identify(dir / "empty").sha256,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Identify(dir / "abc").sha256, dos::Sha256Hex("abc"));
  // Past one read of the digest's buffer.
  std::string big(3 * 1024 * 1024 + 17, 'x');
  testutil::WriteFile(dir / "big", big);
  EXPECT_EQ(Identify(dir / "big").sha256, dos::Sha256Hex(big));
  EXPECT_EQ(Identify(dir / "big").size, big.size());
}

TEST(FileIdentity, OnlyRegularFiles) {
  testutil::TempDir dir;
  dos::UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  dos::FileIdentity id;
  EXPECT_EQ(dos::IdentifyFile(fd.get(), &id), dos::kErrAccessDenied);
  // A device that reads as an empty file is no file either.
  dos::UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(dos::IdentifyFile(null.get(), &id), dos::kErrAccessDenied);
  EXPECT_EQ(dos::StatIdentity(null.get(), &id), dos::kErrAccessDenied);
}

// Each kind of change is told apart, and an in-place rewrite to the same size is seen by its
// times even before its bytes are read again.
TEST(FileIdentity, ChangesAreDescribed) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "a", "12345");
  dos::FileIdentity recorded = Identify(dir / "a");
  EXPECT_EQ(dos::DescribeChange(recorded, Identify(dir / "a")), "");

  {
    dos::UniqueFd fd(::open((dir / "a").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(::pwrite(fd.get(), "54321", 5, 0), 5);
  }
  dos::FileIdentity rewritten = Identify(dir / "a");
  EXPECT_TRUE(dos::SameFile(recorded, rewritten));
  EXPECT_FALSE(dos::SameFileUnchanged(recorded, rewritten));
  EXPECT_EQ(dos::DescribeChange(recorded, rewritten), "it was written or moved since");

  testutil::WriteFile(dir / "a", "123456");
  dos::FileIdentity grown = Identify(dir / "a");
  EXPECT_EQ(dos::DescribeChange(rewritten, grown), "its size changed from 5 to 6 bytes");

  testutil::WriteFile(dir / "b", "123456");
  ASSERT_EQ(::rename((dir / "b").c_str(), (dir / "a").c_str()), 0);
  EXPECT_EQ(dos::DescribeChange(grown, Identify(dir / "a")), "another file is at its name");

  dos::FileIdentity same_status = grown;
  same_status.sha256 = dos::Sha256Hex("other");
  EXPECT_EQ(dos::DescribeChange(grown, same_status), "its bytes changed");
}

// Every field tells on its own. A file system gives each of its files an inode number of its
// own, not each host: the same number on another device is another file. File times are kept
// to the kernel's clock tick, so a write in the same tick as the recording leaves both times
// as they were and only the size tells; and times can be set back, which only the change time
// (set by the kernel on every write and every change of the times) tells.
TEST(FileIdentity, EachFieldTellsAChangeOnItsOwn) {
  const dos::FileIdentity a{2049, 1234, 42, 1700000000123456789, 1700000001987654321, ""};
  struct Case {
    const char* what;
    void (*change)(dos::FileIdentity&);
    bool same_file, unchanged, unwritten;
  } cases[] = {
      {"another device", [](dos::FileIdentity& b) { ++b.device; }, false, false, false},
      {"another inode", [](dos::FileIdentity& b) { ++b.inode; }, false, false, false},
      {"another size", [](dos::FileIdentity& b) { ++b.size; }, true, false, false},
      {"another modification time", [](dos::FileIdentity& b) { ++b.modified_ns; }, true, false,
       false},
      {"another change time", [](dos::FileIdentity& b) { ++b.changed_ns; }, true, false, true},
  };
  EXPECT_TRUE(dos::SameFileUnchanged(a, a));
  for (const Case& c : cases) {
    dos::FileIdentity b = a;
    c.change(b);
    EXPECT_EQ(dos::SameFile(a, b), c.same_file) << c.what;
    EXPECT_EQ(dos::SameFileUnchanged(a, b), c.unchanged) << c.what;
    EXPECT_EQ(dos::SameFileUnwritten(a, b), c.unwritten) << c.what;
  }
}

TEST(FileIdentity, TextRoundTripAndRefusals) {
  dos::FileIdentity id{
      2049, 123456789, 42, 1700000000123456789, 1700000001987654321, dos::Sha256Hex("x")};
  std::string text = dos::FormatIdentity(id);
  dos::FileIdentity back;
  ASSERT_TRUE(dos::ParseIdentity(text, &back)) << text;
  EXPECT_TRUE(dos::SameFileUnchanged(id, back));
  EXPECT_EQ(back.sha256, id.sha256);
  for (std::string bad :
       {std::string(""), std::string("1:2:3:4:5"), text + "0", text.substr(1) + ":",
        std::string("1:2:3:4:5:") + std::string(64, 'G'), std::string("-1:2:3:4:5:") + id.sha256,
        std::string("1:2::4:5:") + id.sha256,
        std::string("1:2:3:4:5:") + dos::ToUpper(id.sha256)}) {
    EXPECT_FALSE(dos::ParseIdentity(bad, &back)) << bad;
  }
}

}  // namespace
