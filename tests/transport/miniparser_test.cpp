#include <gtest/gtest.h>

#include <iterator>
#include <sstream>

#include "transport/MiniParser.h"

using wic2::miniParser;

namespace {

std::string Rest(std::istream& in) {
    in.clear();
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string ContentError(miniParser& p) {
    try {
        p.content();
    } catch (const char* e) {
        return e;
    }
    return "no exception";
}

}  // namespace

// What next() returns first, and where it leaves the stream.
TEST(MiniParser, NextSkipsWhatIsNoStartTag) {
    struct Case {
        const char* input;
        const char* name;
        const char* rest;
    } cases[] = {
        {"<?xml version=\"1.0\"?>\n<!-- a comment -->\n<methodCall>x", "methodCall", "x"},
        {"<?xml?><!--nospace--><a>", "a", ""},
        {"<!-- a-b - -> still --><b>", "b", ""},
        {"<empty/><next>", "next", ""},
        {"<nil attr=\"1\"/><next>", "nil", "<next>"},  // with an attribute: pushed, never closed
        {"<value  type='x' >t", "value", "t"},
        {"<!DOCTYPE methodCall><a>", "!DOCTYPE", "<a>"},
        {"   text<a>", "", "text<a>"},   // text: first character put back
        {"</a>", "", "a>"},             // end tag: stays right after "</"
        {"<a<b>", "", "b>"},            // "<" inside a tag
        {"> <a>", "", " <a>"},          // stray ">"
        {"/><a>", "", "<a>"},           // "/>" outside a tag
        {"/ <a>", "a", ""},             // stray "/" dropped
        {"", "", ""},
        {"<!-- unterminated", "", ""},
        {"<Name>", "Name", ""},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.input);
        miniParser p(in);
        EXPECT_EQ(p.next(), c.name) << c.input;
        EXPECT_EQ(Rest(in), c.rest) << c.input;
    }
}

TEST(MiniParser, StackMatchesOnlyReportedTags) {
    // The declaration and comment pushed nothing: one pop closes the only element.
    std::istringstream in("<?xml version=\"1.0\"?><!-- c --><a></a>tail");
    miniParser p(in);
    ASSERT_EQ(p.next(), "a");
    EXPECT_TRUE(p.pop_all());
    EXPECT_EQ(Rest(in), "tail");

    // A self-closing element with an attribute stays open for ever.
    std::istringstream in2("<nil x='1'/></nil>");
    miniParser p2(in2);
    ASSERT_EQ(p2.next(), "nil");
    EXPECT_TRUE(p2.pop_once());
}

TEST(MiniParser, ContentIsRawTextUpToTheNextTag) {
    std::istringstream in("<s>  a &amp; b\n </s>");
    miniParser p(in);
    ASSERT_EQ(p.next(), "s");
    EXPECT_EQ(p.content(), "  a &amp; b\n ");
    EXPECT_EQ(p.next(), "");          // at the end tag
    EXPECT_EQ(ContentError(p), "Invalid XML");
    EXPECT_TRUE(p.pop_once());        // reads the rest of "</s>"

    std::istringstream tail("<s>no end");
    miniParser q(tail);
    ASSERT_EQ(q.next(), "s");
    EXPECT_EQ(q.content(), "no end");
    EXPECT_EQ(q.content(), "");
    EXPECT_EQ(q.next(), "");
}

TEST(MiniParser, TextAfterNextReturnsEmpty) {
    std::istringstream in("<v> hello world <x>");
    miniParser p(in);
    ASSERT_EQ(p.next(), "v");
    EXPECT_EQ(p.next(), "");
    EXPECT_EQ(p.content(), "hello world ");
    EXPECT_EQ(p.next(), "x");
}

TEST(MiniParser, PopOnce) {
    struct Case {
        const char* input;  // after "<a>"
        bool result;
        bool stillOpen;  // "a" still on the stack afterwards
        const char* rest;
    } cases[] = {
        {"</a>z", true, false, "z"},
        {"</ a >z", true, false, "z"},   // blanks after "</" and before ">"
        {"</A>z", false, true, "z"},     // letter case counts
        {"</b>z", false, true, "z"},     // another name: consumed, stack unchanged
        {"<b>z", false, true, ">z"},     // no "/" after "<": the "b" is consumed
        {"x</a>", false, true, "</a>"},  // text
        {"</a", false, true, ""},        // end of input
    };
    for (const auto& c : cases) {
        std::istringstream in(std::string("<a>") + c.input);
        miniParser p(in);
        ASSERT_EQ(p.next(), "a");
        EXPECT_EQ(p.pop_once(), c.result) << c.input;
        EXPECT_EQ(Rest(in), c.rest) << c.input;
        in.str("</a>");
        in.clear();
        p.setInTag(false);
        EXPECT_EQ(p.pop_once(), c.stillOpen) << c.input;
    }
}

TEST(MiniParser, PopWithEmptyStackReadsNothing) {
    std::istringstream in("</a>");
    miniParser p(in);
    EXPECT_FALSE(p.pop_once());
    EXPECT_TRUE(p.pop_all());
    EXPECT_EQ(Rest(in), "</a>");
}

TEST(MiniParser, PopAll) {
    std::istringstream in("<a><b></b>\n</a>z");
    miniParser p(in);
    ASSERT_EQ(p.next(), "a");
    ASSERT_EQ(p.next(), "b");
    EXPECT_TRUE(p.pop_all());
    EXPECT_EQ(Rest(in), "z");

    std::istringstream bad("<a><b></x></b></a>");
    miniParser q(bad);
    ASSERT_EQ(q.next(), "a");
    ASSERT_EQ(q.next(), "b");
    EXPECT_FALSE(q.pop_all());
    EXPECT_EQ(Rest(bad), "</b></a>");
}

TEST(MiniParser, SetInTagContinuesAnEndTag) {
    std::istringstream in("<a>a>z");
    miniParser p(in);
    ASSERT_EQ(p.next(), "a");
    p.setInTag(true);  // as if "</" had been read by someone else
    EXPECT_TRUE(p.pop_once());
    EXPECT_EQ(Rest(in), "z");
}
