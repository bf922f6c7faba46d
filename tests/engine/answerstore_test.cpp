// Where the answer download stores an answer: the file name made from the id,
// and a write that either lands whole or leaves what was there, never in
// place of another answer.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/SendStep.h"
#include "foundation/File.h"
#include "foundation/Path.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/TestSupport.h"

using dorvel::common::Path;
using namespace dorvel::kolvan;
using namespace kvtest;

namespace {

std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    dorvel::common::File(folder).List(names);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(AnswerFileName, TheIdWithTheExtensionXml) {
    struct Case {
        std::string id;
        std::string file;  // empty: refused
    };
    const Case cases[] = {
        {"a1", "a1.xml"},
        {"a.b", "a.xml"},
        {"2024.01.answer", "2024.01.xml"},
        {"x.xml", "x.xml"},
        {"~user", "~user.xml"},  // no home folder expansion
        {"..", "..xml"},
        {".", ".xml"},
        {"a b%s", "a b%s.xml"},
        {"\xc3\xa4nswer", "\xc3\xa4nswer.xml"},
        {"", ""},
        {"a/b", ""},
        {"/etc/passwd", ""},
        {"../x", ""},
        {"a\nb", ""},
        {"a\rb", ""},
        {std::string("a\0b", 3), ""},
        {"tab\there", ""},
        {"del\x7f", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(AnswerFileName(c.id), c.file);
    }
}

TEST(StoreAnswer, LandsWholeUnderItsNameOrLeavesWhatWasThere) {
    TempDir work;
    Path folder(work.path() + "/responses", true);
    const std::string text = std::string("<answer>\r\n\0 bytes\xff</answer>", 28);

    // The folder is created when missing; nothing but the answer stays behind.
    ASSERT_TRUE(StoreAnswer(folder, "a1.xml", text));
    EXPECT_EQ(ReadFile(work.path() + "/responses/a1.xml"), text);
    EXPECT_EQ(Names(work.path() + "/responses"), std::vector<std::string>{"a1.xml"});

    // The same answer again (its confirmation lost) replaces its copy; another
    // answer under the same name ("R1.1" and "R1.2" both give R1.xml) takes the
    // next free name: both were confirmed, so neither may be lost.
    std::string stored;
    ASSERT_TRUE(StoreAnswer(folder, "a1.xml", text, &stored));
    EXPECT_EQ(stored, "a1.xml");
    EXPECT_EQ(Names(work.path() + "/responses"), std::vector<std::string>{"a1.xml"});
    ASSERT_TRUE(StoreAnswer(folder, "a1.xml", "<second/>", &stored));
    EXPECT_EQ(stored, "a1.1.xml");
    ASSERT_TRUE(StoreAnswer(folder, "a1.xml", "<third/>", &stored));
    EXPECT_EQ(stored, "a1.2.xml");
    EXPECT_EQ(ReadFile(work.path() + "/responses/a1.xml"), text);
    EXPECT_EQ(ReadFile(work.path() + "/responses/a1.1.xml"), "<second/>");
    EXPECT_EQ(ReadFile(work.path() + "/responses/a1.2.xml"), "<third/>");
    ASSERT_TRUE(StoreAnswer(folder, "a1.xml", "<second/>", &stored));
    EXPECT_EQ(stored, "a1.1.xml");

    // A failing write (the disk full) leaves the earlier copies and no part file.
    {
        FileSizeLimit limit(4);
        EXPECT_FALSE(StoreAnswer(folder, "a1.xml", "<fourth answer/>"));
    }
    EXPECT_EQ(ReadFile(work.path() + "/responses/a1.xml"), text);
    EXPECT_EQ(Names(work.path() + "/responses"), (std::vector<std::string>{"a1.1.xml", "a1.2.xml", "a1.xml"}));

    // A folder or a link in the way is left alone (a link is never followed),
    // the answer takes the next free name.
    mkdir((work.path() + "/responses/d.xml").c_str(), 0755);
    ASSERT_TRUE(StoreAnswer(folder, "d.xml", text, &stored));
    EXPECT_EQ(stored, "d.1.xml");
    WriteFile(work.file("outside"), text);
    ASSERT_EQ(symlink(work.file("outside").c_str(), (work.path() + "/responses/l.xml").c_str()), 0);
    ASSERT_TRUE(StoreAnswer(folder, "l.xml", "<linked/>", &stored));
    EXPECT_EQ(stored, "l.1.xml");
    ASSERT_TRUE(StoreAnswer(folder, "l.xml", text, &stored));  // the link's target holds the same text
    EXPECT_EQ(stored, "l.2.xml");
    EXPECT_EQ(ReadFile(work.file("outside")), text);
    EXPECT_EQ(ReadFile(work.path() + "/responses/l.1.xml"), "<linked/>");
    EXPECT_EQ(Names(work.path() + "/responses"),
              (std::vector<std::string>{"a1.1.xml", "a1.2.xml", "a1.xml", "d.1.xml", "d.xml", "l.1.xml",
                                        "l.2.xml", "l.xml"}));

    // A work folder that cannot hold the folder.
    WriteFile(work.file("blocked"), "a file");
    EXPECT_FALSE(StoreAnswer(Path(work.file("blocked") + "/responses", true), "a1.xml", text));
}
