/*
 * Tests how LogMessage turns plain integers into level, class and origin, and which messages count
 * as invoice errors.
 */
#include <gtest/gtest.h>

#include "model/LogMessage.h"

using namespace dorvel::kolvan;

TEST(LogMessageTest, SettersKeepValidValuesAndClampOthers) {
    struct Case {
        int value;
        tagMsgLevel level;
        tagMsgClass cls;
        tagMsgOrigin origin;
    };
    // Each number goes to all three setters, whose ranges differ: 4 is still a level, mlFatal, but
    // no longer a class. Values out of range become mlError, mcSystem and moPReader, so an unknown
    // level is raised to an error rather than played down.
    const Case cases[] = {
        {0, mlDebug, mcSystem, moPReader},    {2, mlWarning, mcModule, moPAnonymizer},
        {3, mlError, mcCount, moPEncrypter},  {4, mlFatal, mcSystem, moPSender},
        {6, mlError, mcSystem, moVCChecker},  {7, mlError, mcSystem, moPDownloader},
        {8, mlError, mcSystem, moPWriter},
        {9, mlError, mcSystem, moPReader},    {-1, mlError, mcSystem, moPReader},
        {-2, mlError, mcSystem, moPReader},
    };
    for (const auto& c : cases) {
        LogMessage m;
        // No row expects these starting values, so a setter that ignored its argument would be
        // noticed.
        m.set_level(mlInfo);
        m.set_cls(mcAsas);
        m.set_origin(moPChecker);
        m.set_level(c.value);
        m.set_cls(c.value);
        m.set_origin(c.value);
        EXPECT_EQ(c.level, m.level) << c.value;
        EXPECT_EQ(c.cls, m.cls) << c.value;
        EXPECT_EQ(c.origin, m.origin) << c.value;
    }
}

TEST(LogMessageTest, InvoiceErrorIsAModuleErrorOrWorse) {
    struct Case {
        tagMsgClass cls;
        tagMsgLevel level;
        bool error;
    };
    // Class and level both count: a fatal message of class mcSystem is no invoice error.
    const Case cases[] = {
        {mcModule, mlWarning, false}, {mcModule, mlError, true}, {mcModule, mlFatal, true},
        {mcSystem, mlFatal, false},   {mcCount, mlError, false},
    };
    for (const auto& c : cases) {
        LogMessage m;
        m.cls = c.cls;
        m.level = c.level;
        EXPECT_EQ(c.error, m.HasInvoiceError()) << c.cls << "/" << c.level;
    }
    LogMessage fresh;
    EXPECT_TRUE(fresh.subject.empty());
    EXPECT_TRUE(fresh.text.empty());
}
