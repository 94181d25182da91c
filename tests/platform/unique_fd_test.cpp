// The layer's descriptor owners on their ways out: whatever a refusal, a peer that is not there,
// a caller that gives up waiting or an object dropped half way, nothing is left open.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/archive_files.h"
#include "platform/dos.h"
#include "platform/file.h"
#include "platform/hostfiles.h"
#include "platform/replace.h"
#include "platform/sockets.h"
#include "platform/walk.h"
#include "tests/support/testutil.h"

namespace {

using testutil::TempDir;

struct GaveUp {};

TEST(UniqueFd, NoWayOutLeavesADescriptorOpen) {
  TempDir tmp;
  dos::System sys = dos::MakeSystem("D=" + tmp.path(), tmp.path());
  testutil::WriteFile(tmp / "dir/sub/file.txt", "text");
  testutil::WriteFile(tmp / "file.txt", "text");
  dos::HostLock holder;
  ASSERT_EQ(holder.LockDirectory(tmp / "dir"), dos::kOk);
  // Searches whose records are used again by each run, so that a run ends the search the one
  // before it left (the layer keeps a finished one-name search open with its entry).
  dos::DTA found_dir{};
  dos::DTA found_file{};
  dos::DTA walked{};
  constexpr int kThrew = 1000;

  struct Case {
    const char* label;
    std::function<int()> run;
    int rc;
  };
  const Case cases[] = {
      {"a reader opened on a directory",
       [&] {
         dos::HostReader reader;
         return reader.Open(tmp / "dir");
       },
       dos::kErrAccessDenied},
      {"a host file read that is a directory",
       [&] {
         std::string text;
         return dos::ReadHostFile(tmp / "dir", &text);
       },
       dos::kErrAccessDenied},
      {"a found directory opened as a file",
       [&] {
         int rc = dos::FindFirst(sys, "D:\\DIR", dos::kAttrDirectory, &found_dir);
         if (rc != dos::kOk) return rc;
         dos::File file;
         return dos::OpenFoundEntry(sys, found_dir, &file);
       },
       dos::kErrAccessDenied},
      {"a found file opened as a directory",
       [&] {
         int rc = dos::FindFirst(sys, "D:\\FILE.TXT", 0, &found_file);
         if (rc != dos::kOk) return rc;
         dos::DirHandle dir;
         return dos::OpenFoundDirectory(sys, found_file, &dir);
       },
       dos::kErrPathNotFound},
      {"a lock whose waiter gives up",
       [&] {
         dos::HostLock lock;
         try {
           return lock.LockDirectory(tmp / "dir", [] { throw GaveUp{}; });
         } catch (const GaveUp&) {
           return kThrew;
         }
       },
       kThrew},
      {"a connection to a socket nobody made",
       [&] {
         dos::Connection connection;
         std::string error;
         return connection.Open(tmp / "nobody.sock", 1000, &error) ? dos::kOk : -1;
       },
       -1},
      {"a replacement dropped before its commit",
       [&] {
         dos::HostReplacement replacement;
         int rc = replacement.Begin(tmp / "file.txt");
         return rc == dos::kOk ? replacement.out().Write("new") : rc;
       },
       dos::kOk},
      {"a tree walk dropped two levels down",
       [&] {
         dos::DTA entry{};
         int rc = dos::FindFirst(sys, "D:\\DIR", dos::kAttrDirectory, &walked);
         dos::DirHandle top;
         if (rc == dos::kOk) rc = dos::OpenFoundDirectory(sys, walked, &top);
         if (rc != dos::kOk) return rc;
         dos::TreeWalk walk(sys, std::move(top));
         for (rc = walk.List(dos::kAttrDirectory, &entry);
              rc == dos::kOk && std::string(entry.d_fname) != "sub"; rc = walk.Next(&entry)) {
         }
         if (rc == dos::kOk) rc = walk.EnterFound();
         if (rc == dos::kOk) rc = walk.List(dos::kAttrDirectory, &entry);
         return rc;
       },
       dos::kOk},
  };
  for (const Case& c : cases) {
    // Once to fill what the layer keeps for the next call (its directory cache), then counted.
    ASSERT_EQ(c.run(), c.rc) << c.label;
    const int before = testutil::OpenDescriptors();
    EXPECT_EQ(c.run(), c.rc) << c.label;
    EXPECT_EQ(testutil::OpenDescriptors(), before) << c.label;
  }
  EXPECT_EQ(testutil::ReadFile(tmp / "file.txt"), "text");
}

}  // namespace
