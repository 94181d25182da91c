#include "tools/zip/zipfront.h"

#include <cctype>
#include <cstring>

#include "platform/dos.h"
#include "platform/file.h"

namespace zipfront {

void PrintLine(ZipRun& run, std::string_view text) {
  std::string line(text);
  line += "\r\n";
  run.write_out(line);
}

bool ResolveArg(ZipRun& run, std::string_view dos_path, std::string* host_path) {
  int rc = dos::ResolvePath(*run.sys, dos_path, host_path);
  if (rc == dos::kOk) return true;
  PrintLine(run, std::string(dos_path) + ": " + dos::ErrorText(rc));
  return false;
}

bool ParseByteCount(std::string_view text, std::uint64_t* value) {
  if (text.empty() || text.size() > 19) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  *value = v;
  return true;
}

std::string ZipErrorText(int ze, int sys_err) {
  switch (ze) {
    case ZIP_ER_NOZIP:
      return "not a zip archive";
    case ZIP_ER_NOENT:
      return "file not found";
    case ZIP_ER_INCONS:
      return "archive is damaged (its directory and headers disagree)";
    case ZIP_ER_CRC:
      return "CRC error";
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
    case ZIP_ER_ENCRNOTSUPP:
      return "encrypted, cannot be checked";
    case ZIP_ER_COMPNOTSUPP:
      return "compression method not supported";
    default:
      break;
  }
  zip_error_t error;
  zip_error_init_with_code(&error, ze);
  if (sys_err != 0) error.sys_err = sys_err;
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

Archive OpenArchive(ZipRun& run, const std::string& host_path, std::string_view shown_name,
                    int flags) {
  int ze = 0;
  zip_t* za = zip_open(host_path.c_str(), flags | ZIP_CHECKCONS, &ze);
  if (!za) {
    PrintLine(run, std::string(shown_name) + ": " + ZipErrorText(ze));
    return nullptr;
  }
  return Archive(za);
}

std::string EmptyArchive(std::string_view comment) {
  std::string bytes("PK\x05\x06", 4);
  bytes.append(16, '\0');  // disk numbers, entry counts, directory size and offset
  bytes.push_back(static_cast<char>(comment.size() & 0xff));
  bytes.push_back(static_cast<char>((comment.size() >> 8) & 0xff));
  bytes.append(comment);
  return bytes;
}

std::string_view MemberBaseName(std::string_view name) {
  std::size_t cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

bool HasControlChars(std::string_view name) {
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) return true;
  }
  return false;
}

std::string Printable(std::string_view name) {
  std::string shown(name);
  for (char& c : shown) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) c = '?';
  }
  return shown;
}

namespace {

char Fold(char c) {
  if (c == '\\') return '/';
  return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

bool GlobMatch(std::string_view p, std::string_view n) {
  std::size_t pi = 0, ni = 0;
  std::size_t star = std::string_view::npos, star_n = 0;
  while (ni < n.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      star_n = ni;
    } else if (pi < p.size() && (p[pi] == '?' || Fold(p[pi]) == Fold(n[ni]))) {
      ++pi;
      ++ni;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      ni = ++star_n;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace

bool DosWildcardMatch(std::string_view pattern, std::string_view name) {
  if (GlobMatch(pattern, name)) return true;
  // DOS treats a missing extension as an empty one, so "README.*" matches "README".
  if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*" &&
      MemberBaseName(name).find('.') == std::string_view::npos)
    return GlobMatch(pattern.substr(0, pattern.size() - 2), name);
  return false;
}

bool MemberMatches(std::string_view pattern, std::string_view member) {
  if (DosWildcardMatch(pattern, member)) return true;
  std::string_view base = MemberBaseName(member);
  return base.size() != member.size() && DosWildcardMatch(pattern, base);
}

std::string ReplaceFile(ZipRun& run, const std::string& host_path,
                        const std::function<std::string(dos::File&)>& write) {
  std::string error;
  int rc = dos::ReplaceHostFileWith(host_path, [&](dos::File& out) {
    error = write(out);
    return error.empty() ? dos::kOk : dos::kErrWriteFault;
  });
  dos::IoResult(*run.sys);
  if (error.empty() && rc != dos::kOk)
    error = std::string("cannot replace the file: ") + dos::ErrorText(rc);
  return error;
}

}  // namespace zipfront
