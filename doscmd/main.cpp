// doscmd's entry: the interpreter on the program's own standard streams.
#include <cstdio>

#include "doscmd/doscmd.h"
#include "platform/dos.h"
#include "platform/exec.h"

namespace {

// The program's own standard output or error. Flushed at every write, so what a built-in
// writes lands before anything a child writes to the same stream.
class StdioOutput : public doscmd::Output {
 public:
  explicit StdioOutput(std::FILE* stream) : stream_(stream) {}
  int Write(std::string_view bytes) override {
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), stream_) == bytes.size();
    return std::fflush(stream_) == 0 && ok ? 0 : dos::kErrWriteFault;
  }
  bool inherited() const override { return true; }

 private:
  std::FILE* stream_;
};

}  // namespace

int main(int argc, char** argv) {
  // The check that runs this interpreter may be killed: then what it runs goes with it.
  dos::EndWithParent();
  dos::System sys = dos::MakeSystem();
  StdioOutput out(stdout);
  StdioOutput err(stderr);
  doscmd::Streams streams{&out, &err, nullptr};
  std::vector<std::string> args(argv + 1, argv + argc);
  return doscmd::DoscmdMain(sys, args, streams);
}
