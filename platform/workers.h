// Work spread over child processes, and read-only views of open files, for a program that
// checks many files with one large in-memory engine (scan). Processes rather than threads:
// threads that share one address space pay for every unmapping a thread makes with a flush on
// every processor the others run on, and a scan engine maps and unmaps all the time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace dos {

// Worker processes started once and kept for a whole run: each is forked from this process
// when it starts, so it shares what was loaded before (a loaded engine) copy-on-write, and
// serves one job after another until the pool ends. A job is a request text and, when it has
// one, an open descriptor, handed to the worker over a Unix socket. Each worker has a temporary
// directory of its own (made under TMPDIR or /tmp, removed with all it holds when the worker
// has ended; see RunInWorkerProcesses for why, and for the directories of a killed run).
class WorkerPool {
 public:
  // What a worker does with one job: the request as sent and the descriptor sent with it (-1
  // for none; closed after the job). Gives the result text.
  using Serve = std::function<std::string(const std::string& request, int fd)>;
  using OnResult = std::function<void(std::size_t, std::string)>;
  struct Job {
    std::string request;
    int fd = -1;  // still the caller's: the worker gets a copy
  };

  WorkerPool();
  ~WorkerPool();  // End()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Forks up to `processes` workers (none for 1 or fewer); in each, `in_child(dir)` with its
  // temporary directory, then `serve` for every job it gets. Gives how many were started.
  unsigned Start(unsigned processes, std::function<void(const std::string&)> in_child, Serve serve);
  // Workers alive, and processes forked since the pool was made (replacements included).
  std::size_t size() const;
  unsigned forks() const { return forks_; }

  // Runs jobs 0 to count - 1: `job(i, worker)` makes job i as it is handed to the worker of
  // that number (each worker started has a number of its own), `on_result(i, text)` runs here
  // for each result as it arrives. A job whose worker ended before reporting it gets
  // `on_lost(i, why)`, and a new worker stands in for it, within a bound. Without workers,
  // every job is served here, in order. Every job gets exactly one of the two calls.
  void Run(std::size_t count, const std::function<Job(std::size_t, unsigned)>& job,
           const OnResult& on_result, const OnResult& on_lost);

  // Ends the workers (an idle one at the end of its socket, a busy one killed), reaps them
  // and removes their directories.
  void End();

 private:
  struct Worker;
  bool StartOne();
  void ServeJobs(int socket);
  bool Hand(Worker& worker, std::size_t index, const Job& job);
  bool TakeRecords(Worker& worker, const OnResult& on_result);
  std::string Reap(Worker& worker, bool kill_it);

  std::function<void(const std::string&)> in_child_;
  Serve serve_;
  std::string base_;
  UniqueFd base_dir_;
  std::vector<Worker> workers_;
  unsigned next_id_ = 1;
  unsigned starts_left_ = 0;
  unsigned forks_ = 0;
};

// Runs `job(i)` for every i in [0, count) in up to `processes` child processes forked from
// this one, so they share the parent's memory (a loaded engine) copy-on-write; each child takes
// the next index as it finishes one. Each child first gets `in_child(dir)` with a temporary
// directory of its own (made under TMPDIR or /tmp, removed with all it holds when the child
// has ended): children start as copies of one process, random generators included, so names
// they make up for temporary files would collide. The directories a run killed with its
// workers left there (a bound ends them all with SIGKILL) go with the next run; a run's
// directories are locked while any of its processes lives, so none still in use is touched.
// `on_result(i, text)` runs in the parent for each job's result as it arrives. A job whose process
// ended before reporting it (killed, crashed) gets `on_lost(i, why)`. With `processes` <= 1 or
// `count` <= 1 (or when no child can be started) the jobs run in this process, in order, without
// `in_child`. Every job gets exactly one of the two calls.
void RunInWorkerProcesses(std::size_t count, unsigned processes,
                          const std::function<void(const std::string&)>& in_child,
                          const std::function<std::string(std::size_t)>& job,
                          const std::function<void(std::size_t, std::string)>& on_result,
                          const std::function<void(std::size_t, std::string)>& on_lost);

// A read-only shared mapping of an open regular file. While it lives, a helper thread gives the
// pages back every `release_ms` milliseconds; pages still in use are read in again from the
// page cache on their next touch, so a file larger than memory can be read through the view
// with a small resident set. A file that shrinks while it is mapped does not kill the reader
// (SIGBUS): the view reads zeros from the first page touched past the new end, and says so
// with cut().
class FileView {
 public:
  FileView() = default;
  ~FileView();
  FileView(const FileView&) = delete;
  FileView& operator=(const FileView&) = delete;

  // Maps `size` bytes of `fd` (size 0 maps nothing and succeeds). Returns 0 or a DOS error.
  int Map(int fd, std::uint64_t size, unsigned release_ms = 100);
  const unsigned char* data() const { return static_cast<const unsigned char*>(data_); }
  std::uint64_t size() const { return size_; }
  // True once a page had to be read as zeros: the file shrank, and the view's bytes are not
  // all the file's.
  bool cut() const;

 private:
  struct Releaser;
  void* data_ = nullptr;
  std::uint64_t size_ = 0;
  Releaser* releaser_ = nullptr;
  void* guard_ = nullptr;  // the view's slot among the guarded ones
};

}  // namespace dos
