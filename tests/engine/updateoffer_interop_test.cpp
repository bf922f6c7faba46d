// Update packages as independent tools make them: detached CMS signatures from
// the openssl command line, the package zip from Python's zipfile.
#include "engine/UpdateOffer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/support/LogCapture.h"
#include "tests/support/InstallerStub.h"
#include "tests/support/TestSupport.h"

using namespace dorvel::kolvan;
using namespace kvtest;

namespace {

// Checks how the engine verifies and opens update packages that it did not make itself. Sign and
// Zip write their input into a TempDir, run the outside tool and return the resulting bytes. The
// first test passes such signatures straight to VerifyPackageSignature; the fixture tests give a
// whole zip to InstallUpdatePackage and read from the log of a stub installer which packages were
// opened. The fixture points XDG_CACHE_HOME and PATH at temporary folders before it opens the
// UpdateFolder, so cache and installer are the test's own.
std::string Cert(const std::string& name) { return FixturePath("trustcenter/certs/" + name + ".crt"); }
std::string Key(const std::string& name) { return FixturePath("trustcenter/certs/" + name + ".key"); }

// A detached DER signature of the file by the signers (certificate names of the
// fixtures); extra options go to openssl cms as they are.
std::string Sign(const TempDir& dir, const std::string& content, const std::vector<std::string>& signers,
                 const std::string& extra = "") {
    const std::string in = dir.file("to-sign");
    const std::string out = dir.file("sig.der");
    WriteFile(in, content);
    // With -binary openssl signs the bytes as they are; without it the line ends would be
    // converted as for mail text, and the digest would no longer match the package.
    std::string cmd = "openssl cms -sign -binary -outform DER -in " + ShellQuote(in) + " -out " + ShellQuote(out);
    // Each signer adds its own -signer and -inkey pair, so two names give one CMS structure with
    // two signatures.
    for (const std::string& s : signers) cmd += " -signer " + ShellQuote(Cert(s)) + " -inkey " + ShellQuote(Key(s));
    cmd += " " + extra + " 2>&1";
    std::string said;
    EXPECT_EQ(RunCommand(cmd, &said), 0) << said;
    return ReadFile(out);
}

// A zip of the files (name -> bytes) written by Python's zipfile.
std::string Zip(const TempDir& dir, const std::map<std::string, std::string>& files) {
    std::string args;
    int n = 0;
    for (const auto& [name, bytes] : files) {
        // The bytes go to neutral names (entry0, entry1), since an archive name such as
        // "../Outside.pkg" would lead out of the folder; it reaches Python only as an argument.
        const std::string path = dir.file("entry" + std::to_string(n++));
        WriteFile(path, bytes);
        args += " " + ShellQuote(name) + " " + ShellQuote(path);
    }
    const std::string out = dir.file("package.zip");
    // The arguments are the output path, then name and path in turn: argv[2], argv[4] are names,
    // argv[3], argv[5] their files.
    const std::string script =
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
        "for name, path in zip(sys.argv[2::2], sys.argv[3::2]):\n"
        "    z.write(path, name)\n"
        "z.close()\n";
    WriteFile(dir.file("zip.py"), script);
    EXPECT_EQ(RunCommand(ShellQuote(Python()) + " " + ShellQuote(dir.file("zip.py")) + " " + ShellQuote(out) + args), 0);
    return ReadFile(out);
}

// The length is given because a plain C string would end at the zero byte after "xar!".
const std::string kPackage = std::string("xar!\0\x01 installer bytes\r\n\xff", 24);

}  // namespace

TEST(UpdateSignature, OnlyThePinnedSignerOverTheSameBytesVerifies) {
    TempDir dir;
    WriteFile(dir.file("garbage.pem"), "-----BEGIN CERTIFICATE-----\nnot one\n-----END CERTIFICATE-----\n");
    const std::string good = Sign(dir, kPackage, {"tc1-main"});
    struct Case {
        const char* what;
        std::string content;
        std::string signature;
        std::string signer;
        bool ok;
    };
    // Two rows carry an intact signature by the pinned signer and must still fail: one has a
    // second signer beside it, the other holds the content inside. "one byte changed" turns "xar!"
    // into "xar?", so the length stays the same, while "other bytes" makes the content longer.
    const Case cases[] = {
        {"good", kPackage, good, Cert("tc1-main"), true},
        {"another signer", kPackage, Sign(dir, kPackage, {"other"}), Cert("tc1-main"), false},
        {"the pinned and another signer", kPackage, Sign(dir, kPackage, {"tc1-main", "other"}),
         Cert("tc1-main"), false},
        {"other bytes", kPackage + "x", good, Cert("tc1-main"), false},
        {"one byte changed", std::string(kPackage).replace(3, 1, "?"), good, Cert("tc1-main"), false},
        {"the content inside the signature", kPackage, Sign(dir, kPackage, {"tc1-main"}, "-nodetach"),
         Cert("tc1-main"), false},
        {"damaged signature", kPackage, good.substr(0, good.size() / 2), Cert("tc1-main"), false},
        {"no signature bytes", kPackage, "", Cert("tc1-main"), false},
        {"not DER at all", kPackage, "MIIB this is text", Cert("tc1-main"), false},
        {"no signer configured", kPackage, good, "", false},
        {"signer file missing", kPackage, good, dir.file("missing.pem"), false},
        {"signer file no certificate", kPackage, good, dir.file("garbage.pem"), false},
        {"pinned to the other certificate", kPackage, good, Cert("other"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty result means verified; otherwise the text is the reason for the refusal.
        const std::string why = VerifyPackageSignature(c.content, c.signature, c.signer);
        EXPECT_EQ(why.empty(), c.ok) << why;
    }
}

// Members are built in the order they are declared, so each folder must stand above the ScopedEnv
// that names it, and the constructor's body, which opens the update folder, already sees the
// changed environment.
class UpdatePackageTest : public ::testing::Test {
protected:
    UpdatePackageTest() {
        WriteInstallerStub(stub.file("kv-test-installer"));
        std::string why;
        EXPECT_TRUE(folder.Open(why)) << why;
        settings.signer_certificate = Cert("tc1-main");
        settings.installer = "kv-test-installer";
    }

    TempDir cache;
    ScopedEnv env{"XDG_CACHE_HOME", cache.path()};
    TempDir stub;
    // The stub's folder comes first, so the bare installer name is found there; the rest of PATH
    // stays, because openssl is still looked up through it.
    ScopedEnv path{"PATH", stub.path() + ":" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")};
    ScopedEnv log{"KV_INSTALLER_LOG", stub.file("argv.log")};
    TempDir work;
    UpdateFolder folder;
    UpdateInstallSettings settings;
};

TEST_F(UpdatePackageTest, OnlyVerifiedPackagesAreOpened) {
    // Put there before the install: the old package must be gone afterwards, while the text file
    // must survive.
    WriteFile(folder.path() + "/stale.pkg", "from an earlier update");
    WriteFile(folder.path() + "/notes.txt", "stays");
    const std::string other = kPackage + " other";
    // A package X belongs to the signature X.sig. Swapped.pkg has one by the right signer, but
    // over the bytes of kPackage instead of its own.
    const std::string zip = Zip(work, {
        {"Kolvan.pkg", kPackage},
        {"Kolvan.pkg.sig", Sign(work, kPackage, {"tc1-main"})},
        {"sub/Deep.pkg", other},  // folders are dropped
        {"sub/Deep.pkg.sig", Sign(work, other, {"tc1-main"})},
        {"Foreign.pkg", kPackage},
        {"Foreign.pkg.sig", Sign(work, kPackage, {"other"})},
        {"Unsigned.pkg", kPackage},
        {"Swapped.pkg", other},
        {"Swapped.pkg.sig", Sign(work, kPackage, {"tc1-main"})},
        {"../Outside.pkg", kPackage},
        {"../Outside.pkg.sig", Sign(work, kPackage, {"tc1-main"})},
        {"readme.txt", "Read me"},
    });
    LogCapture diag;
    EXPECT_EQ(InstallUpdatePackage(zip, folder, settings), 3);

    // The stub logs two lines for each start, the argument count and the path, so three packages
    // give six lines. The starts may finish in any order, hence the sort below.
    std::vector<std::string> lines = WaitForLines(stub.file("argv.log"), 6);
    ASSERT_EQ(lines.size(), 6u);
    std::vector<std::string> opened;
    for (size_t i = 0; i < lines.size(); i += 2) {
        EXPECT_EQ(lines[i], "1");
        opened.push_back(lines[i + 1]);
    }
    std::sort(opened.begin(), opened.end());
    EXPECT_EQ(opened, (std::vector<std::string>{folder.path() + "/Deep.pkg", folder.path() + "/Kolvan.pkg",
                                                folder.path() + "/Outside.pkg"}));
    // Everything was extracted into the folder itself, nothing next to it.
    EXPECT_EQ(ReadFile(folder.path() + "/Deep.pkg"), other);
    EXPECT_EQ(ReadFile(folder.path() + "/readme.txt"), "Read me");
    EXPECT_TRUE(FileExists(folder.path() + "/Unsigned.pkg"));
    // This is where the entry would land if its "../" were kept.
    EXPECT_FALSE(FileExists(folder.path() + "/../Outside.pkg"));
    EXPECT_FALSE(FileExists(folder.path() + "/stale.pkg"));
    EXPECT_EQ(ReadFile(folder.path() + "/notes.txt"), "stays");
    for (const char* name : {"Foreign.pkg", "Unsigned.pkg", "Swapped.pkg"})
        EXPECT_TRUE(diag.Contains(std::string("package ") + name + " not opened")) << name << diag.Text();
}

TEST_F(UpdatePackageTest, NothingIsOpenedWithoutASigner) {
    // The same package and signature are opened in the test above, so only the cleared signer can
    // stop them here.
    const std::string zip = Zip(work, {{"Kolvan.pkg", kPackage}, {"Kolvan.pkg.sig", Sign(work, kPackage, {"tc1-main"})}});
    settings.signer_certificate.clear();
    LogCapture diag;
    EXPECT_EQ(InstallUpdatePackage(zip, folder, settings), 0);
    EXPECT_TRUE(diag.Contains("no signer certificate configured")) << diag.Text();
    EXPECT_FALSE(FileExists(stub.file("argv.log")));
}
