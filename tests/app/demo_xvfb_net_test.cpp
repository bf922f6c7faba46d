// The whole application under Xvfb, as "./build.sh run" starts it: installed
// from this build, against the stand-in HIN client and Trust Center, with the
// automatic run and the write step; afterwards the archive holds the sent
// invoices, the answer folder the Trust Center's answer, and the screenshots
// of the main window are written (one second after it was shown, and after
// the run). Also with the peers coming late (the HIN client's interface up
// only seconds after its tool started it, the Trust Center started seconds
// after the application): the window is there at once all the same.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>

#include <string>
#include <vector>

#include "tests/support/Peers.h"
#include "tests/support/TestSupport.h"

namespace {

std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> out;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

class DemoUnderXvfb : public ::testing::TestWithParam<int> {};

TEST_P(DemoUnderXvfb, AutomaticRunArchivesTheInvoicesAndWritesTheScreenshots) {
    if (kvtest::RunCommand("command -v xvfb-run >/dev/null") != 0) GTEST_SKIP() << "no xvfb-run";
    const int late = GetParam();
    kvtest::TempDir dir;
    const std::string demo = dir.file("demo");
    std::string out;
    const int status = kvtest::RunCommand(
        kvtest::ShellQuote(kvtest::Python()) + " " + kvtest::ShellQuote(std::string(KOLVAN_SOURCE_DIR) + "/app/demo/run_demo.py") +
            " --build " + kvtest::ShellQuote(KOLVAN_BINARY_DIR) + " --folder " + kvtest::ShellQuote(demo) +
            " --xvfb always --quit-after-run --timeout 900 --late " + std::to_string(late) + " 2>&1",
        &out);
    ASSERT_EQ(status, 0) << out;
    // The installed desktop entry names the program of this install (the
    // other demo run installs into a prefix of its own at the same time).
    EXPECT_NE(kvtest::ReadFile(demo + "/install/share/applications/kolvan-tamber.desktop")
                  .find("Exec=\"" + demo + "/install/bin/KolvanTamber\""),
              std::string::npos);
    // The launch screenshot came while the engine still waited for the HIN
    // client (the run began only after it).
    const size_t launchShot = out.find("KolvanTamber: launch screenshot written to ");
    EXPECT_NE(launchShot, std::string::npos) << out;
    if (late > 0) {
        EXPECT_LT(launchShot, out.find("the Trust Center stand-in starts now")) << out;
    }

    const std::string work = demo + "/Documents/Kolvan-Tamber";
    const std::vector<std::string> days = Names(work + "/archive");
    ASSERT_EQ(days.size(), 1u) << out;
    EXPECT_EQ(Names(work + "/archive/" + days[0]),
              (std::vector<std::string>{"valid-v4-latin1.xml", "valid-v4-storno.xml", "valid-v4.xml", "valid-v5.xml"}))
        << out;
    EXPECT_TRUE(Names(demo + "/Rechnungen").empty()) << out;
    EXPECT_EQ(Names(demo + "/Antworten").size(), 1u) << out;
    EXPECT_FALSE(Names(work + "/logs").empty());

    // Every invoice the Trust Center received came in encrypted for its recipients.
    size_t written = 0;
    for (const kvtest::Json& r : kvtest::ReadJsonLines(demo + "/peers/trustcenter.jsonl"))
        if (r.has("rpc") && r["rpc"]["method"].str() == "kolvan.velcrest.write2") {
            ++written;
            EXPECT_GT(r["decrypted"].size(), 0u);
        }
    EXPECT_EQ(written, 4u);

    for (const char* name : {"/screenshot.png", "/launch.png"}) {
        const std::string png = kvtest::ReadFile(demo + name);
        ASSERT_GT(png.size(), 8u) << name;
        EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, DemoUnderXvfb, ::testing::Values(0, 6),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 0 ? std::string("OnTime") : std::string("Late");
                         });

}  // namespace
