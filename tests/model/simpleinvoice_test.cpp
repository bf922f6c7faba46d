/*
 * Checks how a keys document becomes a SimpleInvoice summary, and how summaries print and compare.
 * The parser takes either XML text or a libxml2 tree, and a test over many trees holds both ways
 * to the same result by serialising each tree and parsing that text too. A null result means that
 * there is no summary, while a readable document without known elements gives an empty one. A
 * parser that has failed once stays failed, so the tables use a new parser for each document.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <libxml/tree.h>

#include "model/SimpleInvoice.h"

using dorvel::kolvan::SimpleInvoice;
using dorvel::kolvan::SimpleInvoiceXmlParser;

namespace {

// Holds the same values as Usual(), so the two have to be changed together. The leading zero of
// the ESR and the trailing zero of the amount show that values stay text and are not turned into
// numbers.
const char kUsual[] =
    "<keys><ID>42</ID><Timestamp>1700000000</Timestamp><Amount>100.50</Amount>"
    "<DateEnd>2024-01-31</DateEnd><ESR>010001628</ESR><EAN>7601000000000</EAN>"
    "<ZSR>A123456</ZSR><isAnnulment>false</isAnnulment></keys>";

// The arguments do not follow the order of the document: the amount comes before the timestamp.
// All but the last are strings, so the compiler would not notice two of them being swapped.
SimpleInvoice Usual(bool storno = false) {
    return SimpleInvoice("42", "100.50", "1700000000", "2024-01-31", "010001628", "7601000000000",
                         "A123456", storno);
}

// Leaves the other fields as the default constructor sets them: empty texts, and false for storno.
SimpleInvoice WithId(const std::string& id) {
    SimpleInvoice s;
    s.set_id(id);
    return s;
}

// The value goes into the XML unescaped, so it must not contain markup characters.
std::string Annulment(const std::string& value) {
    return "<keys><isAnnulment>" + value + "</isAnnulment></keys>";
}

}  // namespace

// Elements are recognised by their local name, whatever their prefix, order or depth below keys.
// Outside keys they are ignored: the Amount of 99 beside keys does not show up in the summary. The
// text of an element nested in a key joins the text around it, so 4, 2 and 7 give "427".
TEST(SimpleInvoiceXmlParser, KeysDocuments) {
    SimpleInvoice stornoOnly;
    stornoOnly.set_storno(true);
    SimpleInvoice amountEmpty = WithId("1");
    struct Case {
        const char* what;
        // A std::string, so that a row can hold a NUL. The length 31 in that row is made up of 23
        // characters up to </keys>, the NUL and the 7 characters of "<broken", which must never
        // reach the parser's result.
        std::string xml;
        std::optional<SimpleInvoice> expected;  // nullopt: no summary
    } cases[] = {
        {"usual order", kUsual, Usual()},
        {"reverse order",
         "<keys><isAnnulment>false</isAnnulment><ZSR>A123456</ZSR><EAN>7601000000000</EAN>"
         "<ESR>010001628</ESR><DateEnd>2024-01-31</DateEnd><Amount>100.50</Amount>"
         "<Timestamp>1700000000</Timestamp><ID>42</ID></keys>",
         Usual()},
        {"namespaces and depth",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><k:out xmlns:k=\"urn:k\" xmlns=\"urn:d\">"
         "<k:keys><g><k:ID>42</k:ID><Timestamp>1700000000</Timestamp></g>"
         "<x:Amount xmlns:x=\"urn:x\" currency=\"CHF\">100.50</x:Amount><DateEnd>2024-01-31</DateEnd>"
         "<ESR>010001628</ESR><EAN>7601000000000</EAN><ZSR>A123456</ZSR></k:keys></k:out>",
         Usual()},
        {"ID keeps its line breaks and indentation", "<keys>\n  <ID>\n    42\n  </ID>\n</keys>",
         WithId("\n    42\n  ")},
        {"the last ID counts", "<keys><ID>1</ID><ID>2</ID></keys>", WithId("2")},
        {"text between key elements reaches no field", "<keys>junk<ID>7</ID>more\n  </keys>",
         WithId("7")},
        {"text of other elements inside a key belongs to it",
         "<keys><ID>4<b>2</b>7</ID></keys>", WithId("427")},
        {"Amount outside keys is empty", "<r><Amount>99</Amount><keys><ID>1</ID></keys></r>",
         amountEmpty},
        {"entities and character references", "<keys><ID>a&amp;b&#233;</ID></keys>",
         WithId("a&b\xc3\xa9")},
        {"no keys element", "<other/>", SimpleInvoice()},
        {"ends at its first NUL", std::string("<keys><ID>5</ID></keys>\0<broken", 31), WithId("5")},
        {"cut off before </keys>", "<keys><ID>1</ID>", std::nullopt},
        {"empty text", "", std::nullopt},
        {"not XML", "ID=1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStdout();
        std::shared_ptr<SimpleInvoice> got = SimpleInvoiceXmlParser().Parse(c.xml);
        // Ends the capture before the first check, or the messages of failed checks would be
        // swallowed with the parser's output.
        const std::string printed = testing::internal::GetCapturedStdout();
        if (!c.expected) {
            EXPECT_EQ(got, nullptr);
            // libxml2's complaint about a broken text goes to standard output.
            if (!c.xml.empty()) {
                // The empty text is left out: it gives no summary either, but no complaint is
                // asked of it.
                EXPECT_FALSE(printed.empty());
            }
            continue;
        }
        // Leaves the test on a null result, since the next line dereferences it; what the parser
        // printed goes into the message.
        ASSERT_NE(got, nullptr) << printed;
        EXPECT_TRUE(*got == *c.expected) << got->ToString() << "expected\n" << c.expected->ToString();
    }
}

// The tree of a keys document gives what its serialisation gives: every text of
// the table above, and trees that no parser makes (a transformation can): two
// roots, text beside the root, CDATA sections, a character XML 1.0 refuses, an
// entity reference, nothing at all.
TEST(SimpleInvoiceXmlParser, TreeReadsAsItsSerialisation) {
    using Build = std::function<xmlDocPtr()>;
    const auto fromText = [](const std::string& text) -> Build {
        // Captures the text by value, because the builder runs long after the argument is gone.
        return [text] { return xmlReadMemory(text.data(), int(text.size()), nullptr, nullptr, 0); };
    };
    // <keys><ID>1</ID></keys>, then change names the part to add.
    const auto built = [](const std::function<void(xmlDocPtr, xmlNodePtr keys, xmlNodePtr id)>& change) -> Build {
        return [change] {
            xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
            xmlNodePtr keys = xmlNewDocNode(doc, nullptr, BAD_CAST "keys", nullptr);
            xmlDocSetRootElement(doc, keys);
            xmlNodePtr id = xmlNewChild(keys, nullptr, BAD_CAST "ID", BAD_CAST "1");
            // Runs last, when keys and ID are already linked into the document, so a change can
            // add siblings to the root or children to ID. Nodes it links in are freed together
            // with the document.
            change(doc, keys, id);
            return doc;
        };
    };
    const struct {
        const char* what;
        Build make;
        // The rows follow what may stand in a well-formed document: blank text beside the root is
        // allowed and gives a summary, while "tail" in the same place makes the serialised text
        // unreadable and so gives none.
        bool summary;  // whether there is one
    } rows[] = {
        {"usual", fromText(kUsual), true},
        {"namespaces and depth",
         fromText("<k:out xmlns:k=\"urn:k\"><k:keys><g><k:ID>42</k:ID></g><Amount>1.5</Amount></k:keys></k:out>"),
         true},
        {"line breaks and indentation", fromText("<keys>\n  <ID>\n    42\n  </ID>\n</keys>"), true},
        {"text of other elements inside a key", fromText("<keys><ID>4<b>2</b>7</ID>junk<Amount/></keys>"), true},
        {"entities", fromText("<keys><ID>a&amp;b&#233;&lt;</ID></keys>"), true},
        {"comments and instructions", fromText("<!--c--><?pi x?><keys><ID>1<!--c-->2<?pi?></ID></keys><!--d-->"),
         true},
        {"a CDATA section",
         built([](xmlDocPtr doc, xmlNodePtr, xmlNodePtr id) { xmlAddChild(id, xmlNewCDataBlock(doc, BAD_CAST "<2>&", 4)); }),
         true},
        {"blank text beside the root",
         built([](xmlDocPtr doc, xmlNodePtr keys, xmlNodePtr) { xmlAddPrevSibling(keys, xmlNewDocText(doc, BAD_CAST "\n  ")); }),
         true},
        {"text beside the root",
         built([](xmlDocPtr doc, xmlNodePtr keys, xmlNodePtr) { xmlAddNextSibling(keys, xmlNewDocText(doc, BAD_CAST "tail")); }),
         false},
        {"two roots", built([](xmlDocPtr doc, xmlNodePtr keys, xmlNodePtr) {
             // Added as a sibling, because xmlDocSetRootElement would replace the first root
             // instead of setting a second one beside it.
             xmlAddNextSibling(keys, xmlNewDocNode(doc, nullptr, BAD_CAST "keys", nullptr));
         }),
         false},
        {"a control character",
         built([](xmlDocPtr doc, xmlNodePtr, xmlNodePtr id) { xmlAddChild(id, xmlNewDocText(doc, BAD_CAST "\x01")); }),
         false},
        {"an entity reference",
         built([](xmlDocPtr doc, xmlNodePtr, xmlNodePtr id) { xmlAddChild(id, xmlNewReference(doc, BAD_CAST "&x;")); }),
         false},
        {"no root", [] { return xmlNewDoc(BAD_CAST "1.0"); }, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        xmlDocPtr doc = row.make();
        ASSERT_NE(doc, nullptr);
        xmlChar* dumped = nullptr;
        int size = 0;
        xmlDocDumpMemoryEnc(doc, &dumped, &size, "UTF-8");
        // Built with the reported size and copied before xmlFree releases the buffer that libxml2
        // allocated.
        const std::string text(reinterpret_cast<const char*>(dumped), size_t(size));
        xmlFree(dumped);
        testing::internal::CaptureStdout();
        const std::shared_ptr<SimpleInvoice> fromTextParse = SimpleInvoiceXmlParser().Parse(text);
        // Drops the output: the rows without a summary make libxml2 complain about the text, which
        // is expected here.
        testing::internal::GetCapturedStdout();
        const std::shared_ptr<SimpleInvoice> fromTree = SimpleInvoiceXmlParser().Parse(doc);
        // Freed before the checks, since a failed ASSERT returns at once and would leak the tree.
        // It also means that the parser must not free the tree it was given, and that a summary
        // must not point into it.
        xmlFreeDoc(doc);
        ASSERT_EQ(fromTextParse != nullptr, row.summary) << text;
        ASSERT_EQ(fromTree != nullptr, row.summary) << text;
        // Both results agree on being null or not once the two asserts have passed, so
        // fromTextParse can be dereferenced here as well.
        if (fromTree) {
            EXPECT_TRUE(*fromTree == *fromTextParse) << fromTree->ToString() << fromTextParse->ToString();
        }
    }
    // The cast names the tree overload explicitly; a null tree gives no summary instead of a
    // crash.
    EXPECT_EQ(SimpleInvoiceXmlParser().Parse(static_cast<xmlDocPtr>(nullptr)), nullptr);
}

// Blanks around the flag and its case do not matter, unlike in ID, which keeps its line breaks.
// Besides "true" the number 1 counts: "01" is accepted, so the digits are read as a number, while
// "2" and "yes" are false. An empty flag still gives a summary, with storno false.
TEST(SimpleInvoiceXmlParser, CancellationFlag) {
    struct Case {
        const char* text;
        bool storno;
    } cases[] = {
        {"True", true},  {" true ", true}, {"TRUE\n", true}, {"\n  true\n  ", true},
        {"1", true},     {"01", true},     {"false", false}, {"FALSE", false},
        {"0", false},    {"2", false},     {"yes", false},   {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = SimpleInvoiceXmlParser().Parse(Annulment(c.text));
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->get_storno(), c.storno);
    }
}

TEST(SimpleInvoiceXmlParser, FailedParserServesNoFurtherDocument) {
    SimpleInvoiceXmlParser parser;
    testing::internal::CaptureStdout();
    // The document breaks off inside keys, which makes the parser fail.
    EXPECT_EQ(parser.Parse("<keys>"), nullptr);
    testing::internal::GetCapturedStdout();
    // A perfectly good document on the same object now gives nothing either. Code that goes on
    // after a failure has to create a new parser.
    EXPECT_EQ(parser.Parse(kUsual), nullptr);
}

TEST(SimpleInvoice, ToStringAndEquality) {
    // Empty fields keep their line and the blank after the colon, so the output has the same ten
    // lines for any summary shown here.
    EXPECT_EQ(SimpleInvoice().ToString(),
              "SimpleInvoice:\n"
              "\tID       : \n"
              "\tAmount   : \n"
              "\tTimestamp: \n"
              "\tDate_End : \n"
              "\tesr      : \n"
              "\tean      : \n"
              "\tzsr      : \n"
              "\tstorno   : false\n");
    EXPECT_EQ(Usual(true).ToString(),
              "SimpleInvoice:\n"
              "\tID       : 42\n"
              "\tAmount   : 100.50\n"
              "\tTimestamp: 1700000000\n"
              "\tDate_End : 2024-01-31\n"
              "\tesr      : 010001628\n"
              "\tean      : 7601000000000\n"
              "\tzsr      : A123456\n"
              "\tstorno   : true\n");

    const SimpleInvoice base = Usual();
    EXPECT_TRUE(base == Usual());
    // A copy has to be equal in every field, and operator!= has to agree with operator==.
    EXPECT_FALSE(base != SimpleInvoice(base));
    SimpleInvoice other = base;
    // A single differing digit in one field is enough to make two summaries differ; the next check
    // does the same with the storno flag.
    other.set_esr("010001629");
    EXPECT_TRUE(base != other);
    EXPECT_FALSE(base == Usual(true));
    other = base;
    // Values are compared as they stand, without trimming: " 42" is another ID than "42".
    other.set_id(" 42");
    EXPECT_FALSE(base == other);
    // Line breaks in a value make the summaries differ.
    auto multiLine = SimpleInvoiceXmlParser().Parse("<keys><ID>\n42\n</ID></keys>");
    auto oneLine = SimpleInvoiceXmlParser().Parse("<keys><ID>42</ID></keys>");
    // Both parses have to succeed before the pointers are dereferenced.
    ASSERT_TRUE(multiLine && oneLine);
    EXPECT_TRUE(*multiLine != *oneLine);
}
