/*
 * Takes pkunzip and pkzip from their command line to the code that does the work, and gives both
 * the same view of archives and member names. RunCommandLine finds the option in the Commands
 * table, checks the operand count and calls a small adapter. OpenArchive resolves a DOS path,
 * opens the file and checks it with ReadLayout; MemberReader::Open then opens the same bytes in
 * libzip and must succeed before Read or ReadHead is used. The name functions at the end fold case
 * and match DOS wildcards. Failures travel as text, empty for success, or as an ArchiveError.
 */
#include "tools/zip/zipfront.h"

#include <array>
#include <cstring>
#include <unordered_map>

#include "platform/dos.h"
#include "platform/terminal.h"
#include "tools/zip/pkunzip_core.h"
#include "tools/zip/pkzip_core.h"

namespace zipfront {

// The text and its line end are joined first so that they go out in one write.
void PrintLine(ZipRun& run, std::string_view text) {
  std::string line(text);
  line += "\r\n";
  run.write_out(line);
}

// Returns the code even when there is no text, so a command can end with it directly.
int Report(ZipRun& run, const ArchiveError& error) {
  if (!error.text.empty()) PrintLine(run, error.text);
  return error.code;
}

// The message names the path as the user typed it, not the host path.
ArchiveError ResolveArg(ZipRun& run, std::string_view dos_path, std::string* host_path) {
  int rc = dos::ResolvePath(*run.sys, dos_path, host_path);
  if (rc == dos::kOk) return {};
  return {kExitFailed, std::string(dos_path) + ": " + dos::ErrorText(rc)};
}

bool ParseByteCount(std::string_view text, std::uint64_t* value) {
  // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the sum below
  // cannot overflow. `value` is set only on success and otherwise keeps what it held.
  if (text.empty() || text.size() > 19) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  *value = v;
  return true;
}

// --- Command lines -----------------------------------------------------------------------

namespace {

// One row drives the lookup, the operand check, the usage line and the help, so a new option needs
// only a row and its adapter.
struct Command {
  const char* program;
  const char* option;  // matched without regard to case
  std::size_t min_operands, max_operands;
  // Must begin with the two-character option and a blank: the operand error skips three characters
  // to show the rest.
  const char* synopsis;
  std::vector<const char*> help;
  // Called only after the operand count has been checked, so the adapters index their required
  // operands without a test.
  int (*run)(ZipRun&, const std::vector<std::string>&);
};

int RunTest(ZipRun& run, const std::vector<std::string>& operands) {
  // Without a DIR the second argument is an empty view; otherwise it points into `operands`, which
  // outlives the call.
  return TestMembers(run, operands[0], operands.size() > 1 ? operands[1] : std::string_view());
}

int RunExtract(ZipRun& run, const std::vector<std::string>& operands) {
  return ExtractMembers(run, operands[0], operands[1]);
}

int RunComment(ZipRun& run, const std::vector<std::string>& operands) {
  std::string comment;
  // A missing reader counts as a failed read. Stopping here keeps a broken input from replacing
  // the comment with an empty one.
  if (!run.read_input || !run.read_input(&comment)) {
    PrintLine(run, "pkzip: cannot read the comment from standard input");
    return kExitFailed;
  }
  return SetComment(run, operands[0], comment);
}

// Names and lists may be mixed. Every list is read before the archive is touched, so one
// unreadable list means nothing is deleted.
int RunDelete(ZipRun& run, const std::vector<std::string>& operands) {
  std::vector<std::string> patterns;
  for (std::size_t i = 1; i < operands.size(); ++i) {
    const std::string& a = operands[i];
    // A lone "@" is taken as a member name, since no list path follows it.
    if (a.size() > 1 && a[0] == '@') {
      if (!ReadNameList(run, std::string_view(a).substr(1), &patterns)) return kExitFailed;
    } else {
      patterns.push_back(a);
    }
  }
  return DeleteMembers(run, operands[0], patterns);
}

int RunAdd(ZipRun& run, const std::vector<std::string>& operands) {
  return AddFiles(run, operands[0], std::vector<std::string>(operands.begin() + 1, operands.end()));
}

const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = {
      {"pkunzip",
       "-t",
       1,
       2,
       "-t ARCHIVE [DIR]",
       {"test every member (CRC and size) and that extracting into DIR",
        "would write every member: bounds, free space"},
       RunTest},
      {"pkunzip",
       "-o",
       2,
       2,
       "-o ARCHIVE DIR",
       {"extract every member into DIR, replacing files there;",
        "directory parts of member names are dropped"},
       RunExtract},
      {"pkzip",
       "-z",
       1,
       1,
       "-z ARCHIVE",
       {"replace the archive comment with standard input"},
       RunComment},
      {"pkzip",
       "-d",
       2,
       SIZE_MAX,
       "-d ARCHIVE @LIST|NAME...",
       {"delete the members named (list file: one name a line; DOS",
        "wildcards; without regard to case; a name matches with or",
        "without the member's directory part)"},
       RunDelete},
      {"pkzip",
       "-a",
       2,
       SIZE_MAX,
       "-a ARCHIVE FILE...",
       {"add FILE under its own name, replacing a member of that name",
        "and dropping its other spellings"},
       RunAdd},
  };
  return commands;
}

constexpr const char* kPkunzipNotes[] = {
    "ARCHIVE and DIR are DOS paths (drives from UPSIEVE_DRIVES, default C: = /).",
    "UPSIEVE_EXTRACT_LIMIT bounds the bytes one extraction writes (default 536870912),",
    "UPSIEVE_EXTRACT_FILES the files (default 10000).",
    "Exit codes: 0 all good, 1 damaged archive or member or failed write, 2 usage,",
    "3 a bound or the free space would be exceeded.",
};
constexpr const char* kPkzipNotes[] = {
    "Paths are DOS paths (drives from UPSIEVE_DRIVES, default C: = /). The archive is",
    "replaced only when the change is complete; a read-only archive is never changed.",
    "Exit codes: 0 done, 1 failed, 2 usage.",
};

bool SameOption(std::string_view a, std::string_view b) {
  // Folding keeps the length, so unequal sizes settle it without building the folded copies.
  return a.size() == b.size() && DosFold(a) == DosFold(b);
}

// An empty or unset variable leaves the limit as it is. Text that is not a number is a usage
// error, so a mistyped bound does not quietly fall back to the default.
ArchiveError ReadLimit(ZipRun& run, const char* name, std::uint64_t* value) {
  // When `get_env` is set it stands in for the real environment.
  std::string text = run.get_env ? run.get_env(name) : dos::GetEnv(name);
  if (text.empty() || ParseByteCount(text, value)) return {};
  return {kExitUsage, std::string("pkunzip: ") + name + " must be a number, not " + text};
}

}  // namespace

int RunCommandLine(ZipRun& run, std::string_view program, const std::vector<std::string>& args) {
  std::string prefix = std::string(program) + " ";
  auto usage = [&](std::string_view why) {
    PrintLine(run, std::string(program) + ": " + std::string(why));
    // "Usage:" has six characters; a longer line already holds a synopsis, so the next one is set
    // off with a bar.
    std::string line = "Usage:";
    for (const Command& c : Commands())
      if (program == c.program) line += (line.size() > 6 ? " | " : " ") + prefix + c.synopsis;
    PrintLine(run, line + " | " + prefix + "--help");
    return kExitUsage;
  };
  if (args.empty()) return usage("no command given");
  const std::string& option = args[0];
  // Tested before the table, so help is shown whatever arguments follow it.
  if (option == "--help" || option == "-h" || option == "-?" || option == "/?") {
    PrintLine(run, program == "pkunzip" ? "pkunzip: tests or extracts a zip archive"
                                        : "pkzip: changes a zip archive");
    PrintLine(run, "");
    for (const Command& c : Commands()) {
      if (program != c.program) continue;
      std::string head = "  " + prefix + c.synopsis;
      for (const char* line : c.help) {
        // Help text begins after 34 characters. The first line pads the synopsis to that width;
        // `head` is then emptied, so the later lines are padded with blanks alone. A longer
        // synopsis is not cut.
        head.resize(std::max<std::size_t>(head.size(), 34), ' ');
        PrintLine(run, head + line);
        head.clear();
      }
    }
    PrintLine(run, prefix + "--help" + std::string(34 - 2 - prefix.size() - 6, ' ') + "this text");
    PrintLine(run, "");
    if (program == "pkunzip")
      for (const char* line : kPkunzipNotes) PrintLine(run, line);
    else
      for (const char* line : kPkzipNotes) PrintLine(run, line);
    return kExitOk;
  }
  for (const Command& c : Commands()) {
    // Both the program and the option must match, so an option of one program is unknown to the
    // other.
    if (program != c.program || !SameOption(option, c.option)) continue;
    std::vector<std::string> operands(args.begin() + 1, args.end());
    if (operands.size() < c.min_operands || operands.size() > c.max_operands)
      return usage(std::string(c.option) + " takes " + (c.synopsis + 3));
    if (program == "pkunzip") {
      ArchiveError e = ReadLimit(run, "UPSIEVE_EXTRACT_LIMIT", &run.extract_limit);
      // The second limit is read only if the first was good, so the first bad variable is the one
      // reported. Both are settled before the command runs.
      if (!e) e = ReadLimit(run, "UPSIEVE_EXTRACT_FILES", &run.file_limit);
      if (e) return Report(run, e);
    }
    return c.run(run, operands);
  }
  return usage("unknown option " + option);
}

// --- Archives ----------------------------------------------------------------------------

ArchiveError OpenArchive(ZipRun& run, std::string_view dos_path, OpenedArchive* archive) {
  ArchiveError e = ResolveArg(run, dos_path, &archive->host_path);
  if (e) return e;
  // A failed open and a refused layout end up in the same text and get the same prefix. The layout
  // is read only after the file has opened.
  int rc = archive->file.Open(archive->host_path);
  std::string error = rc == dos::kOk ? ReadLayout(archive->source, &archive->layout)
                                     : std::string(dos::ErrorText(rc));
  if (error.empty()) return {};
  return {kExitFailed, std::string(dos_path) + ": " + error};
}

namespace {

// A libzip source over the checked bytes of an archive, up to the end of its comment (padding
// after it is not shown to libzip).
struct SourceWindow {
  ByteSource* src;
  std::uint64_t length;
  // Stays between 0 and `length`: reads are cut to what is left and seeks pass libzip's range
  // check, so `length - pos` cannot wrap.
  std::uint64_t pos = 0;
  // Holds the reason for the last -1; libzip collects it with ZIP_SOURCE_ERROR.
  zip_error_t error;
};

// libzip does all its reading through this one function. A result of -1 means failure, with the
// reason left in the window's error.
zip_int64_t WindowCallback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  SourceWindow& w = *static_cast<SourceWindow*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      w.pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      // At the end of the window this becomes 0, which libzip takes as the end of the data.
      zip_uint64_t n = std::min<zip_uint64_t>(len, w.length - w.pos);
      if (n > 0 && !w.src->ReadAt(w.pos, data, static_cast<std::size_t>(n))) {
        zip_error_set(&w.error, ZIP_ER_READ, EIO);
        return -1;
      }
      w.pos += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      // Checks that libzip's buffer is large enough for the structure and sets the error when it
      // is not.
      zip_stat_t* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &w.error);
      if (!st) return -1;
      zip_stat_init(st);
      st->size = w.length;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&w.error, data, len);
    case ZIP_SOURCE_FREE:
      // The window belongs to the libzip source once that exists, so this is where it is deleted;
      // `w` must not be touched afterwards.
      zip_error_fini(&w.error);
      delete &w;
      return 0;
    case ZIP_SOURCE_SEEK: {
      zip_int64_t to = zip_source_seek_compute_offset(w.pos, w.length, data, len, &w.error);
      if (to < 0) return -1;
      w.pos = static_cast<std::uint64_t>(to);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(w.pos);
    case ZIP_SOURCE_SUPPORTS:
      // The list ends with -1. SEEK and TELL have to be in it, because libzip needs a seekable
      // source to reach the directory at the end of an archive.
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
          ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&w.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Returns a copy of the text, so callers can finish the error object right after the call.
std::string ZipErrorText(zip_error_t* e) {
  switch (zip_error_code_zip(e)) {
    case ZIP_ER_NOZIP:
      return "not a zip archive";
    case ZIP_ER_INCONS:
      return "the archive is damaged (its directory and headers disagree)";
    case ZIP_ER_CRC:
      return "CRC error";
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
    case ZIP_ER_ENCRNOTSUPP:
      return "encrypted, cannot be checked";
    case ZIP_ER_COMPNOTSUPP:
      return "compression method not supported";
    case ZIP_ER_COMPRESSED_DATA:
      return "compressed data is damaged";
    default:
      return zip_error_strerror(e);
  }
}

}  // namespace

MemberReader::~MemberReader() {
  // Discarding writes nothing back. It also releases the source, and through ZIP_SOURCE_FREE the
  // window.
  if (za_) zip_discard(za_);
}

std::string MemberReader::Open(ByteSource& src, const Layout& layout) {
  zip_error_t error;
  zip_error_init(&error);
  // Ctrl-Z padding is left out, so libzip sees an archive that ends with its comment.
  std::uint64_t end = src.size() - layout.padding;
  auto* window = new SourceWindow{&src, end, 0, {}};
  zip_error_init(&window->error);
  zip_source_t* source = zip_source_function_create(WindowCallback, window, &error);
  // No source took over the window, so it has to be freed here by hand.
  if (!source) {
    zip_error_fini(&window->error);
    delete window;
    std::string text = ZipErrorText(&error);
    zip_error_fini(&error);
    return text;
  }
  // Our reader has checked the local headers against the directory already; libzip's own
  // check refuses archives whose local headers leave sizes to a data descriptor but give some
  // anyway, as Info-ZIP's zip -fd writes them.
  za_ = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!za_) {
    // After a failed open the source still belongs to the caller. Freeing it deletes the window as
    // well, so there is no separate delete as above.
    zip_source_free(source);
    std::string text = ZipErrorText(&error);
    zip_error_fini(&error);
    return text;
  }
  zip_error_fini(&error);
  // Both readers must see the same members, or what is tested is not what others extract.
  const char* disagree = "the archive's parts disagree: it reads as two different archives";
  if (zip_get_num_entries(za_, 0) != static_cast<zip_int64_t>(layout.entries.size()))
    return disagree;
  // Compares position by position, which also makes an index into layout.entries valid for Read
  // and ReadHead.
  for (std::size_t i = 0; i < layout.entries.size(); ++i) {
    const Entry& e = layout.entries[i];
    zip_stat_t st;
    // The raw flag keeps libzip from converting names to UTF-8; the stored bytes are what is
    // compared.
    if (zip_stat_index(za_, i, ZIP_FL_ENC_RAW, &st) != 0) return disagree;
    const char* name = zip_get_name(za_, i, ZIP_FL_ENC_RAW);
    std::string expected = e.name;  // libzip shows a NUL in a name as a blank
    for (char& c : expected)
      if (c == '\0') c = ' ';
    if (!name || name != expected || st.size != e.size || st.comp_size != e.comp_size ||
        st.crc != e.crc || st.comp_method != e.method)
      return disagree;
  }
  return "";
}

// Streams one member to `sink` in pieces of up to 1 MiB. The sink returns an empty string to go on
// or a message that stops the read and becomes the result.
std::string MemberReader::Read(std::size_t index, std::uint64_t declared,
                               const std::function<std::string(const char*, std::size_t)>& sink) {
  if (buffer_.empty()) buffer_.resize(1 << 20);  // long reads keep inflate and CRC busy
  zip_file_t* f = zip_fopen_index(za_, index, 0);
  if (!f) return ZipErrorText(zip_get_error(za_));
  std::uint64_t total = 0;
  std::string result;
  for (;;) {
    // libzip compares the CRC when the data ends, so a CRC error can arrive after the sink has
    // taken every byte. Callers must not count the data as good until this method returns empty.
    zip_int64_t n = zip_fread(f, buffer_.data(), buffer_.size());
    if (n < 0) {
      result = ZipErrorText(zip_file_get_error(f));
      break;
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // Tested before the sink is called, so a piece that goes over is withheld whole: with 100
    // bytes declared and 120 arriving in one read, the sink gets nothing.
    if (total > declared) {
      result = "holds more data than its directory says";
      break;
    }
    result = sink(buffer_.data(), static_cast<std::size_t>(n));
    if (!result.empty()) break;
  }
  zip_fclose(f);
  // Catches a member that ends early, and only when no other reason was found, so the first
  // failure is the one reported.
  if (result.empty() && total != declared) result = "size does not match the directory";
  return result;
}

// Gets up to `n` bytes from the start of a member. A shorter member is no error: `head` is cut to
// what arrived.
std::string MemberReader::ReadHead(std::size_t index, std::size_t n, std::string* head) {
  head->assign(n, '\0');
  zip_file_t* f = zip_fopen_index(za_, index, 0);
  if (!f) return ZipErrorText(zip_get_error(za_));
  std::size_t got = 0;
  std::string result;
  // One zip_fread may give fewer bytes than asked for, so it is repeated until the head is full,
  // the member ends or an error comes.
  while (got < n) {
    zip_int64_t r = zip_fread(f, head->data() + got, n - got);
    if (r < 0) result = ZipErrorText(zip_file_get_error(f));
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  zip_fclose(f);
  head->resize(got);
  return result;
}

// Answers from the directory entry alone, without opening the member. The 0 asks libzip about
// decompressing, not compressing.
std::string UnreadableReason(const Entry& entry) {
  if (entry.encrypted()) return "encrypted, cannot be checked";
  if (!zip_compression_method_supported(entry.method, 0))
    return "compression method " + std::to_string(entry.method) + " not supported";
  return "";
}

// --- Member names ------------------------------------------------------------------------

std::string_view MemberBaseName(std::string_view name) {
  // Both slashes separate, and a name that ends in one has an empty base name.
  std::size_t cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

char DosUpper(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 'a' && u <= 'z') return static_cast<char>(u - 32);
  // Above 0xA4 nothing changes. The test also keeps the index u - 0x80 within the table's 37
  // entries.
  if (u < 0x80 || u > 0xa4) return c;
  // Code page 437 from 0x80 to 0xA4; letters without a capital of their own lose the accent.
  static constexpr unsigned char kUpper[] = {
      0x80, 0x9a, 0x90, 0x41, 0x8e, 0x41, 0x8f, 0x80, 0x45, 0x45, 0x45, 0x49, 0x49,
      0x49, 0x8e, 0x8f, 0x90, 0x92, 0x92, 0x4f, 0x99, 0x4f, 0x55, 0x55, 0x59, 0x99,
      0x9a, 0x9b, 0x9c, 0x9d, 0x9e, 0x9f, 0x41, 0x49, 0x4f, 0x55, 0xa5};
  return static_cast<char>(kUpper[u - 0x80]);
}

std::string DosFold(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) c = c == '\\' ? '/' : DosUpper(c);
  return folded;
}

std::string Cp437Name(const Entry& entry) {
  // Without the UTF-8 flag the stored bytes are taken to be code page 437 already.
  if (!entry.utf8()) return entry.name;
  // The reverse of dos::Cp437ToUtf8 for the upper 128 codes, built on first use. ASCII needs no
  // entry, as it is copied directly below.
  static const std::unordered_map<std::string, char> kByUtf8 = [] {
    std::unordered_map<std::string, char> m;
    for (int b = 0x80; b <= 0xff; ++b)
      m.emplace(dos::Cp437ToUtf8(static_cast<unsigned char>(b)), static_cast<char>(b));
    return m;
  }();
  std::string out;
  const std::string& s = entry.name;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char u = static_cast<unsigned char>(s[i]);
    // The high bits of the first byte give the sequence length: 0xC3 >> 5 is 6, so two bytes. A
    // stray continuation byte gives 0 and the whole name is returned as stored.
    std::size_t len = u < 0x80         ? 1
                      : (u >> 5) == 6  ? 2
                      : (u >> 4) == 14 ? 3
                      : (u >> 3) == 30 ? 4
                                       : 0;
    if (len == 0 || i + len > s.size()) return entry.name;  // not UTF-8 after all
    if (len == 1) {
      out.push_back(s[i]);
    } else {
      auto it = kByUtf8.find(s.substr(i, len));
      // A character outside the code page becomes a single "?", however many bytes it took.
      out.push_back(it == kByUtf8.end() ? '?' : it->second);
    }
    i += len;
  }
  return out;
}

namespace {

bool IsSeparator(char c) {
  return c == '/' || c == '\\';
}

// "*" any run of characters, "?" one character or none at the end of the part; neither
// crosses a directory separator.
bool GlobMatch(std::string_view p, std::string_view n) {
  std::size_t pi = 0, ni = 0;
  // The last "*" seen and the position in the name where the text after it is being tried; a
  // mismatch goes back to these.
  std::size_t star = std::string_view::npos, star_n = 0;
  while (ni < n.size()) {
    if (pi < p.size() && p[pi] == '*') {
      // The star first takes nothing. For "A*C" and "ABCC" it then takes B, and one more C when
      // the pattern runs out before the name does.
      star = pi++;
      star_n = ni;
    } else if (pi < p.size() &&
               ((p[pi] == '?' && !IsSeparator(n[ni])) ||
                (IsSeparator(p[pi]) && IsSeparator(n[ni])) || DosUpper(p[pi]) == DosUpper(n[ni]))) {
      ++pi;
      ++ni;
    } else if (star != std::string_view::npos && !IsSeparator(n[star_n])) {
      // Lets the last star take one more character and tries the rest of the pattern again. A
      // separator at that point ends the match, which is what keeps a star inside one directory.
      pi = star + 1;
      ni = ++star_n;
    } else {
      return false;
    }
  }
  while (pi < p.size() && (p[pi] == '*' || p[pi] == '?')) ++pi;
  return pi == p.size();
}

// The position of the dot that starts the extension of the last part of `name`, or npos.
std::size_t ExtensionDot(std::string_view name) {
  std::size_t dot = name.rfind('.');
  std::size_t sep = name.find_last_of("/\\");
  // A dot in front of the last separator belongs to a directory: "v1.2/readme" has no extension. A
  // leading dot does count, so ".profile" is all extension.
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep))
    return std::string_view::npos;
  return dot;
}

}  // namespace

bool DosWildcardMatch(std::string_view pattern, std::string_view name) {
  std::size_t pdot = ExtensionDot(pattern);
  // A pattern without a dot is held against the whole name: "*" matches "A.TXT", but "README" does
  // not match "README.TXT".
  if (pdot == std::string_view::npos) return GlobMatch(pattern, name);
  std::size_t ndot = ExtensionDot(name);
  // Stem and extension are matched apart and a missing extension counts as empty, so "*.*" matches
  // "README" as in DOS, and "*." matches only names with nothing after the dot.
  std::string_view stem = ndot == std::string_view::npos ? name : name.substr(0, ndot);
  std::string_view ext =
      ndot == std::string_view::npos ? std::string_view() : name.substr(ndot + 1);
  return GlobMatch(pattern.substr(0, pdot), stem) && GlobMatch(pattern.substr(pdot + 1), ext);
}

// Tries the full stored name, then the base name. "*.TXT" fails on "docs/a.txt", because the star
// stops at the slash, but matches "a.txt".
bool MemberMatches(std::string_view pattern, std::string_view member) {
  if (DosWildcardMatch(pattern, member)) return true;
  std::string_view base = MemberBaseName(member);
  // Equal sizes mean the name has no directory part and has already been tried.
  return base.size() != member.size() && DosWildcardMatch(pattern, base);
}

}  // namespace zipfront
