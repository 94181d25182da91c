// Archives that read as two different archives, one reading for the test and another for some
// reader of the published upload, and the changes that left such a reading in place. Each is
// judged by every reader (zipjudge.h): an archive the test passes must give every reader exactly
// the bytes the extraction wrote.
#include <sys/resource.h>

#include <filesystem>

#include "tests/tools/zip/fixture.h"

namespace {

using namespace ziptest;

struct FaultCase {
  const char* what;
  std::function<std::string(ZipFixture&)> make;
  const char* message;  // what the test says
  bool structural;      // the layout itself is refused, so no change is made either
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.what;
}

class FaultTest : public ZipFixture, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, RefusedOrEveryReaderExtractsWhatWasTested) {
  const FaultCase& c = GetParam();
  const std::string bytes = c.make(*this);
  WriteFile(Host("X.ZIP"), bytes);
  Result t = Pkunzip({"-t", "D:\\X.ZIP"});
  if (t.code == 0) {
    testutil::MakeDirs(Host("out"));
    ASSERT_EQ(Pkunzip({"-o", "D:\\X.ZIP", "D:\\out"}).code, 0);
    EXPECT_EQ(Disagreeing(Host("X.ZIP"), Host("judges"), DirContents(Host("out"))), "") << t.out;
  }
  EXPECT_NE(t.code, 0) << t.out;
  EXPECT_NE(t.out.find(c.message), std::string::npos) << t.out;
  // A member that cannot be read here is no sign of damage: the sysop is not told it is.
  const std::string_view message(c.message);
  if (message.find("is not supported") != message.npos || message == "encrypted" ||
      message.starts_with("needs version")) {
    EXPECT_EQ(t.out.find("damaged"), std::string::npos) << t.out;
    EXPECT_EQ(t.code, zipfront::kExitUnreadable) << "no verdict on the archive: " << t.out;
  }
  if (c.structural) {
    // Nor does a change publish it.
    EXPECT_NE(Pkzip({"-z", "D:\\X.ZIP"}, "the board's ad").code, 0);
    EXPECT_EQ(ReadFile(Host("X.ZIP")), bytes);
  }
}

std::string ExtraBlock(std::uint16_t id, std::string_view data) {
  std::string b;
  Le(b, id, 2);
  Le(b, data.size(), 2);
  return b + std::string(data);
}

// What a descriptor says: signature, CRC, compressed size, size.
std::string Descriptor(std::uint32_t crc, std::uint64_t comp, std::uint64_t size) {
  std::string d("PK\x07\x08", 4);
  Le(d, crc, 4);
  Le(d, comp, 4);
  Le(d, size, 4);
  return d;
}

std::string SevenZip(ZipFixture& f, const std::vector<std::string>& options) {
  std::string src = f.tmp / "7src";
  testutil::MakeDirs(src);
  std::string text;
  for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i) + " of the text file\r\n";
  WriteFile(src + "/text.txt", text);
  std::vector<std::string> argv = {"/usr/bin/7z", "a", "-tzip", "-bd", "-bso0", f.Host("7.ZIP")};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("text.txt");
  RunResult r = testutil::Run(argv, src);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  return ReadFile(f.Host("7.ZIP"));
}

// A member of `plain` whose compressed bytes another program made (`method`).
std::string ForeignMethod(std::uint16_t method, const std::string& plain, const std::string& data) {
  RawMember m = Stored("text.txt", plain);
  m.method = method;
  m.stored = data;
  return BuildZip({m});
}

// `data` with four bytes added that give it the CRC-32 `target`. The table's top bytes are all
// different, so the state before the last four bytes is walked back from the target a byte at
// a time.
std::string WithCrc(std::string data, std::uint32_t target) {
  std::uint32_t table[256];
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    table[i] = c;
  }
  std::uint32_t index[4];
  std::uint32_t t = ~target;
  for (int k = 3; k >= 0; --k) {
    std::uint32_t i = 0;
    while ((table[i] >> 24) != (t >> 24)) ++i;
    index[k] = i;
    t = (t ^ table[i]) << 8;
  }
  std::uint32_t state = ~Crc32(data);
  for (std::uint32_t i : index) {
    auto b = static_cast<unsigned char>((state ^ i) & 0xff);
    data.push_back(static_cast<char>(b));
    state = (state >> 8) ^ table[(state ^ b) & 0xff];
  }
  return data;
}

// `bytes` with the 16-bit field at `offset` of the `nth` record of signature `sig` set.
std::string WithField(std::string bytes, std::string_view sig, int nth, std::size_t offset,
                      std::uint16_t value) {
  std::size_t at = bytes.find(sig);
  for (int i = 0; i < nth; ++i) at = bytes.find(sig, at + 1);
  bytes[at + offset] = static_cast<char>(value & 0xff);
  bytes[at + offset + 1] = static_cast<char>(value >> 8);
  return bytes;
}

const std::string kHarmless = "harmless text, nothing to see here";

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTest,
    ::testing::Values(
        // A member's file comment or extra field holds a whole second archive.
        FaultCase{"file_comment_holds_a_directory",
                  [](ZipFixture&) {
                    RawMember m = Stored("virus.com", kHarmless);
                    m.comment = StoredZip({{"virus.com", kEicar}});
                    return BuildZip({Stored("readme.txt", "read me"), m});
                  },
                  "holds a record signature in its comment", true},
        FaultCase{"extra_field_holds_a_directory",
                  [](ZipFixture&) {
                    RawMember m = Stored("virus.com", kHarmless);
                    m.central_extra = ExtraBlock(0xcafe, StoredZip({{"virus.com", kEicar}}));
                    return BuildZip({m});
                  },
                  "holds a record signature in an extra field", true},
        FaultCase{"local_extra_holds_a_header",
                  [](ZipFixture&) {
                    RawMember m = Stored("readme.txt", kHarmless);
                    m.local_extra = ExtraBlock(0xcafe, std::string("PK\x03\x04", 4) + kEicar);
                    return BuildZip({m});
                  },
                  "holds a record signature in an extra field of its local header", true},
        // The zip64 end records and the 32-bit one.
        FaultCase{"zip64_and_32_bit_end_records_disagree",
                  [](ZipFixture&) {
                    RawEnd end;
                    end.zip64 = true;
                    end.count32 = 1;
                    end.count64 = 2;
                    return BuildZip({Stored("readme.txt", "a"), Stored("virus.com", kEicar)}, end);
                  },
                  "zip64 and 32-bit end records disagree", true},
        FaultCase{"zip64_record_with_a_directory_in_its_extensible_data",
                  [](ZipFixture&) {
                    RawEnd end;
                    end.zip64 = true;
                    end.zip64_extensible = std::string(46, 'x');
                    return BuildZip({Stored("readme.txt", "a")}, end);
                  },
                  "zip64 end record does not end at its locator", true},
        FaultCase{"second_zip64_record_before_the_locator",
                  [](ZipFixture&) {
                    // The locator names the first record; Python reads the one before it.
                    std::string first = BuildZip({Stored("readme.txt", "a")});
                    RawEnd end;
                    end.zip64 = true;
                    std::string one = BuildZip({Stored("readme.txt", "a")}, end);
                    std::size_t rec = one.find(std::string("PK\x06\x06", 4));
                    std::string record = one.substr(rec, 56);
                    end.before_zip64 = record;
                    end.locator_offset = rec;
                    return BuildZip({Stored("readme.txt", "a")}, end);
                  },
                  "zip64 end record does not end at its locator", true},
        FaultCase{"locator_counts_no_disk",
                  [](ZipFixture&) {
                    RawEnd end;
                    end.zip64 = true;
                    end.locator_disks = 0;
                    return BuildZip({Stored("readme.txt", "a")}, end);
                  },
                  "spans more than one disk", true},
        // Declared sizes whose sum wraps.
        FaultCase{"declared_total_wraps",
                  [](ZipFixture&) {
                    std::vector<RawMember> ms;
                    for (const char* n : {"a.bin", "b.bin", "c.bin"}) {
                      RawMember m = Deflated(n, std::string(100, 'z'));
                      m.central_size = 0xffffffffu;
                      m.central_extra = Zip64Block({0x5555555555555556ull});
                      m.local_size = 0xffffffffu;
                      m.local_extra = Zip64Block({0x5555555555555556ull, m.stored.size()});
                      ms.push_back(m);
                    }
                    return BuildZip(ms);
                  },
                  "more than the extraction limit", false},
        // Local sizes other readers use.
        FaultCase{"local_zip64_sizes_disagree",
                  [](ZipFixture&) {
                    RawMember m = Stored("readme.txt", kHarmless);
                    m.local_size = m.local_comp = 0xffffffffu;
                    m.local_extra = Zip64Block({kHarmless.size() + 1, kHarmless.size() + 1});
                    return BuildZip({m});
                  },
                  "its local header and the directory disagree", true},
        FaultCase{"local_sizes_under_a_descriptor_disagree",
                  [](ZipFixture&) {
                    RawMember m = Deflated("readme.txt", kHarmless);
                    m.flags = 8;
                    m.local_comp = 3;
                    m.local_size = 3;
                    m.after_data = Descriptor(Crc32(kHarmless), m.stored.size(), kHarmless.size());
                    return BuildZip({m});
                  },
                  "its local header and the directory disagree", true},
        FaultCase{"descriptor_disagrees",
                  [](ZipFixture&) {
                    RawMember m = Deflated("readme.txt", kHarmless);
                    m.flags = 8;
                    m.local_crc = m.local_comp = m.local_size = 0;
                    m.after_data = Descriptor(Crc32(kEicar), m.stored.size(), kHarmless.size());
                    return BuildZip({m});
                  },
                  "its data descriptor and the directory disagree", true},
        // Refusals that keep a reader from seeing another archive than the test saw.
        FaultCase{"member_on_another_disk",
                  [](ZipFixture&) {
                    std::string bytes =
                        BuildZip({Stored("readme.txt", kHarmless), Stored("virus.com", kEicar)});
                    return WithField(bytes, std::string_view("PK\x01\x02", 4), 1, 34, 1);
                  },
                  "member virus.com is on another disk", true},
        FaultCase{"members_overlapping_by_one_byte",
                  [](ZipFixture&) {
                    // The last byte of the first member's data is the first of the next header.
                    RawMember a = Stored("readme.txt", kHarmless + "P");
                    a.stored = kHarmless;
                    a.local_comp = a.central_comp = a.plain.size();
                    return BuildZip({a, Stored("b.txt", kHarmless)});
                  },
                  "members readme.txt and b.txt overlap in the archive", true},
        FaultCase{"directory_holds_records_past_its_count",
                  [](ZipFixture&) {
                    // A second record naming the same data, which a reader that walks the
                    // whole directory sees and one that counts does not.
                    std::string bytes = BuildZip({Stored("readme.txt", kEicar)});
                    const std::size_t cd = bytes.find(std::string("PK\x01\x02", 4));
                    const std::size_t end = bytes.find(std::string("PK\x05\x06", 4));
                    std::string record = bytes.substr(cd, end - cd);
                    record.replace(46, 10, "readme.com");
                    bytes.insert(end, record);
                    return WithField(bytes, std::string_view("PK\x05\x06", 4), 0, 12,
                                     static_cast<std::uint16_t>(2 * record.size()));
                  },
                  "the directory holds more than its end record says", true},
        FaultCase{"last_descriptor_whose_crc_reads_as_its_signature",
                  [](ZipFixture&) {
                    // A descriptor without its signature, right before the directory, whose
                    // CRC is the signature: readers that stream the archive take it for a
                    // signed one and read the sizes from the wrong place.
                    std::string text;
                    for (int i = 0; i < 20; ++i) text += kHarmless + "\r\n";
                    RawMember m = Deflated("readme.txt", WithCrc(text, 0x08074b50u));
                    m.flags = 8;
                    m.local_crc = m.local_comp = m.local_size = 0;
                    m.after_data =
                        Descriptor(Crc32(m.plain), m.stored.size(), m.plain.size()).substr(4);
                    return BuildZip({m});
                  },
                  "its data descriptor reads two ways", true},
        FaultCase{"stored_member_whose_sizes_differ",
                  [](ZipFixture&) {
                    RawMember m = Stored("readme.txt", kHarmless);
                    m.local_size = m.central_size = kHarmless.size() + 1;
                    return BuildZip({m});
                  },
                  "member readme.txt is stored, yet its sizes differ", true},
        // Bytes no reader extracts.
        FaultCase{"directory_entry_holding_stored_data",
                  [](ZipFixture&) {
                    RawMember m = Stored("docs/", kEicar);
                    m.central_size = m.local_size = 0;
                    return BuildZip({m, Stored("docs/a.txt", "a")});
                  },
                  "directory entry docs/ holds data", true},
        FaultCase{"directory_entry_named_like_a_file",
                  [](ZipFixture&) { return BuildZip({Stored("EICAR.COM/", kEicar)}); },
                  "directory entry EICAR.COM/ holds data", true},
        FaultCase{"local_extra_block_overruns",
                  [](ZipFixture&) {
                    RawMember m = Stored("readme.txt", kHarmless);
                    m.local_extra = ExtraBlock(0x5455, "12345").substr(0, 7);
                    return BuildZip({m});
                  },
                  "has an extra block that runs past its field", true},
        FaultCase{"bytes_after_a_deflate_stream",
                  [](ZipFixture&) {
                    RawMember m = Deflated("readme.txt", kHarmless);
                    m.stored += kEicar;
                    return BuildZip({m});
                  },
                  "data follows the end of its compressed stream", false},
        FaultCase{"bytes_after_a_bzip2_stream",
                  [](ZipFixture&) {
                    RawMember m = Stored("readme.txt", kHarmless);
                    m.method = 12;
                    m.stored = Bzip2(kHarmless) + kEicar;
                    return BuildZip({m});
                  },
                  "data follows the end of its compressed stream", false},
        // A Unicode Path field naming another file.
        FaultCase{"unicode_path_version_2_names_another_file",
                  [](ZipFixture&) {
                    RawMember m = Stored("readme.txt", kEicar);
                    m.central_extra = UnicodePath("readme.txt", "other.ad", 2);
                    return BuildZip({m});
                  },
                  "Unicode Path field that names another file", true},
        FaultCase{"unicode_path_in_the_local_header_only",
                  [](ZipFixture&) {
                    RawMember m = Stored("readme.txt", kEicar);
                    m.local_extra = UnicodePath("readme.txt", "other.ad");
                    return BuildZip({m});
                  },
                  "Unicode Path field that names another file", true},
        // Names and kinds that readers extract differently (found by the generator).
        FaultCase{"member_name_used_as_a_directory",
                  [](ZipFixture&) {
                    return BuildZip(
                        {Stored("readme.txt", kHarmless), Stored("readme.txt/virus.com", kEicar)});
                  },
                  "uses a file's name as a directory", true},
        FaultCase{"two_spellings_of_one_extracted_name",
                  [](ZipFixture&) {
                    return BuildZip({Stored("a.txt", kHarmless), Stored("./a.txt", kEicar)});
                  },
                  "two members are named ./a.txt", true},
        FaultCase{"local_flags_differ",
                  [](ZipFixture&) {
                    RawMember m = Stored("readme.txt", kHarmless);
                    m.local_flags = 0x0700;
                    return BuildZip({m});
                  },
                  "its local header and the directory disagree", true},
        FaultCase{"symbolic_link_member",
                  [](ZipFixture&) {
                    RawMember m = Stored("passwd", "/etc/passwd");
                    m.made = 0x0314;
                    m.external = 0120777u << 16;
                    return BuildZip({m});
                  },
                  "is a link, a device, a volume label or a directory, not a file", true},
        // DOS attributes and modes that readers take whatever system made the archive.
        FaultCase{"volume_label_attribute",
                  [](ZipFixture&) {
                    RawMember m = Stored("readme.txt", kEicar);
                    m.external = 0x08 | 0x20;
                    return BuildZip({m, Stored("b.txt", kHarmless)});
                  },
                  "is a link, a device, a volume label or a directory, not a file", true},
        FaultCase{"reparse_point_attribute",
                  [](ZipFixture&) {
                    RawMember m = Stored("readme.txt", kHarmless);
                    m.external = 0x400 | 0x20;
                    return BuildZip({m});
                  },
                  "is a link, a device, a volume label or a directory, not a file", true},
        FaultCase{"link_mode_from_a_dos_host",
                  [](ZipFixture&) {
                    RawMember m = Stored("passwd", "/etc/passwd");
                    m.external = (0120777u << 16) | 0x8000 | 0x20;
                    return BuildZip({m});
                  },
                  "is a link, a device, a volume label or a directory, not a file", true},
        // Names that readers spell differently, so a bad-file pattern or the insert's name
        // matches one spelling while readers extract another (found by trying names).
        FaultCase{"name_holding_a_nul",
                  [](ZipFixture&) {
                    // unzip, bsdtar and 7z end the name at the NUL: both are a.txt to them.
                    return BuildZip({Stored("a.txt", kHarmless),
                                     Stored(std::string("a.txt\0.com", 10), kEicar)});
                  },
                  "has a NUL byte in its name", true},
        FaultCase{"name_ending_in_a_backslash",
                  [](ZipFixture&) {
                    // unzip and bsdtar make a directory of it, 7z and Python a file.
                    return BuildZip({Stored("bbslist.txt\\", kEicar), Stored("b.txt", kHarmless)});
                  },
                  "ends in a backslash", true},
        FaultCase{"name_marked_utf8_that_is_not",
                  [](ZipFixture&) {
                    // Python refuses the whole archive, bsdtar the member.
                    RawMember m = Stored("\xc0\xae\xc0\xae/v.com", kEicar);  // an overlong ".."
                    m.flags = 0x0800;
                    return BuildZip({m, Stored("b.txt", kHarmless)});
                  },
                  "is marked UTF-8, yet its name is not UTF-8", true},
        FaultCase{"directory_entry_of_a_method_no_reader_takes",
                  [](ZipFixture&) {
                    RawMember d = Stored("docs/", "");
                    d.method = 14;
                    return BuildZip({d, Stored("docs/a.txt", "a")});
                  },
                  "compression method 14 is not supported", false},
        FaultCase{"needs_a_newer_zip_than_readers_have",
                  [](ZipFixture&) {
                    std::string bytes = BuildZip({Stored("readme.txt", kHarmless)});
                    for (const char* sig : {"PK\x03\x04", "PK\x01\x02"}) {
                      std::size_t at = bytes.find(std::string(sig, 4));
                      bytes[at + (sig[2] == 3 ? 4 : 6)] = static_cast<char>(219);  // 21.9
                    }
                    return bytes;
                  },
                  "needs version 21.9 of zip to extract", false},
        // A reader of a stream (bsdtar from a pipe) ends a stored member under a descriptor
        // at the first descriptor signature in its data, and takes what follows for members.
        FaultCase{"stored_member_under_a_descriptor_hides_a_member",
                  [](ZipFixture&) {
                    const std::string readme = "read me, nothing to see here\r\n";
                    RawMember evil = Deflated("evil.com", kEicar);
                    std::string inner = Descriptor(Crc32(readme), readme.size(), readme.size());
                    inner += BuildZip({evil}).substr(0, 30 + 8 + evil.stored.size());
                    RawMember m = Stored("README.TXT", readme + inner);
                    m.flags = 8;
                    m.local_crc = m.local_comp = m.local_size = 0;
                    m.after_data = Descriptor(Crc32(m.plain), m.plain.size(), m.plain.size());
                    return BuildZip({m});
                  },
                  "its data holds a descriptor's signature", true},
        FaultCase{"stored_member_under_a_descriptor_without_its_signature",
                  [](ZipFixture&) {
                    RawMember m = Stored("readme.txt", kHarmless);
                    m.flags = 8;
                    m.local_crc = m.local_comp = m.local_size = 0;
                    m.after_data =
                        Descriptor(Crc32(kHarmless), kHarmless.size(), kHarmless.size()).substr(4);
                    return BuildZip({m, Stored("b.txt", "b")});
                  },
                  "data descriptor that has no signature", true},
        // Names that some readers write to one file: a drive prefix dropped (bsdtar, unar), ".."
        // left out (Python) or resolved (unar, busybox).
        FaultCase{"name_beside_its_drive_prefixed_twin",
                  [](ZipFixture&) {
                    return BuildZip({Stored("a", kHarmless), Stored("c:a", kEicar)});
                  },
                  "two members are named c:a", true},
        FaultCase{"name_beside_its_drive_and_root_prefixed_twin",
                  [](ZipFixture&) {
                    return BuildZip({Stored("a", kHarmless), Stored("C:/a", kEicar)});
                  },
                  "two members are named C:/a", true},
        FaultCase{"name_beside_itself_with_a_parent_part",
                  [](ZipFixture&) {
                    return BuildZip({Stored("a", kHarmless), Stored("a/..", kEicar)});
                  },
                  "member a/.. holds data under a name that names no file", true},
        // Names no host can write, which readers skip or cut: one byte past each bound.
        FaultCase{
            "name_with_a_part_one_past_a_host_file_name",
            [](ZipFixture&) { return BuildZip({Stored("d/" + std::string(256, 'n'), kHarmless)}); },
            "has a name longer than a host file name", true},
        FaultCase{"name_one_past_a_host_path",
                  [](ZipFixture&) {
                    std::string name;
                    while (name.size() < 4096) name += std::string(199, 'p') + "/";
                    name.resize(4096);
                    return BuildZip({Stored(name, kHarmless)});
                  },
                  "has a name longer than a host path", true},
        FaultCase{"names_that_are_one_in_code_page_437",
                  [](ZipFixture&) {
                    // Python takes the first as code page 437, "\u00e9t\u00e9.txt", the
                    // second's name as it is marked, UTF-8: one file.
                    RawMember utf8 = Stored("\xc3\xa9t\xc3\xa9.txt", kEicar);
                    utf8.flags = 0x0800;
                    return BuildZip({Stored("\x82t\x82.txt", kHarmless), utf8});
                  },
                  "two members are named \xc3\xa9t\xc3\xa9.txt", true},
        FaultCase{"name_with_a_parent_part_between_backslashes",
                  [](ZipFixture&) {
                    // Left out, "a\\..\\x.txt" is a/x.txt; resolved, x.txt.
                    return BuildZip({Stored("a/x.txt", kHarmless), Stored("a\\..\\x.txt", kEicar)});
                  },
                  "two members are named a\\..\\x.txt", true},
        // Info-ZIP's unzip refuses a data descriptor beside a Unicode Path field.
        FaultCase{"descriptor_beside_a_unicode_path_field",
                  [](ZipFixture&) {
                    RawMember u = Stored("a.txt", "a");
                    u.central_extra = u.local_extra = UnicodePath("a.txt", "a.txt");
                    RawMember d = Deflated("b.txt", kHarmless);
                    d.flags = 8;
                    d.local_crc = d.local_comp = d.local_size = 0;
                    d.after_data = Descriptor(Crc32(kHarmless), d.stored.size(), kHarmless.size());
                    return BuildZip({u, d});
                  },
                  "Info-ZIP's unzip refuses the two together", true},
        // Flags and zip64 fields that some readers refuse and others read past.
        FaultCase{"patch_data_flag_without_encryption",
                  [](ZipFixture&) {
                    RawMember m = Stored("readme.txt", kHarmless);
                    m.flags = 0x20;
                    return BuildZip({m});
                  },
                  "flag of patch data or of strong encryption", true},
        FaultCase{"strong_encryption_flag_without_encryption",
                  [](ZipFixture&) {
                    RawMember m = Stored("readme.txt", kHarmless);
                    m.flags = 0x40;
                    return BuildZip({m});
                  },
                  "flag of patch data or of strong encryption", true},
        FaultCase{"zip64_offset_in_a_small_archive",
                  [](ZipFixture&) {
                    RawMember b = Stored("b.txt", kEicar);
                    b.central_offset = 0xffffffffu;
                    b.central_extra = Zip64Block({30 + 5 + kHarmless.size()});
                    return BuildZip({Stored("a.txt", kHarmless), b});
                  },
                  "holds values that need none", true},
        FaultCase{"stored_sizes_in_a_local_zip64_field_in_a_small_archive",
                  [](ZipFixture&) {
                    RawMember m = Stored("readme.txt", kHarmless);
                    m.local_size = m.local_comp = 0xffffffffu;
                    m.local_extra = Zip64Block({kHarmless.size(), kHarmless.size()});
                    return BuildZip({Stored("a.txt", "a"), m});
                  },
                  "stored with its sizes in a zip64 field, yet they need none", true},
        FaultCase{"end_record_offset_deferred_to_zip64_in_a_small_archive",
                  [](ZipFixture&) {
                    RawEnd end;
                    end.zip64 = true;
                    end.offset32 = 0xffffffffu;
                    return BuildZip({Stored("a.txt", kHarmless), Stored("b.txt", "b")}, end);
                  },
                  "defers to zip64 values that need none", true},
        // Reasons that say what is wrong.
        FaultCase{"aes_encrypted",
                  [](ZipFixture& f) {
                    return SevenZip(f, {"-ppassword", "-mem=AES256"});
                  },
                  "encrypted", false},
        FaultCase{"ppmd", [](ZipFixture& f) { return SevenZip(f, {"-mm=PPMd"}); },
                  "compression method 98 is not supported", false},
        FaultCase{"xz", [](ZipFixture& f) { return SevenZip(f, {"-mm=XZ"}); },
                  "compression method 95 is not supported", false},
        FaultCase{"zstd",
                  [](ZipFixture& f) {
                    WriteFile(f.Host("plain.txt"), kHarmless);
                    RunResult r = testutil::Run({"/usr/bin/zstd", "-q", "-c", f.Host("plain.txt")});
                    return ForeignMethod(93, kHarmless, r.out);
                  },
                  "compression method 93 is not supported", false}),
    [](const auto& tp) { return std::string(tp.param.what); });

// The insert's name used as a directory by a member: after -a every reader extracts the
// sysop's file, and nothing under that name is left.
TEST_F(ZipFixture, MembersUsingTheInsertNameAsADirectoryGo) {
  for (std::vector<std::string> names :
       {std::vector<std::string>{"bbsad.txt/call.txt", "readme.txt"},
        {"BBSAD.TXT/", "readme.txt"},
        {"./bbsad.txt/x/y.txt", "readme.txt"}}) {
    std::vector<RawMember> ms;
    for (const std::string& n : names) ms.push_back(Stored(n, n.back() == '/' ? "" : "uploader's"));
    WriteFile(Host("A.ZIP"), BuildZip(ms));
    testutil::MakeDirs(Host("sysop"));
    WriteFile(Host("sysop/bbsad.txt"), "the sysop's own ad");
    Result r = Pkzip({"-a", "D:\\A.ZIP", "D:\\sysop\\bbsad.txt"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(Members("A.ZIP"), (std::set<std::string>{"bbsad.txt", "readme.txt"})) << names[0];
    EXPECT_EQ(Disagreeing(Host("A.ZIP"), Host("judges-" + std::to_string(names[0].size())),
                          {Content("the sysop's own ad"), Content("uploader's")}),
              "")
        << names[0];
  }
}

// Members that readers write under the insert's name, through a ".." or a drive prefix: after
// -a every reader extracts the sysop's file and nothing of the uploader's under that name.
TEST_F(ZipFixture, InsertReplacesEveryMemberReadersWriteUnderItsName) {
  for (std::string twin : {"x/../myad.txt", "c:myad.txt", "C:\\MyAd.txt", "y/../myad.txt/."}) {
    WriteFile(Host("A.ZIP"), BuildZip({Stored("MYAD.TXT", "another board's ad"),
                                       Stored(twin, "uploader's"), Stored("readme.txt", "r")}));
    ASSERT_EQ(Pkunzip({"-t", "D:\\A.ZIP"}).code, 0) << twin;
    testutil::MakeDirs(Host("sysop"));
    WriteFile(Host("sysop/MYAD.TXT"), "the sysop's own ad");
    Result r = Pkzip({"-a", "D:\\A.ZIP", "D:\\sysop\\MYAD.TXT"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(Pkunzip({"-t", "D:\\A.ZIP"}).code, 0) << twin;
    EXPECT_EQ(Disagreeing(Host("A.ZIP"), Host("judges-" + std::to_string(twin.size())),
                          {Content("the sysop's own ad"), Content("r")}),
              "")
        << twin << r.out;
  }
}

// A change whose archive fails the test is never published: a member named by the UTF-8 bytes
// of the insert's name, not marked UTF-8, is another name in code page 437, so the insert does not
// replace it, yet readers on this host write both to one file. The changed archive is tested
// again before it takes the upload's place: the upload stays as it came, and the step says why.
TEST_F(ZipFixture, AChangeWhoseArchiveFailsTheTestLeavesTheUploadAsItCame) {
  const std::string bytes =
      BuildZip({Stored("\xc3\xa9t\xc3\xa9.txt", "uploader's"), Stored("a", "a")});
  WriteFile(Host("E.ZIP"), bytes);
  ASSERT_EQ(Pkunzip({"-t", "D:\\E.ZIP"}).code, 0);
  testutil::MakeDirs(Host("sysop"));
  WriteFile(Host("sysop/\xc3\xa9t\xc3\xa9.txt"), "the sysop's");
  Result r = Pkzip({"-a", "D:\\E.ZIP", "D:\\sysop\\\xc3\xa9t\xc3\xa9.txt"});
  EXPECT_EQ(r.code, zipfront::kExitFailed) << r.out;
  EXPECT_NE(r.out.find("the changed archive fails its test: two members are named"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("the archive is unchanged"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(Host("E.ZIP")), bytes);
}

// The insert's sizes stand in its local header: Info-ZIP reads it beside a Unicode Path field,
// where it refuses a data descriptor.
TEST_F(ZipFixture, InsertBesideAUnicodePathFieldIsReadByEveryReader) {
  RawMember u = Deflated("notes.txt", "notes of the uploader");
  u.central_extra = UnicodePath("notes.txt", "notes.txt");
  WriteFile(Host("U.ZIP"), BuildZip({u}));
  WriteFile(Host("BBSAD.TXT"), std::string(5000, 'a') + "the board's ad");
  Result r = Pkzip({"-a", "D:\\U.ZIP", "D:\\BBSAD.TXT"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(UnzipAccepts(Host("U.ZIP")));
  EXPECT_EQ(Pkunzip({"-t", "D:\\U.ZIP"}).code, 0);
  EXPECT_EQ(Disagreeing(Host("U.ZIP"), Host("judges"),
                        {Content("notes of the uploader"),
                         Content(std::string(5000, 'a') + "the board's ad")}),
            "");
}

// An archive of many more members than the file bound is refused from its end record: the
// directory is never held in memory (an address space far smaller than it would take).
TEST_F(ZipFixture, FileBoundIsAppliedBeforeTheDirectoryIsRead) {
#ifdef UPSIEVE_SANITIZED
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the bound";
#endif
  ZipBytes z;
  z.Member("a.txt", "a");
  for (int i = 0; i < 600000; ++i) z.Central("f" + std::to_string(i), "a", 0);
  // The count needs the zip64 end record.
  std::string zip64("PK\x06\x06", 4);
  Le(zip64, 44, 8);
  Le(zip64, 45, 2);
  Le(zip64, 45, 2);
  Le(zip64, 0, 8);
  Le(zip64, z.count, 8);
  Le(zip64, z.count, 8);
  Le(zip64, z.central.size(), 8);
  Le(zip64, z.bytes.size(), 8);
  std::uint64_t zip64_at = z.bytes.size() + z.central.size();
  zip64 += std::string("PK\x06\x07\0\0\0\0", 8);
  Le(zip64, zip64_at, 8);
  Le(zip64, 1, 4);
  std::string end = z.End(z.bytes.size(), "");
  end[8] = end[9] = end[10] = end[11] = '\xff';  // the counts: see zip64
  WriteFile(Host("MANY.ZIP"), z.bytes + z.central + zip64 + end);
  RunResult r = testutil::Run(
      {"/usr/bin/prlimit", "--as=100000000", testutil::Bin("pkunzip"), "-t", "D:\\MANY.ZIP"},
      tmp.path(), "", {drives});
  EXPECT_EQ(r.exit_code, zipfront::kExitLimit) << r.out << r.err;
  EXPECT_NE(r.out.find("holds 600001 files, more than the limit of 10000"), std::string::npos)
      << r.out;
  std::filesystem::remove(Host("MANY.ZIP"));
}

TEST_F(ZipFixture, AddMatchesNamesInCodePage437LikeDelete) {
  // \x82t\x82.txt is "été.txt" in code page 437; the sysop's insert is named in UTF-8.
  WriteFile(Host("E.ZIP"), BuildZip({Stored("\x82t\x82.txt", "uploader's"), Stored("a.txt", "a")}));
  testutil::MakeDirs(Host("sysop"));
  WriteFile(Host("sysop/\xc3\xa9t\xc3\xa9.txt"), "the sysop's");
  Result r = Pkzip({"-a", "D:\\E.ZIP", "D:\\sysop\\\xc3\xa9t\xc3\xa9.txt"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("replacing:"), std::string::npos) << r.out;
  EXPECT_EQ(PythonContents(Host("E.ZIP")),
            (std::multiset<std::string>{Content("the sysop's"), Content("a")}));
  EXPECT_EQ(Disagreeing(Host("E.ZIP"), Host("judges"), {Content("the sysop's"), Content("a")}), "");
}

TEST_F(ZipFixture, DeletePatternsNeverMatchADirectoryEntrysEmptyBaseName) {
  WriteFile(Host("D.ZIP"), BuildZip({Stored("docs/", ""), Stored("docs/a.txt", "a"),
                                     Stored("b/", ""), Stored("c.txt", "c")}));
  const std::string before = ReadFile(Host("D.ZIP"));
  for (const char* pattern : {".", "?", "*."}) {
    Result r = Pkzip({"-d", "D:\\D.ZIP", pattern});
    EXPECT_EQ(r.code, zipfront::kExitNothingMatched) << r.out;
    EXPECT_EQ(r.out.find("deleting: docs/\r"), std::string::npos) << pattern << r.out;
    EXPECT_EQ(r.out.find("deleting: b/\r"), std::string::npos) << pattern << r.out;
  }
  EXPECT_EQ(Members("D.ZIP").count("docs/"), 1u);
  EXPECT_EQ(Members("D.ZIP").count("b/"), 1u);
}

// -a reads the insert a piece at a time: a 256 MB insert is added with an address space far
// smaller than the file.
TEST_F(ZipFixture, AddStreamsTheInsertInBoundedMemory) {
#ifdef UPSIEVE_SANITIZED
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the 128 MB bound";
#endif
  WriteFile(Host("S.ZIP"), StoredZip({{"a.txt", "a"}}));
  {
    std::FILE* f = std::fopen(Host("BIG.TXT").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 256; ++i) std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
  }
  RunResult r = testutil::Run({"/usr/bin/prlimit", "--as=134217728", testutil::Bin("pkzip"), "-a",
                               "D:\\S.ZIP", "D:\\BIG.TXT"},
                              tmp.path(), "", {drives});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(UnzipAccepts(Host("S.ZIP")));
  std::filesystem::remove(Host("BIG.TXT"));
}

}  // namespace
