// Whether a reply of the HIN client's interface names a login as authenticated.
#include "transport/HinClient.h"

#include <gtest/gtest.h>

using dorvel::kolvan::authenticated;

TEST(HinClient, AuthenticatedReadsTheFirstNameAndTheStateBehindIt) {
    struct Case {
        const char* reply;
        const char* login;
        bool result;
    };
    const Case cases[] = {
        {"<a><name>kv1</name><authenticated>true</authenticated></a>", "kv1", true},
        {"<a><name>kv1</name><authenticated>true</authenticated></a>", "kv2", false},
        {"<a><name>kv1</name><authenticated>false</authenticated></a>", "kv1", false},
        {"<a><name>kv1</name><authenticated>True</authenticated></a>", "kv1", false},
        {"<a><name>kv1</name><authenticated> true</authenticated></a>", "kv1", false},
        {"<a><name>kv1 </name><authenticated>true</authenticated></a>", "kv1", false},
        // Only a state behind the name counts.
        {"<authenticated>true</authenticated><name>kv1</name><authenticated>false</authenticated>", "kv1",
         false},
        {"<authenticated>true</authenticated><name>kv1</name>", "kv1", false},
        // The first name decides.
        {"<name>kv2</name><name>kv1</name><authenticated>true</authenticated>", "kv1", false},
        {"<a><authenticated>true</authenticated></a>", "", false},
        {"<activeIdentity/>", "kv1", false},
        {"", "", false},
    };
    for (const Case& c : cases) EXPECT_EQ(authenticated(c.reply, c.login), c.result) << c.reply;
}
