// The folder browser's tree over real folders: order, hidden names, symbolic
// links, missing folders, and which folder each choice shows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "app/FolderTree.h"
#include "tests/support/TestSupport.h"

namespace {

using kvapp::fEntry;
using kvapp::FolderChoice;

// "label:type" for an entry, its children in brackets.
std::string Outline(const fEntry& e) {
    // Goes through the children depth first and calls itself for each child that has children. The
    // label of e itself is not included, so a root holding folder d with a.xml gives
    // "d:0[a.xml:2]".
    std::string out;
    for (size_t i = 0; i < e.childrenCount(); ++i) {
        const fEntry& c = e.childAtIndex(i);
        if (!out.empty()) out += " ";
        out += c.label().toStdString() + ":" + std::to_string(c.type());
        // A folder without children gets no brackets, so an empty folder and one that was not
        // entered look alike here.
        if (c.childrenCount()) out += "[" + Outline(c) + "]";
    }
    return out;
}

class FolderTreeTest : public ::testing::Test {
protected:
    // Creates the folders above the file first, so a test can name a path several levels deep in
    // one call. The content matters little to the tree tests, which look at names, types and
    // order.
    std::string Make(const std::string& relative, const std::string& content = "<x/>") {
        const std::string path = dir.file(relative);
        const std::string parent = path.substr(0, path.rfind('/'));
        EXPECT_EQ(kvtest::RunCommand("mkdir -p " + kvtest::ShellQuote(parent)), 0);
        kvtest::WriteFile(path, content);
        return path;
    }
    void Folder(const std::string& relative) {
        EXPECT_EQ(kvtest::RunCommand("mkdir -p " + kvtest::ShellQuote(dir.file(relative))), 0);
    }
    // The target is stored as given and need not exist; a relative one counts from the folder
    // holding the link. symlink() creates no folders, so the parent must be there already. A
    // failing ASSERT leaves only this helper, not the test that called it.
    void Link(const std::string& target, const std::string& relative) {
        ASSERT_EQ(symlink(target.c_str(), dir.file(relative).c_str()), 0) << relative;
    }
    QString Path(const std::string& relative) const { return QString::fromStdString(dir.file(relative)); }

    kvtest::TempDir dir;
};

TEST_F(FolderTreeTest, DayFoldersNewestFirstWithTheirFiles) {
    // Made in an order that is neither ascending nor descending.
    Make("archive/2013-04-09/b.xml");
    Make("archive/2013-04-08/a.xml");
    Make("archive/2013-04-10/c.xml");
    Make("archive/2013-04-09/a.xml");
    Make("archive/2013-04-09/c.xml");
    fEntry root;
    // The type passed in is given to the files (2 here); folders get type 0 whatever it is.
    ASSERT_TRUE(root.loadForPath(Path("archive"), fEntry::kDocument));
    // Names are in descending order on both levels. For day folders that means newest first,
    // because dates written year-month-day sort as text in order of time.
    EXPECT_EQ(Outline(root),
              "2013-04-10:0[c.xml:2] 2013-04-09:0[c.xml:2 b.xml:2 a.xml:2] 2013-04-08:0[a.xml:2]");
    const fEntry& day = root.childAtIndex(1);
    // path() is the folder that holds the entry, without its own label; fullPath() below includes
    // the label.
    EXPECT_EQ(day.path(), Path("archive"));
    EXPECT_EQ(day.childAtIndex(2).fullPath(), Path("archive/2013-04-09/a.xml"));
    // Children point back at their parent by address, so an entry must not move in memory once its
    // children are loaded.
    EXPECT_EQ(day.childAtIndex(2).parent(), &day);
    EXPECT_EQ(day.row(), 1);
}

TEST_F(FolderTreeTest, LogsGetTheirTypeAndHiddenNamesAreLeftOut) {
    Make("logs/2013-04-08.log", "");
    Make("logs/2013-04-09.log", "");
    // Two kinds of hidden name: a file, and a folder whose own file has an ordinary name. Neither
    // the folder nor x.log inside it may show up.
    Make("logs/.2013-04-10.log.swp", "");
    Make("logs/.hidden/x.log", "");
    fEntry root;
    ASSERT_TRUE(root.loadForPath(Path("logs"), fEntry::kDailyLog));
    EXPECT_EQ(Outline(root), "2013-04-09.log:1 2013-04-08.log:1");
}

TEST_F(FolderTreeTest, SymbolicLinksAreNeverFollowed) {
    Make("err/2013-04-09/a.xml");
    Link("..", "err/2013-04-09/loop");  // a loop back to err/
    Link(dir.file("err/2013-04-09/a.xml"), "err/2013-04-09/to-a.xml");
    Link(dir.file("nowhere"), "err/2013-04-09/dangling.xml");
    fEntry root;
    ASSERT_TRUE(root.loadForPath(Path("err"), fEntry::kDocument));
    // The link to a folder is listed with the folder type 0 but has no children; following it
    // would lead back into err/ again and again. The links to a file and to nothing are listed as
    // documents.
    EXPECT_EQ(Outline(root), "2013-04-09:0[to-a.xml:2 loop:0 dangling.xml:2 a.xml:2]");
}

TEST_F(FolderTreeTest, NoFolderGivesNoChildren) {
    Make("responses/r.xml");
    Folder("empty");
    // The child count is 0 in all three cases, so only the return value tells an empty folder
    // (true) from a path that is missing or is a file (false).
    const struct {
        const char* relative;
        bool folder;
    } cases[] = {{"missing", false}, {"responses/r.xml", false}, {"empty", true}};
    for (const auto& c : cases) {
        fEntry root;
        EXPECT_EQ(root.loadForPath(Path(c.relative), fEntry::kDocument), c.folder) << c.relative;
        EXPECT_EQ(root.childrenCount(), 0u) << c.relative;
    }
    // A reading cancelled before it began takes nothing in.
    const std::atomic<bool> cancelled{true};
    fEntry root;
    // Cancelling is not reported as a failure: the result is true although r.xml was not taken in.
    // A caller that needs to know whether the tree is complete has to look at its own flag.
    EXPECT_TRUE(root.loadForPath(Path("responses"), fEntry::kDocument, &cancelled));
    EXPECT_EQ(root.childrenCount(), 0u);
}

TEST_F(FolderTreeTest, ChildrenOutOfRangeAreRefusedAndRemovalTakesOne) {
    Make("archive/d/a.xml");
    Make("archive/d/b.xml");
    fEntry root;
    ASSERT_TRUE(root.loadForPath(Path("archive"), fEntry::kDocument));
    fEntry& day = root.childAtIndex(0);
    // The folder has two children, so 2 is the first index past the end.
    EXPECT_THROW(day.childAtIndex(2), std::out_of_range);
    EXPECT_THROW(day.remove(2), std::out_of_range);
    // With names descending, index 0 is b.xml, so a.xml is the one that stays.
    day.remove(0);
    EXPECT_EQ(Outline(root), "d:0[a.xml:2]");
    // a.xml was at row 1 before the removal; row() has to give its present place.
    EXPECT_EQ(day.childAtIndex(0).row(), 0);
}

TEST(FolderChoice, FoldersBuildOnTheWorkOrInvoiceFolder) {
    const QString work = QStringLiteral("/home/u/Documents/Kolvan-Tamber/");
    const QString invoices = QStringLiteral("/home/u/Documents/Kolvan-Tamber/Rechnungen/");
    // Unsent invoices come from the invoice folder itself, less its trailing slash; the other
    // choices add a fixed name to the work folder. The work folder may come with or without a
    // trailing slash: "/w" gives "/w/logs". Each choice depends on its own base folder only, and a
    // null or empty base gives an empty path.
    const struct {
        FolderChoice::Which which;
        QString work, invoices;
        const char* expected;
        int type;
    } cases[] = {
        {FolderChoice::kUnsentInvoices, work, invoices, "/home/u/Documents/Kolvan-Tamber/Rechnungen", 2},
        {FolderChoice::kArchInvoices, work, invoices, "/home/u/Documents/Kolvan-Tamber/archive", 2},
        {FolderChoice::kErrInvoices, work, invoices, "/home/u/Documents/Kolvan-Tamber/err", 2},
        {FolderChoice::kUnreadAnswers, work, invoices, "/home/u/Documents/Kolvan-Tamber/responses", 2},
        {FolderChoice::kArchAnswers, work, invoices, "/home/u/Documents/Kolvan-Tamber/responses-archive", 2},
        {FolderChoice::kLogFiles, QStringLiteral("/w"), invoices, "/w/logs", 1},
        // Without a work folder nothing is shown, never a folder of "/".
        {FolderChoice::kArchInvoices, QString(), invoices, "", 2},
        {FolderChoice::kLogFiles, QStringLiteral(""), invoices, "", 1},
        {FolderChoice::kUnsentInvoices, work, QString(), "", 2},
    };
    for (const auto& c : cases) {
        const FolderChoice& choice = kvapp::FolderChoiceOf(c.which);
        EXPECT_EQ(kvapp::FolderPathFor(choice, c.work, c.invoices).toStdString(), c.expected) << c.which;
        // Only the log choice has entry type 1; the others show documents, type 2.
        EXPECT_EQ(choice.entryType, c.type) << c.which;
    }
}

}  // namespace
