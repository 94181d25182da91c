#include "tools/scan/clamd.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/sockets.h"

namespace scanfront {

namespace {

constexpr std::size_t kAnswerLimit = 4096;
constexpr std::size_t kChunk = 64 * 1024;

// A 141-byte zip whose one member ("p.txt") is encrypted with the password "upsieve".
const unsigned char kEncryptedZip[] = {
    0x50, 0x4b, 0x03, 0x04, 0x0a, 0x00, 0x09, 0x00, 0x00, 0x00, 0x96, 0x42, 0x96, 0x5d, 0x2a, 0x6f,
    0x5e, 0xd7, 0x11, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x70, 0x2e,
    0x74, 0x78, 0x74, 0x59, 0x9c, 0xae, 0x37, 0x56, 0x06, 0x07, 0x19, 0x6e, 0x8c, 0xd6, 0x30, 0xa0,
    0x5b, 0x2d, 0x31, 0x22, 0x50, 0x4b, 0x07, 0x08, 0x2a, 0x6f, 0x5e, 0xd7, 0x11, 0x00, 0x00, 0x00,
    0x05, 0x00, 0x00, 0x00, 0x50, 0x4b, 0x01, 0x02, 0x1e, 0x03, 0x0a, 0x00, 0x09, 0x00, 0x00, 0x00,
    0x96, 0x42, 0x96, 0x5d, 0x2a, 0x6f, 0x5e, 0xd7, 0x11, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00,
    0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xa4, 0x81, 0x00, 0x00,
    0x00, 0x00, 0x70, 0x2e, 0x74, 0x78, 0x74, 0x50, 0x4b, 0x05, 0x06, 0x00, 0x00, 0x00, 0x00, 0x01,
    0x00, 0x01, 0x00, 0x33, 0x00, 0x00, 0x00, 0x44, 0x00, 0x00, 0x00, 0x00, 0x00};

struct CrcTable {
  std::uint32_t entry[256];
  constexpr CrcTable() : entry() {
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      // The term 0u - (c & 1u) is all ones for an odd c and zero otherwise, so the polynomial is
      // applied without a branch. For n = 128, seven shifts leave 1 and the eighth leaves
      // 0xEDB88320.
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
      entry[n] = c;
    }
  }
};
constexpr CrcTable kCrcTable;

// The CRC-32 that zip uses: it starts with all bits set and is inverted at the end, so empty data
// gives 0. Reading through unsigned char keeps bytes above 127 from turning negative.
std::uint32_t Crc32(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (unsigned char c : data) crc = kCrcTable.entry[(crc ^ c) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// Lowest byte first, as zip stores its numbers: Le(0x21, 2) gives 21 00. At most 4 bytes may be
// asked for, since a shift by 32 is undefined.
std::string Le(std::uint32_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// A zip that stores `data` as its one member "n".
std::string StoredZip(const std::string& data) {
  std::uint32_t crc = Crc32(data);
  std::uint32_t size = static_cast<std::uint32_t>(data.size());
  // The fields that the local and the central header share, in their fixed order. Method 0 means
  // stored, so both sizes are equal. The date 0x21 is month 1 shifted left by 5 plus day 1, which
  // is 1 January 1980.
  std::string common = Le(10, 2) + Le(0, 2) + Le(0, 2) + Le(0, 2) + Le(0x21, 2) + Le(crc, 4) +
                       Le(size, 4) + Le(size, 4) + Le(1, 2) + Le(0, 2);
  std::string local = Le(0x04034b50, 4) + common + "n" + data;
  // The last four-byte zero is the offset of the local header, which stands at the very start of
  // the archive.
  std::string central = Le(0x02014b50, 4) + Le(20, 2) + common + Le(0, 2) + Le(0, 2) + Le(0, 2) +
                        Le(0, 4) + Le(0, 4) + "n";
  // The central directory follows the local part directly, so its offset is local.size().
  std::string end = Le(0x06054b50, 4) + Le(0, 2) + Le(0, 2) + Le(1, 2) + Le(1, 2) +
                    Le(static_cast<std::uint32_t>(central.size()), 4) +
                    Le(static_cast<std::uint32_t>(local.size()), 4) + Le(0, 2);
  return local + central + end;
}

// Zips nested 64 deep around a short text: deeper than any daemon's recursion limit a board
// would set, and a few kilobytes.
std::string DeeplyNestedZip() {
  // Each level adds 100 bytes (31 local, 47 central, 22 at the end), so 64 levels around the 5
  // bytes come to 6405.
  std::string data = "probe";
  for (int i = 0; i < 64; ++i) data = StoredZip(data);
  return data;
}

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(std::string_view data) {
  std::string out;
  for (std::size_t i = 0; i < data.size(); i += 3) {
    std::uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    if (i + 2 < data.size()) v |= static_cast<unsigned char>(data[i + 2]);
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += i + 1 < data.size() ? kBase64[(v >> 6) & 63] : '=';
    out += i + 2 < data.size() ? kBase64[v & 63] : '=';
  }
  return out;
}

std::string EncryptedZip() {
  return std::string(reinterpret_cast<const char*>(kEncryptedZip), sizeof kEncryptedZip);
}

// The encrypted zip as a mail's base64 body: only a daemon that decodes mail sees it.
std::string MailProbe() {
  return "From: probe@upsieve.invalid\r\nContent-Type: application/zip\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" +
         Base64(EncryptedZip()) + "\r\n";
}

// The encrypted zip as a data URL in a page: only a daemon that reads HTML sees it.
std::string HtmlProbe() {
  return "<html><a href=\"data:;base64," + Base64(EncryptedZip()) + "\">probe</a></html>";
}

std::string ReadError(const std::string& what, const std::string& error) {
  return "the daemon " + what + ": " + error;
}

// After a failed send the daemon often has said why (the stream limit) before it closed.
std::string AnswerAfterFailure(dos::Connection& connection) {
  std::string answer, ignored;
  // Waits one second at most, not the daemon's full timeout. The error of this read goes to a
  // separate string, so the caller can still report the original send error.
  if (connection.ReceiveUntil('\0', kAnswerLimit, 1000, &answer, &ignored) && !answer.empty()) {
    return answer;
  }
  return "";
}

FileResult CouldNot(const std::string& why) {
  return {Verdict::kCouldNotScan, why};
}

}  // namespace

// Builds a one-page PDF whose trailer names object 5 as its encryption dictionary. Adding an
// object means changing the loop bound, the "0 6" of the table and the trailer's /Size together,
// since these count the five objects and the free entry 0.
std::string EncryptedPdfProbe() {
  const char* objects[] = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>",
      "<< /Length 16 >>\nstream\n0123456789abcdef\nendstream",
      "<< /Filter /Standard /V 1 /R 2 /P -4 "
      "/O <0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20> "
      "/U <a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0> >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < 5; ++i) {
    // The position is noted before the object is appended, because the table must point at its
    // first byte. Object 1 starts at 9, right after the header line.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::size_t xref = pdf.size();
  pdf += "xref\n0 6\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    std::string digits = std::to_string(offset);
    // A table entry must be exactly 20 bytes, hence the padding to ten digits and the blank before
    // the newline: offset 9 becomes "0000000009 00000 n ".
    pdf += std::string(10 - digits.size(), '0') + digits + " 00000 n \n";
  }
  pdf +=
      "trailer\n<< /Size 6 /Root 1 0 R /Encrypt 5 0 R "
      "/ID [<00112233445566778899aabbccddeeff> <00112233445566778899aabbccddeeff>] >>\n"
      "startxref\n" +
      std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// The command must come with its "z" prefix, as this function adds just the closing zero. With
// that prefix clamd also ends its reply with a zero byte, which ReceiveUntil waits for.
bool DaemonCommand(const Daemon& daemon, std::string_view command, std::string* answer,
                   std::string* error) {
  dos::Connection connection;
  if (!connection.Open(daemon.address, daemon.connect_timeout_ms, error)) return false;
  std::string text(command);
  text.push_back('\0');
  if (!connection.Send(text, daemon.timeout_ms, error)) return false;
  return connection.ReceiveUntil('\0', kAnswerLimit, daemon.timeout_ms, answer, error);
}

bool DaemonVersion(const Daemon& daemon, std::string* version, std::string* instance,
                   std::string* error) {
  instance->clear();
  std::string before;
  if (daemon.address.find('/') != std::string::npos) {
    before = dos::LocalSocketIdentity(daemon.address);
  }
  dos::Connection connection;
  if (!connection.Open(daemon.address, daemon.connect_timeout_ms, error)) return false;
  if (!connection.Send(std::string_view("zVERSION", 9), daemon.timeout_ms, error) ||
      !connection.ReceiveUntil('\0', kAnswerLimit, daemon.timeout_ms, version, error)) {
    return false;
  }
  if (connection.is_local()) {
    // The socket named before the connection and after it: one made anew meanwhile is no
    // instance to remember.
    std::string after = dos::LocalSocketIdentity(daemon.address);
    long listener = connection.PeerProcess();
    if (!before.empty() && before == after && listener > 0) {
      *instance = before + " " + std::to_string(listener);
    }
  }
  return true;
}

FileResult DaemonVerdict(std::string_view answer) {
  auto ends_with = [&](std::string_view tail) { return answer.ends_with(tail); };
  if (ends_with(": OK")) return {Verdict::kClean, ""};
  if (ends_with(" FOUND")) {
    // Drops the six characters of " FOUND" and keeps what follows the last ": ". "stream:
    // Heuristics.Encrypted.Zip FOUND" gives "Heuristics.Encrypted.Zip".
    std::string_view body = answer.substr(0, answer.size() - 6);
    std::size_t colon = body.rfind(": ");
    std::string name(colon == std::string_view::npos ? body : body.substr(colon + 2));
    // ExtendedDetectionInfo adds "(hash:size)".
    if (!name.empty() && name.back() == ')') {
      // "Name(ab12:68)" becomes "Name". A bracket at position 0 is left alone, so the name cannot
      // become empty.
      std::size_t open = name.rfind('(');
      if (open != std::string::npos && open > 0) name.erase(open);
    }
    Verdict verdict = ClassifyDetection(name);
    if (verdict == Verdict::kInfected) return {verdict, name};
    std::string why = name.starts_with("Heuristics.Encrypted.")
                          ? "encrypted, its content cannot be checked"
                          : "beyond the scanner's size or nesting limits";
    // The name must stay in brackets after the reason: ProbeDaemon searches the detail for "("
    // followed by the alert's prefix.
    return {verdict, why + " (" + name + ")"};
  }
  if (answer.find("size limit exceeded") != std::string_view::npos) {
    return CouldNot("larger than the daemon takes (its StreamMaxLength)");
  }
  // An empty or unknown reply counts as not scanned, never as clean.
  return CouldNot("the daemon answered: " + std::string(answer));
}

// The descriptor remains the caller's to close.
FileResult DaemonCheck(const Daemon& daemon, int fd) {
  dos::Connection connection;
  std::string error;
  if (!connection.Open(daemon.address, daemon.connect_timeout_ms, &error)) {
    return CouldNot(ReadError("at " + daemon.address + " cannot be reached", error));
  }
  if (connection.is_local()) {
    // The daemon reads the open file itself: nothing is copied, and no stream limit applies.
    std::string command("zFILDES", 8);
    // The descriptor travels with one ordinary zero byte, since a Unix stream socket needs some
    // data to carry it.
    if (!connection.Send(command, daemon.timeout_ms, &error) ||
        !connection.SendDescriptor('\0', fd, daemon.timeout_ms, &error)) {
      std::string answer = AnswerAfterFailure(connection);
      if (!answer.empty()) return DaemonVerdict(answer);
      return CouldNot(ReadError("failed during the check", error));
    }
  } else {
    // The length 10 takes in the literal's own terminating zero, which ends the command; the 8 for
    // zFILDES does the same.
    std::string command("zINSTREAM", 10);
    bool sent = connection.Send(command, daemon.timeout_ms, &error);
    std::vector<char> buffer(kChunk);
    for (off_t at = 0; sent;) {
      ssize_t n = pread(fd, buffer.data(), buffer.size(), at);
      // The offset has not moved, so an interrupted read is simply repeated.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return CouldNot("it cannot be read");
      std::uint32_t length = static_cast<std::uint32_t>(n);
      // The chunk's length goes first, highest byte first: 65536 is sent as 00 01 00 00.
      char head[4] = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                      static_cast<char>(length >> 8), static_cast<char>(length)};
      sent = connection.Send(std::string_view(head, 4), daemon.timeout_ms, &error) &&
             connection.Send(std::string_view(buffer.data(), length), daemon.timeout_ms, &error);
      // Leaving after the send, not before it, lets a failure of this last one still reach the
      // check of sent below.
      if (n == 0) break;  // the zero length just sent ends the stream
      at += n;
    }
    if (!sent) {
      std::string answer = AnswerAfterFailure(connection);
      if (!answer.empty()) return DaemonVerdict(answer);
      return CouldNot(ReadError("failed during the check", error));
    }
  }
  std::string answer;
  if (!connection.ReceiveUntil('\0', kAnswerLimit, daemon.timeout_ms, &answer, &error)) {
    return CouldNot(ReadError("failed during the check", error));
  }
  return DaemonVerdict(answer);
}

bool ProbeDaemon(const Daemon& daemon, std::string* missing, std::string* error) {
  struct Probe {
    std::string content;
    std::uint64_t size;    // with a hole after the content up to this size
    const char* expected;  // the start of the alert it must raise
    const char* setting;
  };
  // The limits' alert: a local daemon gets an empty file larger than any file size limit it
  // can have (it caps the setting below 2 GiB) and refuses it unread; a remote one would have
  // to be sent all of that, so it gets zips nested deeper than it unpacks.
  bool local = daemon.address.find('/') != std::string::npos;
  const Probe probes[] = {
      {EncryptedZip(), 0, "Heuristics.Encrypted.", "AlertEncryptedArchive yes"},
      {EncryptedPdfProbe(), 0, "Heuristics.Encrypted.", "AlertEncryptedDoc yes"},
      {local ? std::string() : DeeplyNestedZip(), local ? (std::uint64_t{4} << 30) + 1 : 0,
       "Heuristics.Limits.Exceeded.", "AlertExceedsMax yes"},
      // These two hold the encrypted zip above, and the engine decodes a page's data URL with
      // its mail decoder: each is judged only when the one before it is reported.
      {MailProbe(), 0, "Heuristics.Encrypted.", "ScanMail yes"},
      {HtmlProbe(), 0, "Heuristics.Encrypted.", "ScanHTML yes"},
  };
  constexpr int kProbes = sizeof probes / sizeof probes[0];
  missing->clear();
  // They go at once: the daemon checks them side by side.
  FileResult results[kProbes];
  bool made[kProbes] = {};
  {
    std::vector<std::thread> checks;
    auto check = [&](int i) {
      dos::UniqueFd fd = dos::MemoryFile(probes[i].content, probes[i].size);
      if (!fd) return;
      made[i] = true;
      results[i] = DaemonCheck(daemon, fd.get());
    };
    for (int i = 0; i < kProbes; ++i) {
      try {
        checks.emplace_back(check, i);
      } catch (const std::system_error&) {
        check(i);  // no thread to be had: this one is checked here, in turn
      }
    }
    for (std::thread& t : checks) t.join();
  }
  bool previous_reported = true;
  for (int i = 0; i < kProbes; ++i) {
    const Probe& probe = probes[i];
    const FileResult& result = results[i];
    if (!made[i]) {
      *error = "no probe could be made";
      return false;
    }
    bool reported = result.verdict == Verdict::kCouldNotScan &&
                    result.detail.find(std::string("(") + probe.expected) != std::string::npos;
    if (!reported && result.verdict == Verdict::kCouldNotScan &&
        result.detail.find("(Heuristics.") == std::string::npos) {
      *error = result.detail;  // not an answer about the probe at all
      return false;
    }
    bool judged = i < 3 || previous_reported;
    if (i == 0 || i >= 3) previous_reported = reported;
    if (reported || !judged) continue;
    if (!missing->empty()) *missing += ", ";
    *missing += probe.setting;
  }
  return true;
}

}  // namespace scanfront
