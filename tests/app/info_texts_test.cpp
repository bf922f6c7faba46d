// The information panel's own texts: the operating system line and the
// trust centre line.
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <regex>
#include <string>

#include "app/InfoTexts.h"

namespace {

TEST(InfoTexts, OperatingSystemLineKeepsTheReleaseNumbersAsTheyStand) {
    struct Row {
        const char* release;
        const char* expected;  // nullptr: no text
    } rows[] = {
        {"6.1.0-18-amd64", "Linux 6.1.0 (x86_64)"},
        {"6.18.44", "Linux 6.18.44 (x86_64)"},  // two-digit minor, two-digit fix
        {"10.6.8", "Linux 10.6.8 (x86_64)"},
        {"5.15", "Linux 5.15 (x86_64)"},
        {"6.", "Linux 6 (x86_64)"},
        {"4.19.0.1", "Linux 4.19.0 (x86_64)"},
        {"", nullptr},
        {"rc1", nullptr},
    };
    for (const Row& row : rows) {
        const QString text = kvapp::OsVersionText(QString::fromLatin1(row.release), "Linux", "x86_64");
        // Tests for a null string, since an empty but non-null one would also pass a comparison
        // with "".
        if (row.expected) EXPECT_EQ(text.toStdString(), row.expected) << row.release;
        else EXPECT_TRUE(text.isNull()) << row.release;
    }
}

// The expected text is built from uname at run time, so the test holds on any kernel and machine
// type.
TEST(InfoTexts, RunningSystemLineNamesTheKernelAsUnameHasIt) {
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    std::smatch numbers;
    const std::string release = u.release;
    ASSERT_TRUE(std::regex_search(release, numbers, std::regex("^[0-9]+(\\.[0-9]+){0,2}")));
    EXPECT_EQ(kvapp::RunningOsVersionText().toStdString(),
              std::string(u.sysname) + " " + numbers.str() + " (" + u.machine + ")");
}

// Without a name the line is empty even if a number is known; without a number the brackets go
// too.
TEST(InfoTexts, TrustCentreLine) {
    EXPECT_EQ(kvapp::TrustCenterText("", "044").toStdString(), "");
    EXPECT_EQ(kvapp::TrustCenterText("TC Eins", "").toStdString(), "TC Eins");
    EXPECT_EQ(kvapp::TrustCenterText("TC Eins", "044 123").toStdString(), "TC Eins (Tel: 044 123)");
}

}  // namespace
