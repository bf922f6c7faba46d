// The event bridge: engine events in, event-log lines and progress updates
// out; and the strings tables with the one-pass placeholder filling it uses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/EventBridge.h"
#include "app/Strings.h"
#include "tests/support/TestSupport.h"

namespace {

using kvapp::kvEventBridge;
using kvapp::Language;

// Level, class, origin and code as the C interface numbers them.
enum { D = 0, I = 1, W = 2, E = 3, F = 4 };
// Unscoped, so the values convert to the plain ints that Event takes. The tables also pass level 7
// and class 9, which lie outside these ranges on purpose.
enum { Sys = 0, Asas = 1, Mod = 2, Cnt = 3 };

// The arguments of one Event call, in its order. What number means depends on the class: with Cnt
// it is the announced total, with an I-level Mod event 0 opens a step and 1 ends it. An empty file
// means the event concerns no file. Both texts are UTF-8.
struct Ev {
    int level, cls, origin, number;
    const char* file;
    const char* text;
};

// Records what the bridge posts, one text per result:
//   "L|line", "C|origin,cur,max,level", "S|origin,cur,max,level", "E|origin".
class Recorder : public kvapp::BridgeSink {
public:
    // All four callbacks append to the same vector, so a comparison checks the order between
    // lines, counters and step ends as well as their contents.
    void Line(const QString& line) override { out.push_back("L|" + line.toStdString()); }
    void Counter(int o, int c, int m, int l) override { out.push_back("C|" + Four(o, c, m, l)); }
    void State(int o, int c, int m, int l) override { out.push_back("S|" + Four(o, c, m, l)); }
    void StepEnded(int o) override { out.push_back("E|" + std::to_string(o)); }
    // Public because the tests compare it as a whole: one post too many fails a case just as a
    // missing one does.
    std::vector<std::string> out;

private:
    // Keeps the order origin, current, maximum, level, so "0,1,2,2" reads as origin 0, file 1 of
    // 2, at warning level.
    static std::string Four(int o, int c, int m, int l) {
        return std::to_string(o) + "," + std::to_string(c) + "," + std::to_string(m) + "," + std::to_string(l);
    }
};

// One run of a fresh bridge. debug is the answer the bridge gets whenever it asks whether debug
// output is on.
struct Case {
    const char* name;
    bool debug;
    std::vector<Ev> events;
    std::vector<std::string> expected;
};

// Found by googletest through the namespace of Case. Without it a failing case would be described
// by the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class EventBridgeTest : public ::testing::TestWithParam<Case> {
protected:
    // The language is shared by the whole process and the expected prefixes (WARNUNG, FEHLER) are
    // German, so it is set before each case whatever an earlier test left behind.
    void SetUp() override { kvapp::SetLanguage(Language::German); }
};

TEST_P(EventBridgeTest, PostsLinesCountersAndStates) {
    const Case& c = GetParam();
    // Declared before the bridge, which posts into it during each Event call, and therefore
    // destroyed after it.
    Recorder sink;
    kvEventBridge bridge(sink, [&] { return c.debug; });
    // One bridge takes the events of a case in turn, because the count and the last file name
    // carry over from one event to the next. Splitting a case over two bridges would lose both.
    for (const Ev& e : c.events)
        bridge.Event(e.level, e.cls, e.origin, e.number, QString::fromUtf8(e.file), QString::fromUtf8(e.text));
    EXPECT_EQ(sink.out, c.expected);
}

// The counter rules, traced through SameFileRepeatsItsStateNewFileAdvances: the count of 2 posts 0
// of 2; a.xml is a new file and moves it to 1 of 2; the warning about a.xml again posts only a
// state, still 1 of 2 but with level 2; b.xml moves it to 2 of 2. A counter is posted before the
// line of its file, whereas a repeated state comes before the line too. With no count announced,
// the step end and the warning post their counter under origin -1, the error under its own origin.
const Case kCases[] = {
    {"CountWithoutDebugWritesNoLine", false, {{I, Cnt, 1, 5, "", "5 Dateien"}}, {"C|1,0,5,1"}},
    {"CountWithDebugWritesALine", true, {{I, Cnt, 1, 5, "", "5 Dateien"}}, {"C|1,0,5,1", "L|    5 Dateien"}},
    {"StepStartIsTheTextUnchanged",
     false,
     {{I, Mod, 0, 0, "", "Einlesen gestartet"}},
     {"L|Einlesen gestartet"}},
    {"StepEndWithoutCountFillsOneOfOne",
     false,
     {{I, Mod, 2, 1, "", "Anonymisieren abgeschlossen: 0 kopiert, 0 fehlerhafte Rechnungsdateien"}},
     {"L|Anonymisieren abgeschlossen: 0 kopiert, 0 fehlerhafte Rechnungsdateien", "C|-1,1,1,1", "E|2"}},
    {"StepEndFillsTheAnnouncedCount",
     false,
     {{I, Cnt, 4, 3, "", "n"}, {I, Mod, 4, 1, "", "Senden abgeschlossen"}},
     {"C|4,0,3,1", "L|Senden abgeschlossen", "C|4,3,3,1", "E|4"}},
    {"SameFileRepeatsItsStateNewFileAdvances",
     false,
     {{I, Cnt, 0, 2, "", "n"}, {I, Mod, 0, 2, "a.xml", "kopiert"}, {W, Mod, 0, 3, "a.xml", "nicht kopiert"},
      {I, Mod, 0, 2, "b.xml", "kopiert"}},
     {"C|0,0,2,1", "C|0,1,2,1", "L|    a.xml: kopiert", "S|0,1,2,2", "L|    WARNUNG: a.xml: nicht kopiert",
      "C|0,2,2,1", "L|    b.xml: kopiert"}},
    {"ErrorAboutANewFileAfterACount",
     false,
     {{I, Cnt, 1, 3, "", "n"}, {E, Mod, 1, 10, "a.xml", "ungültig"}},
     {"C|1,0,3,1", "S|1,0,3,3", "C|1,1,3,3", "L|    FEHLER: a.xml: ungültig"}},
    {"ErrorWithoutACountFirstFillsOneOfOne",
     false,
     {{E, Mod, 1, 16, "a.xml", "Keine Verbindung"}},
     {"C|1,1,1,3", "S|1,0,0,3", "C|1,1,0,3", "L|    FEHLER: a.xml: Keine Verbindung"}},
    {"ErrorWithoutFileOnlyMarksTheStep",
     false,
     {{I, Cnt, 2, 4, "", "n"}, {E, Mod, 2, 9, "", "Kein TrustCenter"}},
     {"C|2,0,4,1", "S|2,0,4,3", "L|    FEHLER: Kein TrustCenter"}},
    // A run over one file: every step's first (and only) file has the name
    // the step before ended with, and is counted all the same.
    {"OneFileRunCountsTheFileInEveryStep",
     false,
     {{I, Cnt, 0, 1, "", "n"}, {I, Mod, 0, 2, "a.xml", "kopiert"}, {I, Mod, 0, 1, "", "Einlesen abgeschlossen"},
      {I, Cnt, 1, 1, "", "n"}, {I, Mod, 1, 2, "a.xml", "gültig"}},
     {"C|0,0,1,1", "C|0,1,1,1", "L|    a.xml: kopiert", "L|Einlesen abgeschlossen", "C|0,1,1,1", "E|0",
      "C|1,0,1,1", "C|1,1,1,1", "L|    a.xml: gültig"}},
    {"SystemErrorWithFile", false, {{E, Sys, 0, 2, "a.xml", "No such file"}},
     {"L|    SYSTEM FEHLER: a.xml: No such file"}},
    {"AsasWarningWithoutFile", false, {{W, Asas, 1, 0, "", "HIN Client antwortet nicht"}},
     {"L|    ASAS WARNUNG: HIN Client antwortet nicht"}},
    {"FatalAndUnknownLevels",
     false,
     {{F, Sys, 0, 0, "", "Ende"}, {7, Sys, 0, 0, "", "sieben"}, {7, Sys, 0, 0, "f", "sieben"}},
     {"L|    SYSTEM FATALER FEHLER: Ende", "L|    SYSTEM  ???? : sieben", "L|    SYSTEM  ???? : f: sieben"}},
    {"UnknownClassPrefix", false, {{I, 9, 0, 0, "", "neun"}}, {"L|    ???? neun"}},
    {"DebugModuleEventOnlyWithDebug",
     false,
     {{D, Mod, 0, 2, "", "leise"}, {D, Mod, 0, 1, "", "laut"}},
     {"L|    DEBUG: laut"}},
    {"DebugModuleEventWithDebug", true, {{D, Mod, 0, 2, "", "leise"}}, {"L|    DEBUG: leise"}},
    // Values that look like placeholders stay as they are.
    {"PercentInValuesIsNotAFormat",
     false,
     {{W, Mod, 7, 3, "100%@.xml", "%@ und %% und %d"}},
     {"C|-1,1,0,2", "L|    WARNUNG: 100%@.xml: %@ und %% und %d"}},
};

// The case name becomes part of the test name, so a new case needs a unique name made of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Events, EventBridgeTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The debug callback is consulted at the moment of an event, so a changed setting can take effect
// without a new bridge. This pins down which events consult it.
TEST(EventBridge, DebugIsAskedOnlyWhereItMatters) {
    Recorder sink;
    int asked = 0;
    kvEventBridge bridge(sink, [&] {
        ++asked;
        return false;
    });
    bridge.Event(I, Mod, 0, 0, "", "start");
    bridge.Event(I, Mod, 0, 2, "a.xml", "kopiert");
    bridge.Event(E, Mod, 0, 3, "a.xml", "nicht kopiert");
    // Step starts, file messages and errors are written in either mode, so none of the three
    // needed the answer.
    EXPECT_EQ(asked, 0);
    bridge.Event(I, Cnt, 0, 1, "", "n");
    bridge.Event(D, Mod, 0, 2, "a.xml", "leise");
    // One question for the count, whose line appears only with debug on, and one for the
    // debug-level module event with number 2.
    EXPECT_EQ(asked, 2);
}

// The values are kept as UTF-8 and turned into QStrings inside the loop. An empty list stands for
// a format filled with nothing.
struct FillCase {
    const char* format;
    std::vector<const char*> values;
    const char* expected;
};

// The format is read once from left to right and an inserted value is not read again: "%@" filled
// with "%@%@" gives "%@%@". In the format itself "%%" becomes "%", other sequences such as "%d"
// and a lone "%" at the end stay, and a placeholder with no value left becomes empty, as in "nur
// eins und ". File names and server texts may hold percent signs, so a second pass would corrupt
// them.
TEST(Strings, FillsPlaceholdersInOnePass) {
    const FillCase cases[] = {
        {"%@: %@", {"a", "b"}, "a: b"},
        {"%@", {"%@%@"}, "%@%@"},
        {"100%% %@", {"x"}, "100% x"},
        {"%d %s %", {}, "%d %s %"},
        {"%@ und %@", {"nur eins"}, "nur eins und "},
        {"Sind Sie sicher, dass Sie Rechnungen an '%@' uebermitteln wollen?", {"TC 50% '%@'"},
         "Sind Sie sicher, dass Sie Rechnungen an 'TC 50% '%@'' uebermitteln wollen?"},
    };
    for (const FillCase& c : cases) {
        QStringList values;
        for (const char* v : c.values) values << QString::fromUtf8(v);
        EXPECT_EQ(kvapp::FillPlaceholders(QString::fromUtf8(c.format), values).toStdString(), c.expected)
            << c.format;
    }
}

// The first preferred language that has a table wins and the others are skipped: "it-CH, de-CH,
// fr-CH" passes over Italian and stops at German although French follows. With no match, or an
// empty list, the result is German. The comparison is case-sensitive, so "FR" does not select
// French.
TEST(Strings, LanguageFollowsTheFrameworksRule) {
    const struct {
        std::vector<std::string> preferred;
        Language expected;
    } cases[] = {
        {{}, Language::German},
        {{"en-GB"}, Language::German},
        {{"fr-CH"}, Language::French},
        {{"en", "fr", "de"}, Language::French},
        {{"it-CH", "de-CH", "fr-CH"}, Language::German},
        {{"FR"}, Language::German},
    };
    for (const auto& c : cases) EXPECT_EQ(kvapp::ChooseLanguage(c.preferred), c.expected);
}

// The user's preferred languages as the platform reads them from the
// environment, which the framework reads as well.
TEST(Strings, LanguageFromTheEnvironment) {
    // These three would otherwise let the locale of the machine running the test take part in the
    // result. Here LANGUAGE alone is meant to vary.
    kvtest::ScopedEnv all("LC_ALL", nullptr);
    kvtest::ScopedEnv messages("LC_MESSAGES", nullptr);
    kvtest::ScopedEnv lang("LANG", nullptr);
    const struct {
        const char* language;
        Language expected;
    } cases[] = {{"fr_CH.UTF-8", Language::French}, {"en_GB:fr_CH:de_CH", Language::French},
                 {"de_CH", Language::German},       {"it_CH:de_CH:fr_CH", Language::German},
                 {"en_US", Language::German},       {"", Language::German}};
    // LANGUAGE is a list separated by colons, in order of preference: "en_GB:fr_CH:de_CH" skips
    // English and gives French. Entries use an underscore and may carry an encoding, as in
    // "fr_CH.UTF-8". The variable is set for one pass only, since its guard ends with the loop
    // body.
    for (const auto& c : cases) {
        kvtest::ScopedEnv language("LANGUAGE", c.language);
        EXPECT_EQ(kvapp::PreferredLanguage(), c.expected) << c.language;
    }
}

TEST(Strings, FrenchTableTranslatesEveryKeyTheApplicationShows) {
    // The texts the application builds its lines and alerts from.
    const char* const keys[] = {"    %@WARNUNG: %@: %@", "    %@FEHLER: %@", "SYSTEM ", "Ja", "Nein",
                                "Sind Sie sicher, dass Sie Rechnungen an '%@' uebermitteln wollen?",
                                "Bei Fragen wenden Sie sich bitte an Ihr TrustCenter", "mlWarning", "moPSender"};
    for (const char* key : keys) {
        const QString german = kvapp::LocalizedIn(Language::German, QString::fromUtf8(key));
        const QString french = kvapp::LocalizedIn(Language::French, QString::fromUtf8(key));
        EXPECT_NE(french, german) << key;
        // A translation must keep as many placeholders as its key. With one fewer a file name or
        // message would be dropped, with one more a gap would appear, because the filling pairs
        // values with placeholders by position.
        EXPECT_EQ(french.count(QStringLiteral("%@")), QString::fromUtf8(key).count(QStringLiteral("%@"))) << key;
    }
    // A key without an entry comes back unchanged, so a text missing from the table is still
    // shown.
    EXPECT_EQ(kvapp::LocalizedIn(Language::French, QStringLiteral("no such key")), QStringLiteral("no such key"));
    EXPECT_EQ(kvapp::LocalizedIn(Language::German, QStringLiteral("Ja")), QStringLiteral("Ja"));

    // FormatLine takes no language and uses the one set for the process. The check below is an
    // EXPECT, so a mismatch still reaches the line that restores German for later tests.
    kvapp::SetLanguage(Language::French);
    EXPECT_EQ(kvEventBridge::FormatLine(E, Sys, "a.xml", "x").toStdString(), "    SYSTÈME ERREUR: a.xml: x");
    kvapp::SetLanguage(Language::German);
}

}  // namespace
