#include <gtest/gtest.h>

#include <chrono>
#include <clocale>

#include "foundation/Exception.h"
#include "model/Rule.h"
#include "tests/support/ModelSupport.h"
#include "tests/support/ProcessGuards.h"

using namespace dorvel::kolvan;
using dorvel::common::RuntimeException;

namespace {

class RuleTest : public kvtest::ModelTest {};

const char* const kSchema = R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">
  <xs:element name="a"><xs:complexType><xs:attribute name="n" type="xs:int"/></xs:complexType></xs:element>
</xs:schema>)";

const char* const kStylesheet = R"(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="text"/>
  <xsl:param name="p" select="'none'"/>
  <xsl:template match="/">
    <xsl:if test="/stop"><xsl:message terminate="yes">stop</xsl:message></xsl:if>
    <xsl:value-of select="$p"/>
  </xsl:template>
</xsl:stylesheet>)";

std::string TextOf(const XmlDocPtr& doc) {
    if (!doc) return "<none>";
    xmlChar* content = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(doc->get_doc()));
    std::string text = content ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
    return text;
}

}  // namespace

TEST_F(RuleTest, SelectionExpressionMatchesAnywhereIgnoringCase) {
    struct Case {
        const char* expression;
        std::string text;
        bool match;
    };
    const Case cases[] = {
        {"zsr=\"[a-z][0-9]{6}\"", "<biller ZSR=\"A123456\"/>", true},
        {"ZSR=\"[A-Z][0-9]{6}\"", "<biller zsr=\"b654321\"/>", true},
        {"urn:kolvan:invoice:4\\.0", "xmlns=\"URN:KOLVAN:INVOICE:4.0\"", true},
        {"urn:kolvan:invoice:4\\.0", "xmlns=\"urn:kolvan:invoice:4x0\"", false},
        {"a.b", "a\nb", true},  // no REG_NEWLINE: '.' matches a line break
        {"^second", "first\nsecond", false},
        {"first$", "first\nsecond", false},
        {"def", std::string("abc\0def", 7), false},  // the text ends at its first NUL
    };
    for (const auto& c : cases) {
        RuleRegex regex(c.expression);
        EXPECT_EQ(c.match, regex.IsValid(c.text)) << c.expression;
        EXPECT_EQ(c.match, regex.IsValid(c.text)) << "second call: " << c.expression;
    }
}

TEST_F(RuleTest, BrokenOrEmptyExpression) {
    RuleRegex broken("(unbalanced");
    EXPECT_FALSE(broken.IsValid("(unbalanced"));
    EXPECT_NE(std::string::npos, Log().find("[RuleRegex::IsValid][regex error: "));
    EXPECT_EQ(std::string::npos, Log().find("error: Success]"));

    ClearLog();
    RuleRegex plain("abc");
    EXPECT_FALSE(plain.IsValid("xyz"));
    EXPECT_NE(std::string::npos, Log().find("[RuleRegex::IsValid][regex error: Success]"));

    RuleRegex empty;
    EXPECT_FALSE(empty.Good());
    try {
        empty.IsValid("text");
        FAIL();
    } catch (const RuntimeException& e) {
        EXPECT_EQ("[RuleRegex::IsValid][empty expression]", e.Message());
    }
}

TEST_F(RuleTest, ExpressionsTooCostlyToCompileAreRefused) {
    const struct {
        std::string expression;
        bool refused;
    } rows[] = {
        {"urn:kolvan:invoice:4\\.0", false},
        {"timestamp=\"([0-9]{9,13})\"", false},
        {"a{1,2000}", false},
        {"(ab){1000}", false},
        {"[{(]{1,1000}x", false},
        {"a{4096}", false},
        {"a{4097}", true},
        {"(abcde){1,1000}", true},
        {"((a{1,100}){1,100}){1,100}", true},
        {"(((a{1,50}){1,50}){1,50}){1,50}", true},
        {"(x|(a{1,100}){1,100})", true},
        {std::string(2048, 'a'), false},
        {std::string(2049, 'a'), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expression.substr(0, 40));
        ClearLog();
        const auto start = std::chrono::steady_clock::now();
        auto regex = std::make_shared<RuleRegex>(row.expression);
        EXPECT_EQ(row.refused, regex->Refused());
        EXPECT_EQ(row.refused, Log().find("[RuleRegex::Compile][selection expression refused") != std::string::npos);
        if (row.refused) {
            // Refused before compiling: at once, and it matches nothing.
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
            EXPECT_FALSE(regex->IsValid(std::string(5000, 'a')));
            Rule rule;
            rule.set_rule_regex(regex);
            EXPECT_FALSE(rule.Good());
        }
    }
    // Back to a cheap one: compiled again.
    RuleRegex regex("((a{1,100}){1,100}){1,100}");
    regex.set_regex_expression("a+");
    EXPECT_FALSE(regex.Refused());
    EXPECT_TRUE(regex.IsValid("aaa"));
}

TEST_F(RuleTest, ChangedExpressionIsCompiledAgain) {
    RuleRegex regex("alpha");
    EXPECT_TRUE(regex.IsValid("alpha"));
    regex.set_regex_expression("beta");
    EXPECT_EQ("beta", regex.get_regex_expression());
    EXPECT_FALSE(regex.IsValid("alpha"));
    EXPECT_TRUE(regex.IsValid("beta"));
    regex.set_regex_expression("(");
    EXPECT_FALSE(regex.IsValid("("));
    regex.set_regex_expression("gamma");
    EXPECT_TRUE(regex.IsValid("gamma"));
}

TEST_F(RuleTest, SelectionDoesNotDependOnTheProcessLocale) {
    // An ISO-8859-1 text is no valid UTF-8: under a UTF-8 locale '.' would not
    // match its 0xFC byte.
    const std::string latin1 = "<city>Z\xFCrich</city>";
    RuleRegex regex("Z.rich");
    kvtest::ScopedLocale utf8(LC_ALL, "C.UTF-8");
    if (!utf8.ok()) GTEST_SKIP() << "no C.UTF-8 locale";
    EXPECT_TRUE(regex.IsValid(latin1));
    RuleRegex fresh("z.RICH");
    EXPECT_TRUE(fresh.IsValid(latin1));
}

TEST_F(RuleTest, GoodNamesTheFirstIncompletePart) {
    auto schema = std::make_shared<XsdDoc>(std::string(kSchema));
    auto broken = std::make_shared<XsdDoc>(std::string("<no-schema/>"));
    auto stylesheet = std::make_shared<XslDoc>(std::string(kStylesheet));
    auto complete = [&] {
        auto rule = std::make_shared<Rule>();
        rule->set_version("v1");
        rule->AddValidator(std::make_shared<Validator>("first.xsd", schema));
        rule->AddValidator(std::make_shared<Validator>("second.xsd", schema));
        rule->AddTransformer(std::make_shared<Transformer>("t.xsl", stylesheet));
        rule->set_duplicate_check_transformer(std::make_shared<Transformer>("keys.xsl", stylesheet));
        return rule;
    };
    struct Case {
        const char* what;
        std::function<void(Rule&)> breakIt;
        const char* line;
    };
    const Case cases[] = {
        {"no validators", [](Rule& r) { r.get_validators().clear(); }, "[Rule::Good][validators empty]"},
        {"second schema not compiled",
         [&](Rule& r) {
             r.get_validators()[1]->set_document(broken);
             r.get_transformers().clear();  // must not be looked at
         },
         "[Rule::Good][validator second.xsd failed]"},
        {"validator without schema", [](Rule& r) { r.get_validators()[0]->set_document(nullptr); },
         "[Rule::Good][validator first.xsd failed]"},
        {"missing validator entry", [](Rule& r) { r.get_validators()[0].reset(); },
         "[Rule::Good][validator  failed]"},
        {"validator without name", [](Rule& r) { r.get_validators()[0]->set_name(""); },
         "[Rule::Good][validator  failed]"},
        {"no transformers", [](Rule& r) { r.get_transformers().clear(); },
         "[Rule::Good][transformers empty]"},
        {"transformer without stylesheet",
         [](Rule& r) { r.get_transformers()[0]->set_document(std::make_shared<XslDoc>()); },
         "[Rule::Good][transformer  t.xsl failed]"},
        {"no duplicate check", [](Rule& r) { r.set_duplicate_check_transformer(nullptr); },
         "[Rule::Good][get_duplicate_check_transformer failed]"},
        {"duplicate check without stylesheet",
         [](Rule& r) { r.get_duplicate_check_transformer()->set_document(nullptr); },
         "[Rule::Good][get_duplicate_check_transformer failed]"},
        {"no version", [](Rule& r) { r.set_version(""); }, "[Rule::Good][version empty]"},
    };
    EXPECT_TRUE(complete()->Good());
    for (const auto& c : cases) {
        auto rule = complete();
        c.breakIt(*rule);
        ClearLog();
        EXPECT_FALSE(rule->Good()) << c.what;
        const std::string log = Log();
        EXPECT_NE(std::string::npos, log.find(c.line)) << c.what << ": " << log;
        EXPECT_EQ(log.find("[Rule::Good]"), log.rfind("[Rule::Good]")) << "one line: " << c.what;
    }
}

TEST_F(RuleTest, ApplyNeedsCompiledDocuments) {
    auto doc = std::make_shared<XmlDoc>(std::string("<a n='1'/>"));
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"[Validator::Apply][no valid schema]", [&] { Validator().Apply(doc); }},
        {"[Validator::Apply][no valid schema]",
         [&] { Validator("x.xsd", std::make_shared<XsdDoc>()).Apply(doc); }},
        {"[Transformer::Apply][no valid stylesheet]", [&] { Transformer().Apply(doc); }},
        {"[Transformer::Apply][no valid stylesheet]",
         [&] { Transformer("x.xsl", std::make_shared<XslDoc>()).Apply(doc); }},
    };
    for (const auto& [message, call] : cases) {
        try {
            call();
            ADD_FAILURE() << message;
        } catch (const RuntimeException& e) {
            EXPECT_EQ(message, e.Message());
        }
    }
    Validator validator("a.xsd", std::make_shared<XsdDoc>(std::string(kSchema)));
    std::vector<std::string> errors;
    EXPECT_TRUE(validator.Apply(doc));
    EXPECT_FALSE(validator.Apply(std::make_shared<XmlDoc>(std::string("<a n='x'/>")),
                                 kvtest::CollectErrors, kvtest::ErrorContext(errors)));
    EXPECT_EQ(1u, errors.size());
}

TEST_F(RuleTest, TransformerKeepsItsParametersAndSurvivesATermination) {
    Transformer transformer("p.xsl", std::make_shared<XslDoc>(std::string(kStylesheet)));
    ParamMap params{{"p", "first"}, {"e", "5"}, {"d", "4"}, {"c", "3"}, {"b", "2"}};
    transformer.set_params(params);
    const ParamMap got = transformer.get_params();
    ASSERT_EQ(5u, got.size());
    std::string keys;
    for (const auto& [key, value] : got) keys += key;
    EXPECT_EQ("bcdep", keys);
    EXPECT_TRUE(got == params);

    auto go = std::make_shared<XmlDoc>(std::string("<go/>"));
    EXPECT_EQ("first", TextOf(transformer.Apply(go)));
    EXPECT_EQ(nullptr, transformer.Apply(std::make_shared<XmlDoc>(std::string("<stop/>"))));
    EXPECT_EQ("first", TextOf(transformer.Apply(go)));
    transformer.set_params({{"p", "second"}});
    EXPECT_EQ("second", TextOf(transformer.Apply(go)));
}
