// A depth-first walk over a directory tree for a program that deletes it (TREEAX): one level
// per directory entered, each with its own listing, held by the walk itself, so a tree of any
// depth goes whole whatever else the program has searched, and with a bounded number of open
// descriptors whatever the process's limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/dos.h"

namespace dos {

class TreeWalk {
 public:
  // The walk starts with the directory `top` holds open as its one level. The walk stays on
  // `top`'s file system and mount: a directory mounted anywhere below is never entered.
  TreeWalk(System& sys, DirHandle top);
  ~TreeWalk();
  TreeWalk(const TreeWalk&) = delete;
  TreeWalk& operator=(const TreeWalk&) = delete;

  // Levels held, the top one included; 0 once the top has been left.
  std::size_t depth() const { return levels_.size(); }

  // Lists the deepest level and hands out its first entry that `attr_mask` admits (the DOS
  // search rule, "." and ".." first) into `dta`: only the name and the attributes are filled.
  // kOk; kErrNoMoreFiles for nothing; or the DOS error of a directory that cannot be listed.
  int List(std::uint8_t attr_mask, DTA* dta);
  // The next entry of the deepest level. kOk or kErrNoMoreFiles.
  int Next(DTA* dta);

  // On the entry the deepest level handed out last, by descriptor, never through a link:
  // Deletes it under the DOS rules (directories and read-only files refused, kErrAccessDenied).
  int DeleteFound();
  // Enters it: it becomes the deepest level. kErrPathNotFound when it is no directory any
  // more (gone, a link put in its place), kErrNotSameDevice when it lies on another file
  // system or mount (not entered), kErrAccessDenied when it cannot be opened.
  int EnterFound();
  // Removes it, an empty directory, without entering it: for one that cannot be entered.
  int RemoveFound();

  // Ends the deepest level and removes its directory, which should be empty by now, by the
  // name it was entered under while that name still leads to it. The level above becomes the
  // deepest again. kErrAccessDenied for a directory not empty or a drive's root,
  // kErrCurrentDirectory for a current directory, kErrPathNotFound when it went elsewhere.
  int LeaveAndRemove();

  // Open descriptors the walk holds at most for its levels below the top, however deep.
  static constexpr std::size_t kHeldLevels = 24;

 private:
  struct Level;
  // The descriptor of level `i`, opened again when the walk had given it up; -1 when the
  // directory cannot be found where it was.
  int LevelFd(std::size_t i);
  // Gives up descriptors of levels above the deepest two until at most `keep` are held.
  void ShedDescriptors(std::size_t keep);
  // Starts the helper deleting the deepest level's files ahead of the walk; stops it (its
  // descriptor closed by the time this returns).
  void StartAhead();
  void StopAhead();
  // Files a level needs for the helper to be woken for it.
  static constexpr std::size_t kWorthSharing = 16;

  struct DeleteAhead;

  System& sys_;
  DirHandle top_;
  std::vector<std::unique_ptr<Level>> levels_;
  // The current directories of the drives and of the program, taken once: the walk never
  // changes them, and they must never be removed.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> current_dirs_;
  std::unique_ptr<DeleteAhead> ahead_;  // last: its thread ends before the levels go
};

}  // namespace dos
