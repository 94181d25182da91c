// TREEAX's entry: wires the run to the host's standard streams and the DOS machine.
#include <cstdio>

#include "platform/console_io.h"
#include "platform/dos.h"
#include "treeax/treeax.h"

namespace {

// Borrows the stream and never closes it.
class StdioSink : public treeax::Sink {
 public:
  explicit StdioSink(std::FILE* stream) : stream_(stream) {}
  void Write(std::string_view bytes) override {
    std::fwrite(bytes.data(), 1, bytes.size(), stream_);
  }
  // put_err calls this on standard output first, so text still in the stdio buffer comes out ahead
  // of the error message.
  void Flush() override { std::fflush(stream_); }

 private:
  std::FILE* stream_;
};

class StdinKeys : public treeax::KeySource {
 public:
  int ReadByte() override { return dos::ReadStdinByte(); }
  void ClearTypeAhead() override { dos::DrainTerminalInput(); }
};

}  // namespace

int main(int argc, char** argv) {
  dos::System sys = dos::MakeSystem();
  StdioSink out(stdout);
  StdioSink err(stderr);
  StdinKeys keys;
  // The run keeps references to sys, out, err and keys, so all four are declared before it and
  // outlive it.
  treeax::TreeaxRun run(sys, out, err, keys);
  return treeax::treeax_main(run, argc, argv);
}
