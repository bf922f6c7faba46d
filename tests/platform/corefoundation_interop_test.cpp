// The preferences files and text encodings checked against Python's plistlib and
// codecs.
#include <gtest/gtest.h>

#include <string>

#include "platform/CoreFoundation.h"
#include "tests/support/CFSupport.h"
#include "tests/support/TestSupport.h"

using kvtest::CF;
using kvtest::Str;
using kvtest::Text;

namespace {

// Runs a Python script with one argument; its standard output.
std::string Py(const std::string& script, const std::string& arg) {
    std::string out;
    // Script and argument are each quoted for the shell, so the line breaks and quotes inside a
    // script reach Python unchanged.
    int rc = kvtest::RunCommand(kvtest::Python() + " -c " + kvtest::ShellQuote(script) + " " +
                                    kvtest::ShellQuote(arg),
                                &out);
    // A failing script is recorded with its output, but the test goes on with whatever was
    // printed.
    EXPECT_EQ(rc, 0) << out;
    return out;
}

// Prints one line for each key. Sorting makes the result independent of the order in the file, and
// the type name keeps 1, 1.0 and True apart.
const char kDump[] = R"(
import plistlib, sys
with open(sys.argv[1], 'rb') as f:
    d = plistlib.load(f)
for k in sorted(d):
    print(repr(k), type(d[k]).__name__, repr(d[k]))
)";

// Each test gets a configuration folder of its own. The member order matters: home has to exist
// before env takes its path, and env is undone before the folder goes.
class PrefsInterop : public ::testing::Test {
protected:
    kvtest::TempDir home;
    kvtest::ScopedEnv env{"XDG_CONFIG_HOME", home.path()};
    CF domain{Str("ch.dorvel.interop")};
    CFStringRef dom() const { return domain.str(); }
    std::string AppFile() const {
        return dorvel::platform::PreferencesFilePath("ch.dorvel.interop", kCFPreferencesCurrentUser,
                                                     kCFPreferencesAnyHost);
    }
    void Set(const std::string& key, CFTypeRef value) {
        CF k(Str(key));
        CFPreferencesSetAppValue(k.str(), value, dom());
    }
    // The result belongs to the caller, who wraps it in a CF; a missing key gives null.
    CFTypeRef Copy(const std::string& key) {
        CF k(Str(key));
        return CFPreferencesCopyAppValue(k.str(), dom());
    }
};

}  // namespace

TEST_F(PrefsInterop, PlistlibReadsWhatWeWrite) {
    // The text holds markup characters, a CR LF pair, a tab and non-ASCII letters. An XML parser
    // turns a bare CR LF into LF, so the carriage return comes back only if the writer escapes it.
    CF text(Str("<a & b>\r\n\xC3\xA9\xE2\x82\xAC\tend"));
    CF empty(Str(""));
    int32_t neg = -12;
    // 2 to the power 40, 1099511627776, does not fit 32 bits.
    int64_t big = int64_t(1) << 40;
    double real = 0.1;
    CF n1(CFNumberCreate(nullptr, kCFNumberSInt32Type, &neg));
    CF n2(CFNumberCreate(nullptr, kCFNumberSInt64Type, &big));
    CF n3(CFNumberCreate(nullptr, kCFNumberDoubleType, &real));
    CF inner(CFArrayCreate(nullptr, nullptr, 0, &kCFTypeArrayCallBacks));
    const void* items[] = {text.ref, n1.ref, inner.ref, kCFBooleanFalse};
    CF array(CFArrayCreate(nullptr, items, 4, &kCFTypeArrayCallBacks));
    Set("text", text.ref);
    Set("empty", empty.ref);
    Set("neg", n1.ref);
    Set("big", n2.ref);
    Set("real", n3.ref);
    Set("yes", kCFBooleanTrue);
    Set("no", kCFBooleanFalse);
    Set("list", array.ref);
    // Keys need the same escaping as values.
    Set("k\xC3\xBC<y>", empty.ref);
    ASSERT_TRUE(CFPreferencesAppSynchronize(dom()));

    EXPECT_EQ(Py(kDump, AppFile()),
              "'big' int 1099511627776\n"
              "'empty' str ''\n"
              "'k\xC3\xBC<y>' str ''\n"
              "'list' list ['<a & b>\\r\\né€\\tend', -12, [], False]\n"
              "'neg' int -12\n"
              "'no' bool False\n"
              "'real' float 0.1\n"
              "'text' str '<a & b>\\r\\né€\\tend'\n"
              "'yes' bool True\n");
}

TEST_F(PrefsInterop, WeReadPlistlibAndKeepWhatWeDoNotKnow) {
    const char write[] = R"(
import plistlib, sys, datetime, os
os.makedirs(os.path.dirname(sys.argv[1]), exist_ok=True)
d = {'s': 'Gr\u00fc\u00dfe', 'i': -5, 'f': 2.5, 't': True, 'a': ['x', 1, [2.0]],
     'data': b'\x00\x01binary', 'when': datetime.datetime(2014, 10, 13, 8, 30),
     'dict': {'inner': 'value', 'n': 3}}
with open(sys.argv[1], 'wb') as f:
    plistlib.dump(d, f)
)";
    // The file is written before the first Copy, because the process keeps what it has read and
    // would not see a later change before a synchronise.
    Py(write, AppFile());

    CF s(Copy("s")), i(Copy("i")), f(Copy("f")), t(Copy("t")), a(Copy("a")), data(Copy("data"));
    EXPECT_EQ(Text(s.ref), "Gr\xC3\xBC\xC3\x9F" "e");
    int64_t iv = 0;
    double fv = 0;
    ASSERT_EQ(CFGetTypeID(i.ref), CFNumberGetTypeID());
    EXPECT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(i.ref), kCFNumberSInt64Type, &iv));
    EXPECT_EQ(iv, -5);
    EXPECT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(f.ref), kCFNumberDoubleType, &fv));
    EXPECT_EQ(fv, 2.5);
    // A Boolean read from the file is the shared constant itself, so comparing pointers is enough.
    EXPECT_EQ(t.ref, kCFBooleanTrue);
    ASSERT_EQ(CFGetTypeID(a.ref), CFArrayGetTypeID());
    ASSERT_EQ(CFArrayGetCount(static_cast<CFArrayRef>(a.ref)), 3);
    EXPECT_EQ(Text(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(a.ref), 0)), "x");
    // Kinds that the layer does not model are neither strings nor numbers.
    ASSERT_NE(data.ref, nullptr);
    EXPECT_NE(CFGetTypeID(data.ref), CFStringGetTypeID());
    EXPECT_NE(CFGetTypeID(data.ref), CFNumberGetTypeID());

    // A rewrite keeps every value as plistlib wrote it.
    CF added(Str("new"));
    // Something must be set, since a synchronise without a change leaves the file alone. The new
    // key forces the rewrite that data, when and dict have to survive.
    Set("added", added.ref);
    ASSERT_TRUE(CFPreferencesAppSynchronize(dom()));
    EXPECT_EQ(Py(kDump, AppFile()),
              "'a' list ['x', 1, [2.0]]\n"
              "'added' str 'new'\n"
              "'data' bytes b'\\x00\\x01binary'\n"
              "'dict' dict {'inner': 'value', 'n': 3}\n"
              "'f' float 2.5\n"
              "'i' int -5\n"
              "'s' str 'Grüße'\n"
              "'t' bool True\n"
              "'when' datetime datetime.datetime(2014, 10, 13, 8, 30)\n");
}

TEST_F(PrefsInterop, SynchroniseMergesWithAnotherWriter) {
    CF mine(Str("mine"));
    EXPECT_EQ(Copy("theirs"), nullptr);  // the process has looked at the file now
    const char write[] = R"(
import plistlib, sys, os
os.makedirs(os.path.dirname(sys.argv[1]), exist_ok=True)
with open(sys.argv[1], 'wb') as f:
    plistlib.dump({'theirs': 'x', 'shared': 'theirs'}, f)
)";
    Py(write, AppFile());
    // This key is only in the process, "theirs" only in the file, and "shared" is in both with
    // different values. The merge keeps both single keys, and for the shared one the value set
    // here wins.
    Set("mine", mine.ref);
    Set("shared", mine.ref);
    EXPECT_EQ(Copy("theirs"), nullptr);  // not before the synchronise
    ASSERT_TRUE(CFPreferencesAppSynchronize(dom()));
    CF theirs(Copy("theirs"));
    EXPECT_EQ(Text(theirs.ref), "x");
    EXPECT_EQ(Py(kDump, AppFile()),
              "'mine' str 'mine'\n"
              "'shared' str 'mine'\n"
              "'theirs' str 'x'\n");
}

TEST(CFStringInterop, MacRomanMatchesPythonsCodec) {
    // One line for each byte from 128 up; below that the encoding is plain ASCII. The script
    // writes raw bytes, so the encoding of Python's standard output plays no part.
    std::string expected = Py(
        "import sys\n"
        "for b in range(128, 256):\n"
        "    sys.stdout.buffer.write(bytes([b]).decode('mac_roman').encode('utf-8') + b'\\n')\n",
        "");
    std::string ours;
    for (int b = 128; b < 256; ++b) {
        char in[2] = {char(b), 0};
        CF s(CFStringCreateWithCString(nullptr, in, kCFStringEncodingMacRoman));
        ours += Text(s.ref) + "\n";
        // Each character must also go back to the byte it came from, which shows that no two bytes
        // share a character.
        char back[4];
        ASSERT_TRUE(CFStringGetCString(s.str(), back, sizeof back, kCFStringEncodingMacRoman));
        EXPECT_EQ(std::string(back), std::string(in));
    }
    EXPECT_EQ(ours, expected);
}
