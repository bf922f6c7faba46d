// The update alert on the main thread: the texts it hands to the user
// interface's presenter, and "later" when there is none.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "engine/SendStep.h"
#include "platform/CoreFoundation.h"
#include "tests/support/TestSupport.h"

using namespace dorvel::kolvan;

namespace {

struct Shown {
    int calls = 0;
    std::string title, text, upgrade, later;
};
Shown g_shown;
bool g_answer = false;

bool Presenter(const std::string& title, const std::string& text, const std::string& upgrade,
               const std::string& later) {
    // The count is raised first and then carried into the new value, because the assignment below
    // replaces the whole struct.
    ++g_shown.calls;
    g_shown = {g_shown.calls, title, text, upgrade, later};
    return g_answer;
}

// Stands for a user interface that fails while showing the alert.
bool Throwing(const std::string&, const std::string&, const std::string&, const std::string&) {
    throw std::runtime_error("no window");
}

// Shows the alert with the text; whether the user accepted.
bool Show(const std::string& text) {
    NewVersionAlertRecord record;
    record.accepted = true;  // the alert itself starts from "no"
    // This function owns the string and releases it only after the call. That is enough because
    // the answer is already in the record when showNewVersionAlert() returns.
    record.message = CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
    EXPECT_EQ(showNewVersionAlert(&record), nullptr);
    CFRelease(record.message);
    return record.accepted;
}

class UpdateAlert : public ::testing::Test {
protected:
    void SetUp() override { g_shown = Shown(); }
    // The presenter is state of the whole process, so it is removed before another test can meet
    // it.
    void TearDown() override { SetNewVersionAlertPresenter(nullptr); }
};

}  // namespace

TEST_F(UpdateAlert, WithoutAUserInterfaceTheAnswerIsLater) {
    SetNewVersionAlertPresenter(nullptr);
    EXPECT_FALSE(Show("x"));
    // A null record is accepted and gives the same null result.
    EXPECT_EQ(showNewVersionAlert(nullptr), nullptr);
    SetNewVersionAlertPresenter(&Throwing);
    // The exception must not leave the alert: Show() sets accepted to true beforehand, so false
    // here means that "later" was written.
    EXPECT_FALSE(Show("x"));
}

TEST_F(UpdateAlert, PresenterGetsTheTranslatedButtonsAndTheTextLiterally) {
    SetNewVersionAlertPresenter(&Presenter);
    // The percent sequences would be altered or misread if the text were ever used as a format
    // string. The line breaks and the two-byte ä must survive the trip through the CFString.
    const std::string text = "Neu!\r\n\r\n100% besser, %s %n %@ \xc3\xa4";
    struct Case {
        const char* language;  // LANGUAGE; LC_ALL is C
        const char* title;
        const char* upgrade;
        const char* later;
    };
    const Case cases[] = {
        {"de", "Eine neue Version der Software ist erhältlich.", "Jetzt upgraden", "Später"},
        {"fr_CH", "Une nouvelle version du logiciel est disponible.", "Mettre à jour maintenant", "Plus tard"},
        // No table for the language: the keys themselves.
        {"it", "Eine neue Version der Software ist erhaeltlich.", "Jetzt upgraden", "Spaeter"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        // Both variables are set for each round, so the locale of the machine running the tests
        // does not matter. "fr_CH" must find the French texts despite its region.
        kvtest::ScopedEnv language("LANGUAGE", c.language);
        kvtest::ScopedEnv all("LC_ALL", "C");
        // Both answers are tried so that the result is shown to come from the presenter.
        for (bool answer : {true, false}) {
            g_answer = answer;
            EXPECT_EQ(Show(text), answer);
            EXPECT_EQ(g_shown.title, c.title);
            EXPECT_EQ(g_shown.text, text);
            EXPECT_EQ(g_shown.upgrade, c.upgrade);
            EXPECT_EQ(g_shown.later, c.later);
        }
    }
}
