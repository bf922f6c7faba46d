// Archives written by independent producers (Python's zipfile, Info-ZIP) and
// checked against Info-ZIP's own listing.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "foundation/Exception.h"
#include "foundation/File.h"
#include "foundation/Unzip.h"
#include "tests/support/TestSupport.h"

using dorvel::common::Exception;
using dorvel::common::Path;
using dorvel::common::RuntimeException;
using dorvel::compress::NoZipFileException;
using dorvel::compress::Unzip;
using Files = std::map<std::string, std::string>;

namespace {

// Letters and digits that deflate cannot shrink much.
std::string Noise(size_t size) {
    // The array holds 62 letters and digits plus the closing zero byte; the index is taken modulo
    // 62, so that zero byte is never picked.
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string s;
    // The fixed seed makes the text repeatable: the same size gives the same string on each run,
    // and a shorter text is a prefix of a longer one.
    uint32_t x = 12345;
    while (s.size() < size) {
        // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. The low bits of
        // such a generator repeat after short cycles, so the index below is taken from bit 16
        // upwards.
        x = x * 1103515245u + 12345u;
        s += kAlphabet[(x >> 16) % 62];
    }
    return s;
}

// Both results of one extraction. They are kept together because a damaged entry is reported by a
// printed line rather than an exception, while the map still holds the entries before it.
struct Extracted {
    Files files;
    std::string out;  // what was printed on standard output
};

// Selects whether the archive is opened by path or its bytes are handed over in memory. Tests that
// loop over both expect identical maps and identical printed lines.
enum class OpenMode { kFile, kMemory };

// Uses a fresh Unzip for each call, so no position or option carries over between modes. Opening
// happens before the capture starts, so the returned output comes from the extraction alone.
Extracted ExtractToMap(const std::string& archive, OpenMode mode, uint32_t options = 0) {
    Unzip zip;
    zip.set_options(options);
    if (mode == OpenMode::kFile)
        zip.Open(archive);
    else
        zip.OpenFromContent(kvtest::ReadFile(archive));
    Extracted result;
    // GoogleTest allows one stdout capture at a time, so each start has to be matched by a
    // GetCapturedStdout before the next one begins.
    testing::internal::CaptureStdout();
    zip.ExtractAllFiles(result.files);
    result.out = testing::internal::GetCapturedStdout();
    return result;
}

// One row of the listing: length is the uncompressed size and size the compressed one, following
// the order of Info-ZIP's columns.
struct Listed {
    std::string name, method;
    uint64_t length, size;
};

// The file entries of Info-ZIP's verbose listing.
std::vector<Listed> InfoZipListing(const std::string& archive) {
    std::string out;
    // A non-fatal check, because the ASSERT macros need a function returning void. If the command
    // fails, callers see it as an empty or short list.
    EXPECT_EQ(kvtest::RunCommand("unzip -v " + kvtest::ShellQuote(archive), &out), 0);
    std::vector<Listed> entries;
    std::istringstream lines(out);
    std::string line;
    // Info-ZIP draws a dashed rule above the entries and another below them. Rows count only while
    // exactly one rule has been seen, which drops the headings before it and the totals after it.
    int dashes = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("--------", 0) == 0) {
            ++dashes;
            continue;
        }
        if (dashes != 1) continue;
        std::istringstream fields(line);
        Listed e;
        std::string cmpr, date, time, crc;
        // Reading stops at white space, so this works for names without blanks. The percentage,
        // date, time and checksum are read merely to reach the name.
        fields >> e.length >> e.method >> e.size >> cmpr >> date >> time >> crc >> e.name;
        // Folder rows end in a slash and are dropped, because GetFileList is compared with this
        // list index by index and returns no folders. A row with too few fields leaves the name
        // empty and is dropped too.
        if (!e.name.empty() && e.name.back() != '/') entries.push_back(e);
    }
    return entries;
}

// GoogleTest builds a new fixture object for each test, so each one works in its own temporary
// folder and file names such as "out" or "src" can recur between tests.
class UnzipInterop : public ::testing::Test {
protected:
    kvtest::TempDir tmp_;

    // An archive from Python's zipfile, entries as tests/support/make_zip.py takes them.
    std::string PyZip(const std::string& name, const std::string& entries) {
        // The description stays beside the archive under the archive's name plus ".json". Tests
        // that list the whole temporary folder have to expect it, as with hostile.zip.json.
        const std::string entriesFile = tmp_.file(name + ".json");
        kvtest::WriteFile(entriesFile, entries);
        const std::string archive = tmp_.file(name);
        std::string cmd = kvtest::ShellQuote(kvtest::Python()) + " " +
                          kvtest::ShellQuote(std::string(KOLVAN_SOURCE_DIR) +
                                             "/tests/support/make_zip.py") +
                          " " + kvtest::ShellQuote(archive) + " " + kvtest::ShellQuote(entriesFile);
        EXPECT_EQ(kvtest::RunCommand(cmd), 0) << cmd;
        return archive;
    }

    // A folder tree with a package's kind of content.
    Files MakeTree(const std::string& root) {
        // The contents differ on purpose: a long run that shrinks strongly, noise that hardly
        // shrinks, a single byte, an empty file and a file two folders down. Together they make
        // Info-ZIP use different methods within one archive.
        const Files files = {{"schemas/a.xsd", std::string(6000, 's')},
                             {"schemas/big.xsd", Noise(40000)},
                             {"xsl/b.xsl", "x"},
                             {"empty.txt", ""},
                             {"sub/deeper/c.txt", Noise(100)}};
        for (const auto& [name, content] : files) {
            Path p(root + "/" + name);
            // The parent folders must exist before the file can be written. MakeParent is applied
            // to a copy, so p still names the file in the next statement.
            dorvel::common::File(Path(p).MakeParent()).CreateDirs();
            kvtest::WriteFile(p.ToString(), content);
        }
        return files;
    }

    // Info-ZIP over the tree below root; "stream" writes through a pipe, so that
    // the sizes follow the data in descriptors.
    std::string InfoZip(const std::string& root, const std::string& name, const std::string& flags,
                        bool stream = false) {
        const std::string archive = tmp_.file(name);
        // Changing into root first makes the stored names relative to it, such as schemas/a.xsd,
        // so they match the keys that MakeTree returns.
        std::string cmd = "cd " + kvtest::ShellQuote(root) + " && zip -q -r " + flags;
        // With "-6" the two forms become "zip -q -r -6 - . | cat > archive" and "zip -q -r -6
        // archive .". A pipe cannot be rewound, so zip has no way to go back and fill in the sizes
        // in the local header.
        cmd += stream ? " - . | cat > " + kvtest::ShellQuote(archive)
                      : " " + kvtest::ShellQuote(archive) + " .";
        EXPECT_EQ(kvtest::RunCommand(cmd), 0) << cmd;
        return archive;
    }
};

// Six entries, of which the first is a folder and yields no file. The two dup.txt entries have
// different keys with their folders and the same key without them; their order decides which
// content survives.
const char* kPackageEntries = R"([
  {"name": "schemas/"},
  {"name": "schemas/a.xsd", "data": "<xs:schema>aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa</xs:schema>"},
  {"name": "xsl/b.xsl", "data": "<xsl:stylesheet/>", "method": "stored"},
  {"name": "empty.txt", "method": "stored"},
  {"name": "one/dup.txt", "data": "first"},
  {"name": "two/dup.txt", "data": "second", "method": "stored"}
])";

}  // namespace

TEST_F(UnzipInterop, PythonArchiveIntoAMap) {
    const std::string archive = PyZip("package.zip", kPackageEntries);
    const Files full = {{"schemas/a.xsd", "<xs:schema>aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa</xs:schema>"},
                        {"xsl/b.xsl", "<xsl:stylesheet/>"},
                        {"empty.txt", ""},
                        {"one/dup.txt", "first"},
                        {"two/dup.txt", "second"}};
    const Files flat = {{"a.xsd", "<xs:schema>aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa</xs:schema>"},
                        {"b.xsl", "<xsl:stylesheet/>"},
                        {"empty.txt", ""},
                        {"dup.txt", "second"}};  // the later entry wins
    // With folders the six entries give five elements. Without folders, one/dup.txt and
    // two/dup.txt share a key and four remain.
    for (OpenMode mode : {OpenMode::kFile, OpenMode::kMemory}) {
        SCOPED_TRACE(mode == OpenMode::kFile ? "file" : "memory");
        Extracted e = ExtractToMap(archive, mode);
        EXPECT_EQ(e.files, full);
        EXPECT_EQ(e.out, "");
        e = ExtractToMap(archive, mode, Unzip::kNoFolderNames);
        EXPECT_EQ(e.files, flat);
        EXPECT_EQ(e.out, "");
    }

    // Elements under other names stay; extracting again starts at the first entry.
    Unzip zip;
    zip.OpenFromContent(kvtest::ReadFile(archive));
    // One key is foreign to the archive and one collides with an entry, so a single map shows both
    // what is kept and what is overwritten.
    Files files = {{"kept", "old"}, {"xsl/b.xsl", "replaced"}};
    zip.ExtractAllFiles(files);
    zip.ExtractAllFiles(files);
    // Five entries plus "kept" make six. The second extraction adds nothing, since it writes the
    // same keys again.
    EXPECT_EQ(files.size(), full.size() + 1);
    EXPECT_EQ(files["kept"], "old");
    EXPECT_EQ(files["xsl/b.xsl"], "<xsl:stylesheet/>");
}

TEST_F(UnzipInterop, EntryDescriptionsAgreeWithInfoZip) {
    MakeTree(tmp_.file("src"));
    // Pairs an archive with a method name that has to occur in it. One occurrence is enough,
    // because zip stores a file that deflate would not shrink, such as the empty one, even when a
    // compression level is given.
    struct ArchiveCase {
        std::string archive;
        const char* expectedMethod;  // must show up at least once
    };
    // Info-ZIP shows the deflate level as a letter: -1 gives F, -9 gives X and the normal level N,
    // while -0 stores. The streamed archive also checks that sizes come out right when they follow
    // the data.
    const std::vector<ArchiveCase> cases = {
        {PyZip("python.zip", kPackageEntries), "Defl:N"},
        {InfoZip(tmp_.file("src"), "fast.zip", "-1"), "Defl:F"},
        {InfoZip(tmp_.file("src"), "best.zip", "-9"), "Defl:X"},
        {InfoZip(tmp_.file("src"), "streamed.zip", "-6", true), "Defl:N"},
        {InfoZip(tmp_.file("src"), "stored.zip", "-0"), "Stored"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        const std::vector<Listed> expected = InfoZipListing(c.archive);
        // Stops here if the listing could not be parsed; otherwise two empty lists would agree and
        // the case would prove nothing.
        ASSERT_FALSE(expected.empty());
        Unzip zip;
        zip.OpenFromContent(kvtest::ReadFile(c.archive));
        testing::internal::CaptureStdout();
        const auto entries = zip.GetFileList();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        // Fatal because the loop uses one index for both lists. It also requires that both sides
        // leave out folders and keep the same order.
        ASSERT_EQ(entries.size(), expected.size());
        bool sawMethod = false;
        for (size_t i = 0; i < entries.size(); ++i) {
            const auto& entry = *entries[i];
            const auto& listed = expected[i];
            SCOPED_TRACE(listed.name);
            EXPECT_EQ(entry.get_filename().ToString(), listed.name);
            std::string method = entry.get_compression_method();
            // "Stored" and forms like "Defl:N" both have six characters, so padding or a stray
            // terminator would show up here.
            EXPECT_EQ(method.size(), 6u);
            EXPECT_EQ(method, listed.method);
            sawMethod = sawMethod || method == c.expectedMethod;
            EXPECT_EQ(entry.get_uncompressed_size(), listed.length);
            EXPECT_EQ(entry.get_compressed_size(), listed.size);
            // The ratio is the compressed size as a percentage of the full size, cut to a whole
            // number by the integer division before the cast: 2 bytes out of 3 give 66, not 66.7.
            // An empty entry has length 0 and is given 0 to avoid dividing by zero.
            const float ratio =
                listed.length ? static_cast<float>(listed.size * 100 / listed.length) : 0.0f;
            EXPECT_EQ(entry.get_ratio(), ratio);
            EXPECT_FALSE(entry.get_crypt());
        }
        EXPECT_TRUE(sawMethod) << c.expectedMethod;
    }

    // Names lose their folders with the option, in the list as in the map.
    Unzip zip;
    zip.set_options(Unzip::kNoFolderNames);
    zip.Open(tmp_.file("python.zip"));
    std::vector<std::string> names;
    for (const auto& entry : zip.GetFileList()) names.push_back(entry->get_filename().ToString());
    // The list keeps both dup.txt entries, so it has five names where the flattened map has four
    // elements.
    EXPECT_EQ(names, (std::vector<std::string>{"a.xsd", "b.xsl", "empty.txt", "dup.txt", "dup.txt"}));
}

TEST_F(UnzipInterop, InfoZipTreeIntoAFolderAndAMap) {
    const std::string src = tmp_.file("src");
    const Files tree = MakeTree(src);
    for (const char* level : {"-1", "-9"}) {
        SCOPED_TRACE(level);
        const std::string archive = InfoZip(src, std::string("tree") + level + ".zip", level);
        Extracted e = ExtractToMap(archive, OpenMode::kMemory);
        // zip -r also records folders as entries of their own; equality with the tree shows that
        // they do not turn into map elements.
        EXPECT_EQ(e.files, tree);
        EXPECT_EQ(e.out, "");

        const std::string out = tmp_.file(std::string("out") + level);
        ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
        Unzip zip;
        zip.Open(Path(archive));
        testing::internal::CaptureStdout();
        zip.ExtractAllFiles(Path(out));  // a target without trailing slash
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        // diff -r returns 0 only when both trees hold the same names with the same contents, so
        // surplus files in the target fail the test as well as lost ones.
        EXPECT_EQ(kvtest::RunCommand("diff -r " + kvtest::ShellQuote(src) + " " + kvtest::ShellQuote(out)), 0);
    }
}

// Mixes names that climb out of the target with ordinary ones. The refused entries print nothing
// and do not end the extraction, which ok/last.txt at the very end proves.
TEST_F(UnzipInterop, FolderExtractionNeverLeavesTheTarget) {
    const std::string archive = PyZip("hostile.zip", R"([
      {"name": "ok/"},
      {"name": "ok/in.txt", "data": "inside"},
      {"name": "../x", "data": "escape"},
      {"name": "ok/../../y", "data": "escape"},
      {"name": "../../z/", "data": ""},
      {"name": "..", "data": "escape"},
      {"name": "./", "data": ""},
      {"name": "ok/./../fine.txt", "data": "folded inside"},
      {"name": "missing/f.txt", "data": "no folder entry"},
      {"name": "ok/last.txt", "data": "last"}
    ])");
    // The target lies two levels below the temporary folder, so an escape would still land where
    // the listing sees it: "../x" and "ok/../../y" would appear in outer, and "../../z/" beside
    // outer.
    const std::string target = tmp_.file("outer/inner");
    dorvel::common::File(target).CreateDirs();

    Unzip zip;
    zip.OpenFromContent(kvtest::ReadFile(archive));
    testing::internal::CaptureStdout();
    zip.ExtractAllFiles(Path(target, true));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    std::string listing;
    ASSERT_EQ(kvtest::RunCommand("cd " + kvtest::ShellQuote(tmp_.path()) + " && find . | sort", &listing), 0);
    // The listing is compared as a whole, so any additional file fails the test.
    // "ok/./../fine.txt" resolves to fine.txt inside the target, and missing/f.txt is absent
    // because no entry creates its folder. This has to run before the "flat" folder is made below.
    EXPECT_EQ(listing,
              ".\n"
              "./hostile.zip\n"
              "./hostile.zip.json\n"
              "./outer\n"
              "./outer/inner\n"
              "./outer/inner/fine.txt\n"
              "./outer/inner/ok\n"
              "./outer/inner/ok/in.txt\n"
              "./outer/inner/ok/last.txt\n");
    EXPECT_EQ(kvtest::ReadFile(target + "/fine.txt"), "folded inside");

    // Without folder names nothing climbs either; ".." alone is still refused.
    const std::string flatTarget = tmp_.file("flat");
    dorvel::common::File(flatTarget).CreateDirs();
    Unzip flat;
    flat.set_options(Unzip::kNoFolderNames);
    flat.Open(archive);
    flat.ExtractAllFiles(Path(flatTarget, true));
    std::vector<std::string> names;
    dorvel::common::File(flatTarget).List(names);
    // Now f.txt appears, since it no longer needs a folder, and "../x" is written as plain x. A
    // set is compared because the order in which List returns names does not matter here.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"in.txt", "x", "y", "fine.txt", "f.txt", "last.txt"}));
}

TEST_F(UnzipInterop, AbsoluteEntryNameThrowsAndWritesNothingThere) {
    const std::string abs = tmp_.file("abs-target");
    // The raw string is closed around abs to splice the path into the JSON text. The path lies in
    // the temporary folder, so a file written there would be found by the check below.
    const std::string archive = PyZip("abs.zip", R"([
      {"name": "first.txt", "data": "1"},
      {"name": ")" + abs + R"(", "data": "absolute"},
      {"name": "third.txt", "data": "3"}
    ])");
    const std::string target = tmp_.file("out");
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    Unzip zip;
    zip.Open(archive);
    testing::internal::CaptureStdout();
    try {
        zip.ExtractAllFiles(Path(target, true));
        ADD_FAILURE() << "no exception";
    } catch (const RuntimeException& e) {
        // Unlike a climbing name, which is skipped, an absolute one ends the extraction with an
        // exception. first.txt was written before it and stays; third.txt is not reached.
        EXPECT_EQ(e.Message(), "Path::PushDirectories: can't push absolute path: " + abs + "/");
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(kvtest::FileExists(abs));
    EXPECT_EQ(kvtest::ReadFile(target + "/first.txt"), "1");
    EXPECT_FALSE(kvtest::FileExists(target + "/third.txt"));

    // Into a map the name is only a key.
    Extracted e = ExtractToMap(archive, OpenMode::kMemory);
    EXPECT_EQ(e.files.at(abs), "absolute");
}

// An entry that cannot be read ends the extraction with one printed line and no exception. Entries
// before it are kept, and neither the damaged one nor those after it reach the map.
TEST_F(UnzipInterop, DamagedEntryEndsTheExtraction) {
    // Method and place of the damage are passed on to the archive script; lines is the exact
    // output expected from the extraction.
    struct DamageCase {
        const char* method;
        const char* corrupt;
        const char* lines;
    };
    // Noise hardly shrinks, so even the deflated form stays long and its middle lies well away
    // from both ends of the data.
    const std::string big = Noise(20000);
    for (const auto& c : std::vector<DamageCase>{
             // The content reads, but its CRC-32 does not match.
             {"stored", "middle", "error -105 with zipfile in unzCloseCurrentFile\n"},
             {"deflated", "middle", "error -105 with zipfile in unzCloseCurrentFile\n"},
             // The compressed data cannot be inflated.
             {"deflated", "first", "error -3 with zipfile in unzReadCurrentFile\n"}}) {
        const std::string name = std::string(c.method) + "-" + c.corrupt;
        SCOPED_TRACE(name);
        const std::string archive = PyZip(name + ".zip", std::string(R"([
          {"name": "a.txt", "data": "alpha"},
          {"name": "b.txt", "data": ")") + big + R"(", "method": ")" + c.method +
                                                          R"(", "corrupt": ")" + c.corrupt + R"("},
          {"name": "c.txt", "data": "charlie"}
        ])");
        for (OpenMode mode : {OpenMode::kFile, OpenMode::kMemory}) {
            Extracted e = ExtractToMap(archive, mode);
            EXPECT_EQ(e.out, c.lines);
            // With a wrong checksum the content of b.txt has been read in full before closing the
            // entry reports the error, yet it must still not appear in the map.
            EXPECT_EQ(e.files, (Files{{"a.txt", "alpha"}}));
        }
        // The listing reads no content and sees every entry.
        Unzip zip;
        zip.OpenFromContent(kvtest::ReadFile(archive));
        Files files;
        testing::internal::CaptureStdout();
        zip.ExtractAllFiles(files);
        // The listing runs inside the same capture, so the expected single line also shows that it
        // prints nothing itself. Its three entries show that it starts at the first one although
        // the extraction stopped at the second.
        const auto entries = zip.GetFileList();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.lines);
        EXPECT_EQ(entries.size(), 3u);

        const std::string target = tmp_.file("out-" + name);
        ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
        testing::internal::CaptureStdout();
        // The same object is used again after a failure: the extraction starts over, writes a.txt,
        // and fails at b.txt with the same line.
        zip.ExtractAllFiles(Path(target, true));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.lines);
        EXPECT_EQ(kvtest::ReadFile(target + "/a.txt"), "alpha");
        EXPECT_FALSE(kvtest::FileExists(target + "/c.txt"));
    }
}

TEST_F(UnzipInterop, TruncatedArchivesAreReadAsFromAFile) {
    const std::string archive = PyZip("cut.zip", R"([
      {"name": "d/"},
      {"name": "d/a.txt", "data": "hello hello hello hello hello hello"},
      {"name": "e.txt", "method": "stored"},
      {"name": "c.txt", "data": "charlie", "method": "stored"}
    ])");
    const std::string bytes = kvtest::ReadFile(archive);
    // Holds the current bytes on disk. The lambda below opens this path in file mode and uses its
    // content argument in memory mode, so callers write the file before calling it.
    const std::string file = tmp_.file("short.zip");

    // What an archive gives: the lines printed by an extraction followed by a
    // listing, the entries extracted and listed; or the opening's failure.
    auto run = [&](OpenMode mode, const std::string& content) -> std::string {
        Unzip zip;
        try {
            if (mode == OpenMode::kFile)
                zip.Open(file);
            else
                zip.OpenFromContent(content);
        } catch (const NoZipFileException& e) {
            EXPECT_EQ(e.Code(), 0);
            // The two messages differ because the file form ends with the path. Each is checked
            // against its exact text and mapped to "refused"; any other text is returned as it is
            // and breaks the comparison.
            return mode == OpenMode::kFile
                       ? (e.DisplayText() == "No valid Zip File exception: No valid zip file: " + file
                              ? "refused"
                              : e.DisplayText())
                       : (e.DisplayText() == "No valid Zip File exception: No valid zip file content"
                              ? "refused"
                              : e.DisplayText());
        }
        Files files;
        testing::internal::CaptureStdout();
        zip.ExtractAllFiles(files);
        // Called before the capture ends, so lines printed by the listing are part of the result
        // as well.
        const size_t listed = zip.GetFileList().size();
        std::string result = testing::internal::GetCapturedStdout();
        // A map iterates in key order, so c.txt comes before d/a.txt although the archive holds
        // them the other way round.
        for (const auto& [name, content] : files) result += name + "=" + content + ";";
        return result + "listed " + std::to_string(listed);
    };

    kvtest::WriteFile(file, bytes);
    EXPECT_EQ(run(OpenMode::kMemory, bytes),
              "c.txt=charlie;d/a.txt=hello hello hello hello hello hello;e.txt=;listed 3");
    // Cut into the end record, into the central folder, into the data, to nothing:
    // minizip's own stdio access is the reference for the in-memory access.
    std::set<std::string> outcomes;
    // The end record of an archive without comment is 22 bytes long: cuts of 1 to 20 leave part of
    // it, 22 removes it exactly and 60 reaches into the central folder. The last two cuts leave
    // ten bytes and none.
    for (size_t cut : {size_t(1), size_t(2), size_t(8), size_t(20), size_t(22), size_t(60),
                       bytes.size() / 2, bytes.size() - 10, bytes.size()}) {
        SCOPED_TRACE(cut);
        const std::string shortened = bytes.substr(0, bytes.size() - cut);
        kvtest::WriteFile(file, shortened);
        const std::string fromFile = run(OpenMode::kFile, shortened);
        EXPECT_EQ(run(OpenMode::kMemory, shortened), fromFile);
        outcomes.insert(fromFile);
    }
    // Guards against an empty proof: some cuts must be refused, and at least one must end
    // differently, or the two modes would have been compared on refusals alone.
    EXPECT_TRUE(outcomes.count("refused"));
    EXPECT_GE(outcomes.size(), 2u);
}

TEST_F(UnzipInterop, EntryBeyondTheEndOfTheArchive) {
    const std::string archive = PyZip("offset.zip", R"([
      {"name": "a.txt", "data": "alpha", "method": "stored"},
      {"name": "b.txt", "data": "bravo", "method": "stored"},
      {"name": "c.txt", "data": "charlie", "method": "stored"}
    ])");
    // Point the second entry's local header far beyond the end.
    std::string bytes = kvtest::ReadFile(archive);
    // Each central folder record starts with this signature. The first search finds the record of
    // a.txt, and searching again from four bytes later finds that of b.txt.
    size_t central = bytes.find("PK\x01\x02");
    central = bytes.find("PK\x01\x02", central + 4);
    ASSERT_NE(central, std::string::npos);
    const uint32_t offset = 0x7fff0000;
    // Bytes 42 to 45 of a central record hold the offset of the local header, lowest byte first.
    // The shifts write 00, 00, ff, 7f for 0x7fff0000.
    for (int i = 0; i < 4; ++i) bytes[central + 42 + i] = static_cast<char>((offset >> (8 * i)) & 0xff);
    kvtest::WriteFile(archive, bytes);

    // Two lines for one entry: opening it fails with minizip's bad-archive code, and the read that
    // is still attempted fails because no entry is open. The extraction then ends, so c.txt is not
    // delivered.
    const char* lines =
        "error -103 with zipfile in unzOpenCurrentFilePassword\n"
        "error -102 with zipfile in unzReadCurrentFile\n";
    for (OpenMode mode : {OpenMode::kFile, OpenMode::kMemory}) {
        Extracted e = ExtractToMap(archive, mode);
        EXPECT_EQ(e.out, lines);
        EXPECT_EQ(e.files, (Files{{"a.txt", "alpha"}}));
    }
}

TEST_F(UnzipInterop, ArchiveWithoutEntries) {
    // Python appends an empty archive behind other bytes (as in a self-extractor).
    const std::string archive = tmp_.file("none.zip");
    kvtest::WriteFile(archive, "stub");
    // Mode "a" on a file that is no archive leaves its bytes in place and adds a new archive
    // behind them. With no entries that is just the 22-byte end record, which makes 26 bytes in
    // all.
    ASSERT_EQ(kvtest::RunCommand(kvtest::ShellQuote(kvtest::Python()) +
                                 " -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1], \"a\").close()' " +
                                 kvtest::ShellQuote(archive)),
              0);
    for (OpenMode mode : {OpenMode::kFile, OpenMode::kMemory}) {
        Extracted e = ExtractToMap(archive, mode);
        // An archive without entries is valid: it opens without an exception and prints nothing,
        // unlike an Unzip that has no archive open.
        EXPECT_TRUE(e.files.empty());
        EXPECT_EQ(e.out, "");
    }
    Unzip zip;
    zip.Open(archive);
    EXPECT_TRUE(zip.GetFileList().empty());
}

TEST_F(UnzipInterop, OpeningAgainReplacesTheArchive) {
    const std::string first = PyZip("first.zip", R"([{"name": "one.txt", "data": "1"}])");
    const std::string second = PyZip("second.zip", R"([{"name": "two.txt", "data": "2"}])");
    Unzip zip;
    zip.Open(first);
    // Switches from a file to memory, and later back to a file, without closing in between; each
    // opening has to drop the previous archive entirely.
    zip.OpenFromContent(kvtest::ReadFile(second));
    Files files;
    zip.ExtractAllFiles(files);
    EXPECT_EQ(files, (Files{{"two.txt", "2"}}));
    zip.Open(Path(first));
    // Needed because extraction leaves elements under other names alone, so two.txt would
    // otherwise remain in the map.
    files.clear();
    zip.ExtractAllFiles(files);
    EXPECT_EQ(files, (Files{{"one.txt", "1"}}));

    // A failed opening does not bring the previous archive back. The object is left without one,
    // and the listing below prints the error instead of returning one.txt.
    EXPECT_THROW(zip.OpenFromContent("garbage"), NoZipFileException);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(zip.GetFileList().empty());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error -102 with zipfile in unzGetGlobalInfo \n");
}

TEST_F(UnzipInterop, WhatIsUnpackedIntoMemoryHasLimits) {
    const struct {
        const char* name;
        std::string entries;
        // Written in sorted order, because it is compared with the keys of a map.
        std::vector<std::string> kept;  // what the map holds afterwards
        std::string refused;            // the entry named by the failure ("" = none)
    } rows[] = {
        {"within both", R"([{"name": "a", "data": ")" + std::string(1000, 'x') + R"("}, {"name": "b", "data": ")" +
                            std::string(1000, 'y') + R"("}])",
         {"a", "b"}, ""},
        {"one entry too large", R"([{"name": "a", "data": "x"}, {"name": "big", "data": ")" +
                                    std::string(1001, 'x') + R"("}])",
         {"a"}, "big"},
        {"together too large", R"([{"name": "a", "data": ")" + std::string(900, 'x') + R"("}, {"name": "b", "data": ")" +
                                   std::string(900, 'x') + R"("}, {"name": "c", "data": ")" + std::string(900, 'x') + R"("}])",
         {"a", "b"}, "c"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Unzip zip;
        // The first limit applies to one entry, the second to all of them together. Exactly 1000
        // bytes pass and 1001 do not; three times 900 fails at the third entry, where 1800 would
        // grow to 2700.
        zip.set_limits(1000, 2500);
        zip.OpenFromContent(kvtest::ReadFile(PyZip(std::string(row.name) + ".zip", row.entries)));
        Files files;
        testing::internal::CaptureStdout();
        std::string failure;
        try {
            zip.ExtractAllFiles(files);
        } catch (const RuntimeException& e) {
            failure = e.Message();
        }
        // Called to end the capture; the text itself is not checked. It stands after the catch
        // block so that the capture also ends when the extraction throws.
        testing::internal::GetCapturedStdout();
        std::vector<std::string> names;
        for (const auto& [name, content] : files) names.push_back(name);
        EXPECT_EQ(row.kept, names);
        // The blank after the name in the search text makes sure the whole name is matched, so
        // "entry c " would not be found in a message about an entry called cd.
        if (row.refused.empty())
            EXPECT_EQ("", failure);
        else
            EXPECT_NE(std::string::npos, failure.find("entry " + row.refused + " ")) << failure;
    }
}

// No limits are set here, so it is the built-in ones that must refuse 1073741824 bytes, which is
// 2^30. The small entry before it is still delivered.
TEST_F(UnzipInterop, AnEntryOfAGibibyteIsRefusedWithoutBeingHeld) {
    // About a megabyte of archive that would unpack to 1 GiB.
    const std::string archive =
        PyZip("bomb.zip", R"([{"name": "a.xsd", "data": "<a/>"}, {"name": "bomb.xsd", "zeros": 1073741824}])");
    struct stat st {};
    ASSERT_EQ(0, stat(archive.c_str(), &st));
    EXPECT_LT(st.st_size, 4 << 20);
    struct rusage before {}, after {};
    // ru_maxrss is the peak of the process so far and does not fall again, so even a short-lived
    // buffer shows in the difference. The bound of 256 * 1024 KiB is 256 MiB, a quarter of the
    // unpacked size.
    getrusage(RUSAGE_SELF, &before);
    Unzip zip;
    zip.OpenFromContent(kvtest::ReadFile(archive));
    Files files;
    testing::internal::CaptureStdout();
    EXPECT_THROW(zip.ExtractAllFiles(files), RuntimeException);
    testing::internal::GetCapturedStdout();
    getrusage(RUSAGE_SELF, &after);
    EXPECT_EQ(1u, files.size());
    // Nowhere near the gigabyte (held twice, it used to cost two).
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256L * 1024);  // KiB
}
