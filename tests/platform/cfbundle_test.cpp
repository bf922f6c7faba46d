// Bundles, file URLs, preferred languages, constant strings and formatting.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/CFBundle.h"
#include "platform/CoreFoundation.h"
// Both declare the shared result codes: they must go into one file together.
#include "platform/CoreServices.h"
#include "platform/Gestalt.h"
#include "tests/support/CFSupport.h"
#include "tests/support/TestSupport.h"
#include "transport/ClientIdentity.h"

using kvtest::CF;
using kvtest::Str;
using kvtest::Text;

namespace {

// A null URL gives the text "(null)", so a lookup that found nothing can be reported and compared
// like any other path.
std::string PathOf(CFTypeRef url) {
    if (!url) return "(null)";
    CF path(CFURLCopyFileSystemPath(static_cast<CFURLRef>(url), kCFURLPOSIXPathStyle));
    return Text(path.ref);
}

// A path with no slash comes back whole, because substr(0, npos) takes everything; "/a" gives the
// empty string. Applied twice to ".../share/kolvan/kolvan.xml" it gives ".../share".
std::string Dirname(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

// With no slash, find_last_of returns npos and npos + 1 wraps to 0, so the whole text is the name.
std::string Basename(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// Resolves symbolic links and relative parts; where realpath fails, the path is returned as given.
// The null second argument makes realpath allocate the result, so it must be freed here, and free
// accepts the null of a failure.
std::string RealPath(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    std::string out = real ? real : path;
    std::free(real);
    return out;
}

}  // namespace

TEST(PlatformHeaders, SharedResultCodesAndIdentifier) {
    SInt32 version = 0;
    EXPECT_EQ(Gestalt(gestaltSystemVersion, &version), noErr);
    FSRef ref;
    EXPECT_EQ(FSFindFolder(kUserDomain, 0x78787878, kDontCreateFolder, &ref), paramErr);
    // The identifier exists under two names; comparing them as text fails the test when one is
    // changed without the other.
    EXPECT_STREQ(kvFrameworkBundleIdentifier, dorvel::kolvan::kFrameworkBundleId);
}

// --- preferred languages ------------------------------------------------------

TEST(PreferredLanguages, FromTheEnvironmentInOrder) {
    // A null member leaves that variable unset, "" sets it to nothing. The rows show the order
    // LANGUAGE (a colon list), LC_ALL, LC_MESSAGES, LANG. A charset after '.' and a modifier after
    // '@' are cut and '_' becomes '-': fr_CH.UTF-8 gives fr-CH. C, POSIX, empty entries and
    // malformed ones such as "../x" or "_de" add nothing, and a repeat is dropped: in the row with
    // "::de" the second de-CH disappears, leaving de, de-CH, fr.
    struct Case {
        const char* language;
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        std::vector<std::string> expected;
    } cases[] = {
        {nullptr, nullptr, nullptr, nullptr, {}},
        {nullptr, nullptr, nullptr, "fr_CH.UTF-8", {"fr-CH"}},
        {"fr:de_AT", "C.UTF-8", nullptr, "en_US.ISO-8859-1", {"fr", "de-AT", "en-US"}},
        {nullptr, "POSIX", "sr_RS@latin", "it_IT", {"sr-RS", "it-IT"}},
        {"", "", "", "C", {}},
        {"::de", "de_CH", "fr", "de_CH.UTF-8", {"de", "de-CH", "fr"}},
        {"FR", nullptr, nullptr, nullptr, {"FR"}},
        {"en:../x:_de", nullptr, nullptr, "C", {"en"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.language ? c.language : "-") + " " + (c.lang ? c.lang : "-"));
        // Returns the guard by value, which builds it directly in the caller's variable, so it
        // stays in force until that variable goes out of scope.
        auto env = [](const char* name, const char* value) {
            return value ? kvtest::ScopedEnv(name, value) : kvtest::ScopedEnv(name, nullptr);
        };
        // All four variables are set or unset in every row, also the null ones, so the environment
        // in which the tests are started cannot add a language. The guards last until the end of
        // the iteration, past both calls below.
        kvtest::ScopedEnv a = env("LANGUAGE", c.language);
        kvtest::ScopedEnv b = env("LC_ALL", c.lcAll);
        kvtest::ScopedEnv d = env("LC_MESSAGES", c.lcMessages);
        kvtest::ScopedEnv e = env("LANG", c.lang);
        EXPECT_EQ(dorvel::platform::PreferredLanguages(), c.expected);
        // The CF call must give the same list as the C++ function. Where no language remains it
        // still has to return an array, an empty one, since the type is asserted before the items
        // are read.
        CF list(CFLocaleCopyPreferredLanguages());
        ASSERT_EQ(CFGetTypeID(list.ref), CFArrayGetTypeID());
        std::vector<std::string> texts;
        for (CFIndex i = 0; i < CFArrayGetCount(static_cast<CFArrayRef>(list.ref)); ++i)
            texts.push_back(Text(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(list.ref), i)));
        EXPECT_EQ(texts, c.expected);
    }
}

// --- constant strings and formatting ------------------------------------------

TEST(CFConstantString, OnePerTextThatLivesForever) {
    // These comparisons are of pointers, not of text: the same literal has to yield the same
    // object each time, and a different one another object.
    CFStringRef a = CFSTR("kolvan.xml");
    EXPECT_EQ(CFSTR("kolvan.xml"), a);
    EXPECT_NE(CFSTR("kolvan.xsd"), a);
    EXPECT_EQ(Text(a), "kolvan.xml");
    // Two releases without a retain would free an ordinary string; a constant one ignores them, so
    // its text can still be read below.
    CFRelease(a);
    CFRelease(a);
    EXPECT_EQ(Text(a), "kolvan.xml");
    // The largest long stands for an object that is never freed, rather than for a real count of
    // owners.
    EXPECT_EQ(CFGetRetainCount(a), LONG_MAX);
    EXPECT_EQ(Text(CFSTR("Z\xC3\xBCrich")), "Z\xC3\xBCrich");
    // The length is in UTF-16 units: the u umlaut takes two bytes of UTF-8 but one unit, so seven
    // bytes give 6.
    EXPECT_EQ(CFStringGetLength(CFSTR("Z\xC3\xBCrich")), 6);
    // 0xC3 opens a two-byte sequence that the end of the string cuts off; malformed UTF-8 gives
    // null instead of a constant.
    EXPECT_EQ(kvCFStringMakeConstantString("bad \xC3"), nullptr);

    // Threads asking for the same new text all get the one object.
    std::vector<CFStringRef> got(8);
    // This text is not used elsewhere in the test, so its first creation happens in the race
    // itself. Each thread writes only its own element of got, which therefore needs no lock.
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&got, i] { got[i] = kvCFStringMakeConstantString("raced text"); });
    // Joining comes before the comparison: it makes the threads' writes visible here.
    for (auto& t : threads) t.join();
    for (CFStringRef s : got) EXPECT_EQ(s, got[0]);
}

TEST(CFStringFormat, PrintfConversionsAndObjects) {
    // Takes over the created string and copies its bytes into a std::string before the owner lets
    // go of it. The pointer from CFStringGetCStringPtr is valid only as long as the string is.
    auto text = [](CFStringRef s) {
        CF owned(s);
        const char* utf8 = CFStringGetCStringPtr(s, kCFStringEncodingUTF8);
        return utf8 ? std::string(utf8) : std::string("<null>");
    };
    CF version(Str("1.0.0"));
    EXPECT_EQ(text(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("Kolvan Tamber V4.2 (v%@)"),
                                            version.str())),
              "Kolvan Tamber V4.2 (v1.0.0)");
    // The bars make padding visible: %5s fills on the left, %-4d on the right. The last two
    // arguments need their length modifiers, because 1234567890123 does not fit 32 bits and
    // 18446744073709551615 is the largest unsigned 64-bit value.
    EXPECT_EQ(text(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%d|%5s|%-4d|%.2f|%x|%%|%ld|%llu"),
                                            -7, "ab", 3, 2.5, 255u, 1234567890123L,
                                            18446744073709551615ull)),
              "-7|   ab|3   |2.50|ff|%|1234567890123|18446744073709551615");
    // A star takes its number from the arguments: 4 is the width for 42, and 2 the precision that
    // cuts "xyz" to "xy". %@ accepts a width too, counted in UTF-8 bytes: the e acute has two
    // bytes, so %3@ puts just one space before it, while %-6@ puts one after the five bytes of
    // 1.0.0.
    EXPECT_EQ(text(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("[%*d][%.*s][%-6@][%3@]"), 4,
                                            42, 2, "xyz", version.str(), CFSTR("\xC3\xA9"))),
              "[  42][xy][1.0.0 ][ \xC3\xA9]");
    int n = 42;
    CF number(CFNumberCreate(nullptr, kCFNumberIntType, &n));
    // A null object for %@ and a null pointer for %s both print "(null)" instead of being read.
    // Numbers and Booleans print as their values.
    EXPECT_EQ(text(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%@ %@ %@ %s"), number.ref,
                                            nullptr, kCFBooleanTrue, nullptr)),
              "42 (null) true (null)");
    std::string longText(600, 'x');  // beyond the first buffer
    EXPECT_EQ(text(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("<%s>"), longText.c_str())),
              "<" + longText + ">");

    // Refused: no format, writing conversions, positional arguments, a cut one.
    int written = 0;
    EXPECT_EQ(CFStringCreateWithFormat(nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("ab%n"), &written), nullptr);
    // The null result alone would not show that %n was never carried out; the untouched zero does.
    EXPECT_EQ(written, 0);
    EXPECT_EQ(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%1$@"), version.str()), nullptr);
    EXPECT_EQ(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("50%")), nullptr);
}

// --- file URLs -----------------------------------------------------------------

TEST(CFURL, PathsAbsoluteAndRelative) {
    // The trailing slash is dropped when the URL is made, so "/a/b/" and "/a/b" give the same path
    // and, further down, equal URLs.
    CF abs(CFURLCreateWithFileSystemPath(nullptr, CFSTR("/a/b/"), kCFURLPOSIXPathStyle, true));
    EXPECT_EQ(PathOf(abs.ref), "/a/b");
    UInt8 buf[64];
    ASSERT_TRUE(CFURLGetFileSystemRepresentation(static_cast<CFURLRef>(abs.ref), true, buf, sizeof buf));
    EXPECT_STREQ(reinterpret_cast<char*>(buf), "/a/b");
    // "/a/b" has four characters and needs a fifth byte for the NUL: a buffer of 4 is refused and
    // one of 5 is just enough.
    EXPECT_FALSE(CFURLGetFileSystemRepresentation(static_cast<CFURLRef>(abs.ref), true, buf, 4));
    EXPECT_TRUE(CFURLGetFileSystemRepresentation(static_cast<CFURLRef>(abs.ref), true, buf, 5));

    CF same(CFURLCreateWithFileSystemPath(nullptr, CFSTR("/a/b"), kCFURLPOSIXPathStyle, true));
    EXPECT_TRUE(CFEqual(abs.ref, same.ref));

    kvtest::TempDir dir;
    // Taken as an absolute path before the change of folder, so that the way back does not depend
    // on where the process stands by then.
    std::string cwd = RealPath(".");
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    // The URL is made inside the temporary folder and resolved only after the process has left it.
    // The result below lies in that folder all the same, so a relative URL remembers the working
    // folder of its creation.
    CF rel(CFURLCreateWithFileSystemPath(nullptr, CFSTR("x/../y/z"), kCFURLPOSIXPathStyle, false));
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    EXPECT_EQ(PathOf(rel.ref), "x/../y/z");
    char out[PATH_MAX];
    ASSERT_TRUE(CFURLGetFileSystemRepresentation(static_cast<CFURLRef>(rel.ref), true,
                                                 reinterpret_cast<UInt8*>(out), sizeof out));
    // "x/.." cancels out in the resolved path, although the test never makes a folder x.
    EXPECT_EQ(std::string(out), dir.path() + "/y/z");
    // With false as the second argument the path is not resolved: it comes out as it was given,
    // dots included.
    ASSERT_TRUE(CFURLGetFileSystemRepresentation(static_cast<CFURLRef>(rel.ref), false,
                                                 reinterpret_cast<UInt8*>(out), sizeof out));
    EXPECT_STREQ(out, "x/../y/z");

    // An empty path is refused with null, and so is the path style 2, both when making a URL and
    // when copying its path.
    EXPECT_EQ(CFURLCreateWithFileSystemPath(nullptr, CFSTR(""), kCFURLPOSIXPathStyle, false), nullptr);
    EXPECT_EQ(CFURLCreateWithFileSystemPath(nullptr, CFSTR("/a"), 2, false), nullptr);
    EXPECT_EQ(CFURLCopyFileSystemPath(static_cast<CFURLRef>(abs.ref), 2), nullptr);
}

// --- bundles -------------------------------------------------------------------

// The build puts the framework's resources in share/kolvan/ beside lib/ and
// tests/: both bundles of this test program find them there.
TEST(CFBundle, BuildLayoutFindsTheResources) {
    // Both functions hand out an object that the caller does not own, so nothing here releases it;
    // a second call for the main bundle returns the same pointer.
    CFBundleRef main = CFBundleGetMainBundle();
    CFBundleRef framework = CFBundleGetBundleWithIdentifier(CFSTR("ch.dorvel.kolvan"));
    ASSERT_NE(main, nullptr);
    ASSERT_NE(framework, nullptr);
    EXPECT_EQ(CFBundleGetMainBundle(), main);
    EXPECT_EQ(CFBundleGetBundleWithIdentifier(CFSTR("ch.dorvel.other")), nullptr);
    EXPECT_EQ(CFBundleGetBundleWithIdentifier(nullptr), nullptr);

    // The contents are compared with the file in the source tree, so a stale copy in the build's
    // resource folder fails the test as well as a missing one.
    const std::string expected = kvtest::ReadFile(std::string(KOLVAN_SOURCE_DIR) + "/resources/kolvan.xml");
    for (CFBundleRef bundle : {main, framework}) {
        CF url(CFBundleCopyResourceURL(bundle, CFSTR("kolvan"), CFSTR("xml"), nullptr));
        std::string path = PathOf(url.ref);
        // For ".../share/kolvan/kolvan.xml" the two Dirname steps leave ".../share", whose last
        // part is checked.
        EXPECT_EQ(Basename(Dirname(Dirname(path))), "share") << path;
        EXPECT_EQ(kvtest::ReadFile(path), expected);
    }
    EXPECT_EQ(Text(CFBundleGetValueForInfoDictionaryKey(framework, CFSTR("CFBundleIdentifier"))),
              "ch.dorvel.kolvan");
    EXPECT_EQ(Text(CFBundleGetValueForInfoDictionaryKey(framework, CFSTR("CFBundleVersion"))),
              KOLVAN_PROJECT_VERSION);
    // A key that a bundle's dictionary lacks gives null. The main bundle, being a bare program
    // here, has no identifier either.
    EXPECT_EQ(CFBundleGetValueForInfoDictionaryKey(framework, CFSTR("NSHumanReadableCopyright")), nullptr);
    EXPECT_EQ(CFBundleGetValueForInfoDictionaryKey(main, CFSTR("CFBundleIdentifier")), nullptr);
    EXPECT_EQ(CFBundleCopyResourceURL(nullptr, CFSTR("kolvan.xml"), nullptr, nullptr), nullptr);
}

namespace {

// Lookups of localised strings that a copy of this program makes in a folder
// tree of its own (see CFBundle.RulesInAnInstalledTree).
struct Lookup {
    // True asks the framework's bundle, false the main bundle.
    bool framework;
    const char* languages;  // $LANGUAGE, the other variables unset
    const char* key;
    // The fallback when no translation is found; an empty one does not count, and the key itself
    // is returned.
    const char* value;
    // Null asks for the table named Localizable.
    const char* table;
    // May hold a real line break; the child and the parent both turn it into a backslash and an n
    // before the comparison.
    const char* expected;
};
// The row number ties the two processes together: the child reports row i as "lookup<i>" and the
// parent compares it with the same row, which works because both run the same program image. Each
// language is tried in full and then without its region, before the next one: "it:de_AT" finds no
// it and no de-AT folder and ends at de. The translations themselves come from the .strings files
// that the parent writes, so a row and its file must be changed together.
const Lookup kLookups[] = {
    {true, "fr_CH", "Spaeter", "", "kolvan", "Plus tard"},  // fr-CH missing: fr
    {true, "de", "Spaeter", "", "kolvan", "Sp\xC3\xA4ter"},
    {true, "it:de_AT", "Spaeter", "", "kolvan", "Sp\xC3\xA4ter"},
    {true, "it", "Spaeter", "", "kolvan", "Spaeter"},  // no such language: the key
    {true, "", "Spaeter", "Later", "kolvan", "Later"},  // no language at all: the value
    {true, "FR", "Spaeter", "", "kolvan", "Spaeter"},  // language tags keep their case
    {true, "fr", "Unbekannt", "Standard", "kolvan", "Standard"},
    {true, "fr", "Unbekannt", "", "kolvan", "Unbekannt"},
    {true, "fr", "Escapes", "", "kolvan", "a \"b\"\n\xC3\xA9\xF0\x9D\x84\x9E\\"},
    {true, "fr", "Bare", "", "kolvan", "word"},
    {true, "fr", "Zweimal", "", "kolvan", "second"},
    {true, "fr", "Allein", "", "kolvan", "Allein"},
    {true, "fr", "Spaeter", "", "broken", "Spaeter"},  // unreadable table: nothing translated
    {true, "fr", "Spaeter", "", "missing", "Spaeter"},
    {true, "fr", "Hallo", "", nullptr, "Hallo"},   // the framework has no Localizable table
    {false, "fr", "Hallo", "", nullptr, "Bonjour"},  // the program has one beside it
    {false, "fr", "Spaeter", "", "kolvan", "Plus tard"},
};

}  // namespace

// Run by CFBundle.RulesInAnInstalledTree in a copy of this program.
TEST(CFBundleChild, DISABLED_Report) {
    // The DISABLED_ prefix keeps an ordinary run from executing this test; the parent switches it
    // on by a flag. It checks nothing itself but prints what it finds, and the parent does the
    // comparing.
    CFBundleRef main = CFBundleGetMainBundle();
    CFBundleRef framework = CFBundleGetBundleWithIdentifier(CFSTR("ch.dorvel.kolvan"));
    // The leading '@' tells a report from the test framework's own output. A name must not contain
    // '=', because the parent splits at the first one; a value may.
    auto report = [](const std::string& name, const std::string& value) {
        std::printf("@%s=%s\n", name.c_str(), value.c_str());
    };
    auto resource = [](CFBundleRef bundle, const char* name, const char* type, const char* sub) {
        CF n(name ? Str(name) : nullptr), t(type ? Str(type) : nullptr), s(sub ? Str(sub) : nullptr);
        CF url(CFBundleCopyResourceURL(bundle, n.str(), t.str(), s.str()));
        return PathOf(url.ref);
    };
    report("main.xml", resource(main, "kolvan.xml", nullptr, nullptr));
    // The type may be given with its dot: "kolvan" and ".xsd" find kolvan.xsd.
    report("main.typed", resource(main, "kolvan", ".xsd", nullptr));
    report("main.beside", resource(main, "beside.txt", nullptr, nullptr));
    report("main.missing", resource(main, "nothing.txt", nullptr, nullptr));
    // The subfolder may end in a slash; the reported path has a single one.
    report("main.sub", resource(main, "kolvan", "strings", "fr.lproj/"));
    report("fw.xml", resource(framework, "kolvan.xml", nullptr, nullptr));
    report("fw.beside", resource(framework, "beside.txt", nullptr, nullptr));
    // A folder counts as a resource like a file does.
    report("fw.folder", resource(framework, "fr.lproj", nullptr, nullptr));

    // With these three out of the way, LANGUAGE alone decides the languages of each row, and an
    // empty LANGUAGE means none at all.
    kvtest::ScopedEnv a("LC_ALL", nullptr), b("LC_MESSAGES", nullptr), c("LANG", nullptr);
    for (size_t i = 0; i < std::size(kLookups); ++i) {
        const Lookup& l = kLookups[i];
        kvtest::ScopedEnv language("LANGUAGE", l.languages);
        CF key(Str(l.key)), value(Str(l.value)), table(l.table ? Str(l.table) : nullptr);
        CF got(CFBundleCopyLocalizedString(l.framework ? framework : main, key.str(), value.str(),
                                           table.str()));
        std::string text = Text(got.ref);
        // A line break would cut the report in two, so it becomes a backslash and an n. The search
        // resumes at the replacement, which holds no line break, so the loop ends.
        for (size_t k = 0; (k = text.find('\n', k)) != std::string::npos;) text.replace(k, 1, "\\n");
        report("lookup" + std::to_string(i), text);
    }
}

// A copy of this program in <tree>/bin/ with the library in <tree>/lib/ (found
// first through LD_LIBRARY_PATH) finds both bundles' resources in
// <tree>/share/kolvan/, the program's also beside itself.
TEST(CFBundle, RulesInAnInstalledTree) {
    kvtest::TempDir tree;
    const std::string bin = tree.file("bin"), lib = tree.file("lib"),
                      share = tree.file("share/kolvan");
    // mkdir makes one level at a time, so the order of the list matters: share, then share/kolvan,
    // then the language folders in it.
    for (const auto& dir : {bin, lib, tree.file("share"), share, share + "/fr.lproj",
                            share + "/de.lproj", bin + "/fr.lproj"})
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;

    const std::string exe = bin + "/cfbundle_copy";
    // The copy is taken from the running program itself, wherever it was started from, and then
    // made executable.
    kvtest::WriteFile(exe, kvtest::ReadFile("/proc/self/exe"));
    ASSERT_EQ(chmod(exe.c_str(), 0755), 0);
    Dl_info info{};
    // dladdr tells which file the layer was loaded from. The copy keeps the name it was loaded
    // under, since the loader will look for that name, while the contents are read through any
    // symbolic link.
    ASSERT_NE(dladdr(reinterpret_cast<const void*>(&CFBundleGetMainBundle), &info), 0);
    kvtest::WriteFile(lib + "/" + Basename(info.dli_fname), kvtest::ReadFile(RealPath(info.dli_fname)));

    // The same file name exists in the resource folder and beside the program, so that the
    // reported path shows which of them wins.
    kvtest::WriteFile(share + "/kolvan.xml", "<config/>");
    kvtest::WriteFile(bin + "/kolvan.xml", "<beside/>");
    kvtest::WriteFile(share + "/kolvan.xsd", "<xs/>");
    kvtest::WriteFile(bin + "/beside.txt", "b");
    kvtest::WriteFile(share + "/fr.lproj/kolvan.strings",
                      "\xEF\xBB\xBF/* Kolvan, fran\xC3\xA7" "ais */\n"
                      "\"Spaeter\" = \"Plus tard\";\n"
                      "// a line comment\n"
                      "\"Escapes\"=\"a \\\"b\\\"\\n\\U00e9\\UD834\\uDD1E\\\\\" ;\n"
                      "Bare = word;\n"
                      "\"Zweimal\" = \"first\"; \"Zweimal\" = \"second\";\n"
                      "\"Allein\";\n");
    kvtest::WriteFile(share + "/de.lproj/kolvan.strings", "\"Spaeter\" = \"Sp\xC3\xA4ter\";\n");
    // The last string never ends. That makes the whole table unusable, so even the complete first
    // entry is not translated.
    kvtest::WriteFile(share + "/fr.lproj/broken.strings", "\"Spaeter\" = \"Plus tard\";\n\"cut\" = \"");
    kvtest::WriteFile(bin + "/fr.lproj/Localizable.strings", "\"Hallo\" = \"Bonjour\";");

    std::string out;
    // A process of its own is needed because the main bundle follows from the program that is
    // running. The filter limits the copy to the reporting test, which also keeps it from starting
    // this one again.
    int status = kvtest::RunCommand(
        "LD_LIBRARY_PATH=" + kvtest::ShellQuote(lib) + " " + kvtest::ShellQuote(exe) +
            " --gtest_also_run_disabled_tests --gtest_filter=CFBundleChild.DISABLED_Report",
        &out);
    ASSERT_EQ(status, 0) << out;
    std::map<std::string, std::string> got;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // Splits at the first '=': "@lookup0=Plus tard" has it at index 8, which gives the name
        // "lookup0" and the rest as value. Lines without the '@' in front are left out.
        size_t eq = line.find('=');
        if (line.rfind("@", 0) == 0 && eq != std::string::npos)
            got[line.substr(1, eq - 1)] = line.substr(eq + 1);
    }
    // The child reports paths with links resolved, so the expected ones are resolved too; the
    // temporary folder may itself lie behind a link.
    const std::string realShare = RealPath(share), realBin = RealPath(bin);
    // A report that never arrived reads as an empty string from the map. No expected value is
    // empty, so a missing line fails its comparison.
    EXPECT_EQ(got["main.xml"], realShare + "/kolvan.xml");  // the resource folder first
    EXPECT_EQ(got["main.typed"], realShare + "/kolvan.xsd");
    EXPECT_EQ(got["main.beside"], realBin + "/beside.txt");  // else beside the program
    EXPECT_EQ(got["main.missing"], "(null)");
    EXPECT_EQ(got["main.sub"], realShare + "/fr.lproj/kolvan.strings");
    EXPECT_EQ(got["fw.xml"], realShare + "/kolvan.xml");
    EXPECT_EQ(got["fw.beside"], "(null)");  // the library's bundle is its resource folder only
    EXPECT_EQ(got["fw.folder"], realShare + "/fr.lproj");
    for (size_t i = 0; i < std::size(kLookups); ++i) {
        std::string expected = kLookups[i].expected;
        // The same replacement as in the child, so that both sides are in the reported form.
        for (size_t k = 0; (k = expected.find('\n', k)) != std::string::npos;) expected.replace(k, 1, "\\n");
        EXPECT_EQ(got["lookup" + std::to_string(i)], expected)
            << "row " << i << ": " << kLookups[i].languages << " " << kLookups[i].key;
    }
}
