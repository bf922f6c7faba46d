/*
 * Runs selection expressions against invoice texts and checks which match, which are refused and
 * what is logged, then checks when a rule counts as complete and how its validators and
 * transformers apply. Verdicts are compared with those of the system's regcomp and regexec under
 * the C locale. Expressions that could exhaust stack, memory or time run in a forked child, whose
 * exit status carries the result back. Several tests read the captured log and clear it before the
 * step whose message they look for.
 */
#include <gtest/gtest.h>

#include <regex.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "foundation/Exception.h"
#include "model/Config.h"
#include "model/ConfigParser.h"
#include "model/Rule.h"
#include "tests/support/ModelSupport.h"
#include "tests/support/ProcessGuards.h"

using namespace dorvel::kolvan;
using dorvel::common::RuntimeException;

namespace {

class RuleTest : public kvtest::ModelTest {};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces a sanitizer with these macros, Clang through __has_feature. That test needs an #if
// of its own below, because a preprocessor without __has_feature could not parse the call even
// behind a defined() check.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The attribute n is optional and an xs:int, so n='1' validates while n='x' breaks exactly one
// rule.
const char* const kSchema = R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">
  <xs:element name="a"><xs:complexType><xs:attribute name="n" type="xs:int"/></xs:complexType></xs:element>
</xs:schema>)";

// Writes the parameter p as plain text, or none when it is not set; the inner quotes in the select
// make the default a string and not an element name. A document whose root is stop ends the
// transformation through xsl:message.
const char* const kStylesheet = R"(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="text"/>
  <xsl:param name="p" select="'none'"/>
  <xsl:template match="/">
    <xsl:if test="/stop"><xsl:message terminate="yes">stop</xsl:message></xsl:if>
    <xsl:value-of select="$p"/>
  </xsl:template>
</xsl:stylesheet>)";

std::string Repeat(const std::string& part, size_t times) {
    std::string text;
    for (size_t i = 0; i < times; ++i) text += part;
    return text;
}

// A missing document gives a marker text, so a transformation that failed shows up as a readable
// mismatch and not as a null dereference.
std::string TextOf(const XmlDocPtr& doc) {
    if (!doc) return "<none>";
    // The cast is the usual libxml2 one: a document starts with the same fields as a node. The
    // returned buffer belongs to the caller, so it is copied into the string before it is freed.
    xmlChar* content = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(doc->get_doc()));
    std::string text = content ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
    return text;
}

}  // namespace

TEST_F(RuleTest, SelectionExpressionMatchesAnywhereIgnoringCase) {
    // The text is a std::string because one case holds a NUL byte, which a C string could not
    // carry past that point.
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
        // The same object must give the same verdict again, so a first match may not leave state
        // behind that changes the second.
        EXPECT_EQ(c.match, regex.IsValid(c.text)) << "second call: " << c.expression;
    }
}

TEST_F(RuleTest, BrokenOrEmptyExpression) {
    RuleRegex broken("(unbalanced");
    // The text equals the expression character for character, so a fallback to a literal search
    // would be noticed here.
    EXPECT_FALSE(broken.IsValid("(unbalanced"));
    EXPECT_NE(std::string::npos, Log().find("[RuleRegex::IsValid][regex error: "));
    // The logged reason has to be a real compile error. Success is the reason logged when the
    // expression compiled and merely found nothing, as the next block shows.
    EXPECT_EQ(std::string::npos, Log().find("error: Success]"));

    ClearLog();
    RuleRegex plain("abc");
    EXPECT_FALSE(plain.IsValid("xyz"));
    EXPECT_NE(std::string::npos, Log().find("[RuleRegex::IsValid][regex error: Success]"));

    // Without an expression IsValid throws, unlike a broken expression, which only yields false.
    // Callers can ask Good first.
    RuleRegex empty;
    EXPECT_FALSE(empty.Good());
    try {
        empty.IsValid("text");
        FAIL();
    } catch (const RuntimeException& e) {
        EXPECT_EQ("[RuleRegex::IsValid][empty expression]", e.Message());
    }
}

namespace {

// glibc's verdict under the C locale, as selection expressions were matched
// before; nullopt when glibc does not compile the expression.
std::optional<bool> GlibcMatches(const std::string& expression, const std::string& text) {
    kvtest::ScopedLocale c(LC_ALL, "C");
    regex_t compiled;
    // REG_NEWLINE is left out, so ^ and $ hold only at the ends of the whole text. The compiled
    // form is released below only on the path where regcomp succeeded.
    if (regcomp(&compiled, expression.c_str(), REG_EXTENDED | REG_ICASE) != 0) return std::nullopt;
    // With no match slots requested regexec reports just whether there is a match. It reads a C
    // string, so the text ends at its first NUL here too.
    const bool found = regexec(&compiled, text.c_str(), 0, nullptr, 0) == 0;
    regfree(&compiled);
    return found;
}

// The fixture's invoices, and one of 200 KB made of their records.
std::vector<std::string> Invoices() {
    // Directory order is unspecified, so callers may not rely on the position of an invoice in the
    // result.
    std::vector<std::string> texts;
    for (const auto& entry : std::filesystem::directory_iterator(kvtest::TrustCenter("invoices")))
        texts.push_back(kvtest::ReadFile(entry.path().string()));
    return texts;
}

std::string LargeInvoice() {
    std::string text = kvtest::TrustCenterText("invoices/valid-v4.xml");
    // The new records go in front of the closing tag, which keeps the document well formed. If the
    // tag were not found, insert would throw std::out_of_range, so a changed fixture fails loudly.
    const size_t at = text.find("</invoice:services>");
    std::string records;
    // Counts the original text and the new records together, since they are joined only after the
    // loop. The result reaches 200000 characters and exceeds that by less than one record.
    for (int i = 4; text.size() + records.size() < 200000; ++i)
        records += "        <invoice:record record_id=\"" + std::to_string(i) +
                   "\" code=\"00.0020\" quantity=\"1\" amount=\"9.78\">Konsultation</invoice:record>\n";
    return text.insert(at, records);
}

}  // namespace

TEST_F(RuleTest, ShippedAndPosixExpressionsKeepTheirVerdicts) {
    // Every expression of the shipped and the fixture configuration over every
    // fixture invoice, as glibc decides it.
    std::vector<std::string> expressions;
    for (const std::string& file :
         {kvtest::TrustCenter("kolvan.xml"), std::string(KOLVAN_SOURCE_DIR) + "/resources/kolvan.xml"}) {
        auto config = std::make_shared<Config>();
        ConfigXmlParser().Parse(kvtest::ReadFile(file), config);
        for (const auto& rule : config->get_rules())
            expressions.push_back(rule->get_rule_regex()->get_regex_expression());
    }
    // Guards against a configuration that parses to few or no rules, for which the loops below
    // would pass without comparing much.
    ASSERT_GE(expressions.size(), 4u);
    // Counts the positive verdicts. If nothing matched at all, two engines that both always say no
    // would agree, so at least one match is demanded after the loop.
    size_t matches = 0;
    for (const std::string& expression : expressions) {
        RuleRegex regex(expression);
        // A refused expression also answers false, which could pass for an agreed mismatch; hence
        // refusal is ruled out before verdicts are compared.
        ASSERT_FALSE(regex.Refused()) << expression;
        for (const std::string& invoice : Invoices()) {
            const std::optional<bool> glibc = GlibcMatches(expression, invoice);
            ASSERT_TRUE(glibc.has_value()) << expression;
            EXPECT_EQ(*glibc, regex.IsValid(invoice)) << expression;
            matches += *glibc;
        }
    }
    EXPECT_GT(matches, 0u);
    // POSIX forms that RE2 writes otherwise, on texts that tell them apart.
    const struct {
        // In POSIX {,3} means zero to three, so ^a{,3}b$ takes aab but neither aaaab nor the
        // literal text a{,3}b. Inside brackets a backslash is an ordinary character, so [\.]
        // matches a backslash as well as a dot, and a ] placed first is a member of the set.
        const char* expression;
        std::string text;
    } rows[] = {
        {"^a{,3}b$", "aab"},        {"^a{,3}b$", "aaaab"},      {"^a{,3}b$", "a{,3}b"},
        {"[\\.]x", "\\x"},           {"[\\.]x", ".x"},           {"[\\.]x", "ax"},
        {"[]a]", "]"},               {"[^]a]x", "]x"},           {"[[:alpha:]]{3}[0-9]", "AbC1"},
        {"[[:upper:]]", "a"},        {"a.b", "a\nb"},           {"a[^x]b", "a\nb"},
        {"^second", "first\nsecond"}, {"first$", "first\nsecond"}, {"\\{x\\}", "{X}"},
        {"(a|)+b", "aab"},           {"zsr=\"[a-z][0-9]{6}\"", "<biller ZSR=\"A123456\"/>"},
    };
    for (const auto& row : rows) {
        RuleRegex regex(row.expression);
        ASSERT_FALSE(regex.Refused()) << row.expression;
        const std::optional<bool> glibc = GlibcMatches(row.expression, row.text);
        ASSERT_TRUE(glibc.has_value()) << row.expression;
        EXPECT_EQ(*glibc, regex.IsValid(row.text)) << row.expression << " on " << row.text;
    }
}

TEST_F(RuleTest, ExpressionsOutsideTheLanguageOrTooLargeAreRefused) {
    // The reason is only the start of what the log says after the fixed prefix, so a row can leave
    // the program size open. Repetition counts multiply when nested: three levels of {1,100} allow
    // 1,000,000 copies, although each level alone is within RE2's limit of 1000, which a{1001}
    // exceeds by one. The rows with {1000} and {400} pass that limit and fail on the size of the
    // compiled program.
    const struct {
        std::string expression;
        const char* reason;
    } rows[] = {
        {"(((a?){,30}){,30}){,30}", "invalid repetition size"},  // glibc's regcomp overflowed its stack
        {"((a{1,100}){1,100}){1,100}", "invalid repetition size"},
        {"a{1001}", "invalid repetition size"},
        {"(.*)(.*)(.*)(.*)(.*)\\5\\4\\3\\2\\1Q", "back-reference \\5"},
        {"(a)\\1", "back-reference \\1"},
        {"\\bword", "\\b is no POSIX extended syntax"},
        {"\\<urn\\>", "\\< is no POSIX extended syntax"},
        {"version=\"\\0\"", "\\0 is no POSIX extended syntax"},
        {"\\d{4}", "\\d is no POSIX extended syntax"},
        {"[[.a.]]", "collating elements and equivalence classes"},
        {"(unbalanced", "missing )"},
        {"*a", "no argument for repetition operator"},
        {"(.?){1000}~", "its program of "},
        {"[1-9].{400}~", "its program of "},
        {std::string(2048, 'a'), "its program of "},
    };
    const std::string invoice = kvtest::TrustCenterText("invoices/valid-v4.xml");
    for (const auto& row : rows) {
        // One expression is 2048 characters long, so the trace shows only its beginning.
        SCOPED_TRACE(row.expression.substr(0, 40));
        // Several rows share a reason, so a message left by an earlier row could otherwise satisfy
        // the search.
        ClearLog();
        auto regex = std::make_shared<RuleRegex>(row.expression);
        EXPECT_TRUE(regex->Refused());
        const std::string refused = "[RuleRegex::Compile][selection expression refused, " + std::string(row.reason);
        EXPECT_NE(std::string::npos, Log().find(refused)) << Log();
        EXPECT_NE(std::string::npos, Log().find(" ERROR ")) << Log();
        // The 5000 leading letters would match a{1001} and the row of 2048 letters if those were
        // compiled, so false here shows that a refused expression is not run.
        EXPECT_FALSE(regex->IsValid(std::string(5000, 'a') + invoice));
        Rule rule;
        rule.set_rule_regex(regex);
        EXPECT_FALSE(rule.Good());
    }
    // Back to one of the language: compiled again.
    RuleRegex regex("((a{1,100}){1,100}){1,100}");
    // The same object goes from refused to usable, so setting an expression has to clear the
    // refusal along with the old compiled form.
    regex.set_regex_expression("a+");
    EXPECT_FALSE(regex.Refused());
    EXPECT_TRUE(regex.IsValid("aaa"));
}

namespace {

// What a child process found when it compiled an expression and matched it.
enum class Outcome { kRefused = 10, kNoMatch, kMatches, kNoLimit };

// Compiles and matches in a child whose address space may grow by 64 MB and
// which may use 10 s of processor time: limits that only a runaway reaches
// (glibc took 70 s for (.*)~ over 200 KB), whatever else the machine does.
std::string InChild(const std::string& expression, const std::string& text) {
    // The child gets its own copy of the address space, so both strings can be used there as they
    // are, and a crash or an exhausted limit cannot take the test process down.
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        struct rlimit cpu {10, 10};
        // The child leaves through _exit and not exit, so it neither runs the parent's exit
        // handlers nor writes out buffered output that it inherited.
        if (setrlimit(RLIMIT_CPU, &cpu) != 0) _exit(int(Outcome::kNoLimit));
        if (!kSanitized) {
            // (A sanitizer's shadow memory makes an address-space cap meaningless.)
            std::FILE* status = std::fopen("/proc/self/status", "r");
            // Stays zero when the status file cannot be opened or has no VmSize line. The check
            // further down then reports that no limit was set and does not run the expression
            // unlimited.
            size_t kib = 0;
            char line[256];
            while (status && std::fgets(line, sizeof line, status))
                if (std::sscanf(line, "VmSize: %zu kB", &kib) == 1) break;
            if (status) std::fclose(status);
            struct rlimit space {};
            // The cap is the current size plus 64 MB, because an absolute one could lie below what
            // the process already maps. With a VmSize of 100000 kB it is 102400000 + 67108864 =
            // 169508864 bytes.
            space.rlim_cur = space.rlim_max = kib * 1024 + (size_t(64) << 20);
            if (kib == 0 || setrlimit(RLIMIT_AS, &space) != 0) _exit(int(Outcome::kNoLimit));
        }
        // Built only after the limits are in place, because compiling alone can be the runaway.
        RuleRegex regex(expression);
        // The outcome travels as the exit status. The values start at 10, which keeps them apart
        // from the common statuses 0 and 1.
        _exit(int(regex.Refused() ? Outcome::kRefused : regex.IsValid(text) ? Outcome::kMatches : Outcome::kNoMatch));
    }
    int status = 0;
    // A signal may interrupt the wait before the child has ended; only then is it repeated.
    // Waiting also reaps the child, so no zombie remains.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Looked at first, because the exit status has a meaning only for a child that ended by
    // itself. Running into the processor limit ends up here.
    if (WIFSIGNALED(status)) return std::string("killed by signal ") + strsignal(WTERMSIG(status));
    // The underlying type of Outcome is int, so a status without a matching enumerator is still a
    // valid value. It passes through the switch to the return below, for instance as exit 1.
    switch (Outcome(WEXITSTATUS(status))) {
        case Outcome::kRefused: return "refused";
        case Outcome::kNoMatch: return "no match";
        case Outcome::kMatches: return "matches";
        case Outcome::kNoLimit: return "no limit set";
    }
    return "exit " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

TEST_F(RuleTest, HostileExpressionsNeitherCrashNorHang) {
    const std::string invoice = LargeInvoice();
    // The outcome is the text InChild returns, so a crash or a timeout appears in the failure
    // message by the name of its signal. The rows that end in ~ look for a character the invoice
    // is expected not to hold, which makes a backtracking matcher try all the ways to split the
    // text.
    const struct {
        std::string expression;
        const char* outcome;
    } rows[] = {
        {"(((a?){,30}){,30}){,30}", "refused"},
        {"(.*)~", "no match"},
        {"(.*)(.*)(.*)(.*)(.*)~", "no match"},
        {"((a{1,100}){1,100}){1,100}", "refused"},
        {"((a?){0,30}){0,30}~", "refused"},
        {"((.?){0,15}){0,15}~", "refused"},
        {"(x+x+)+y", "no match"},
        {"((((((((((.*)*)*)*)*)*)*)*)*)*)*~", "no match"},
        {"(.{1,10}){10}~", "no match"},
        {"[0-9a-f].{240}~", "no match"},
        {"(.*<){100}~", "no match"},
        {"(.*)(.*)(.*)(.*)(.*)(.*)(.*)(.*)" + Repeat("(|a)*", 30) + "invoice:record", "matches"},
    };
    for (const auto& row : rows) EXPECT_EQ(row.outcome, InChild(row.expression, invoice)) << row.expression;
}

TEST_F(RuleTest, ChangedExpressionIsCompiledAgain) {
    RuleRegex regex("alpha");
    EXPECT_TRUE(regex.IsValid("alpha"));
    // The regex has already matched with its old expression, so a compiled form kept from then
    // would still accept alpha.
    regex.set_regex_expression("beta");
    EXPECT_EQ("beta", regex.get_regex_expression());
    EXPECT_FALSE(regex.IsValid("alpha"));
    EXPECT_TRUE(regex.IsValid("beta"));
    // Goes through an expression that does not compile and on to a good one: the failure must not
    // stick to the object.
    regex.set_regex_expression("(");
    EXPECT_FALSE(regex.IsValid("("));
    regex.set_regex_expression("gamma");
    EXPECT_TRUE(regex.IsValid("gamma"));
}

TEST_F(RuleTest, SelectionDoesNotDependOnTheProcessLocale) {
    // An ISO-8859-1 text is no valid UTF-8: under a UTF-8 locale '.' would not
    // match its 0xFC byte.
    const std::string latin1 = "<city>Z\xFCrich</city>";
    // One regex is built before the locale changes and another after it, so neither the locale at
    // construction nor the one at matching may influence the verdict.
    RuleRegex regex("Z.rich");
    kvtest::ScopedLocale utf8(LC_ALL, "C.UTF-8");
    if (!utf8.ok()) GTEST_SKIP() << "no C.UTF-8 locale";
    EXPECT_TRUE(regex.IsValid(latin1));
    RuleRegex fresh("z.RICH");
    EXPECT_TRUE(fresh.IsValid(latin1));
}

TEST_F(RuleTest, GoodNamesTheFirstIncompletePart) {
    auto schema = std::make_shared<XsdDoc>(std::string(kSchema));
    // Well-formed XML that is no schema: the document parses, but no schema can be compiled from
    // it.
    auto broken = std::make_shared<XsdDoc>(std::string("<no-schema/>"));
    auto stylesheet = std::make_shared<XslDoc>(std::string(kStylesheet));
    // Each call builds a new rule with its own validators and transformers, because the cases
    // damage them. The schema and the stylesheet are shared, so a case may swap a document but
    // must not alter one. No selection expression is set, and the rule still counts as good.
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
    // The log lines are matched to the character. An absent entry or an empty name leaves nothing
    // between two blanks, and the transformer line has two blanks in front of its name.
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
    // Shows that the undamaged rule passes, so each failure below comes from the one thing its
    // case changes.
    EXPECT_TRUE(complete()->Good());
    for (const auto& c : cases) {
        auto rule = complete();
        c.breakIt(*rule);
        ClearLog();
        EXPECT_FALSE(rule->Good()) << c.what;
        const std::string log = Log();
        EXPECT_NE(std::string::npos, log.find(c.line)) << c.what << ": " << log;
        // The first and the last occurrence coincide only if the tag is there once: Good stops at
        // the first incomplete part and does not list the others.
        EXPECT_EQ(log.find("[Rule::Good]"), log.rfind("[Rule::Good]")) << "one line: " << c.what;
    }
}

TEST_F(RuleTest, ApplyNeedsCompiledDocuments) {
    auto doc = std::make_shared<XmlDoc>(std::string("<a n='1'/>"));
    // Covers both ways to lack a compiled document: none given at all, and one given that was
    // never loaded. Both must throw with the same message.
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
            // A non-fatal failure, so the remaining calls are still tried.
            ADD_FAILURE() << message;
        } catch (const RuntimeException& e) {
            EXPECT_EQ(message, e.Message());
        }
    }
    Validator validator("a.xsd", std::make_shared<XsdDoc>(std::string(kSchema)));
    std::vector<std::string> errors;
    EXPECT_TRUE(validator.Apply(doc));
    // The errors go to the handler passed in, which appends them to the vector through its
    // context; the call itself just returns false.
    EXPECT_FALSE(validator.Apply(std::make_shared<XmlDoc>(std::string("<a n='x'/>")),
                                 kvtest::CollectErrors, kvtest::ErrorContext(errors)));
    EXPECT_EQ(1u, errors.size());
}

TEST_F(RuleTest, TransformerKeepsItsParametersAndSurvivesATermination) {
    Transformer transformer("p.xsl", std::make_shared<XslDoc>(std::string(kStylesheet)));
    // Given out of key order on purpose of the check below: read back, the keys come in sorted
    // order as bcdep, with none lost.
    ParamMap params{{"p", "first"}, {"e", "5"}, {"d", "4"}, {"c", "3"}, {"b", "2"}};
    transformer.set_params(params);
    const ParamMap got = transformer.get_params();
    ASSERT_EQ(5u, got.size());
    std::string keys;
    for (const auto& [key, value] : got) keys += key;
    EXPECT_EQ("bcdep", keys);
    EXPECT_TRUE(got == params);

    auto go = std::make_shared<XmlDoc>(std::string("<go/>"));
    // The value arrives as text. Evaluated as an XPath expression, first would select child
    // elements of that name and yield nothing.
    EXPECT_EQ("first", TextOf(transformer.Apply(go)));
    // Termination by the stylesheet gives a null result, not an exception. The next call repeats
    // the earlier input to show that the transformer and its stylesheet remain usable.
    EXPECT_EQ(nullptr, transformer.Apply(std::make_shared<XmlDoc>(std::string("<stop/>"))));
    EXPECT_EQ("first", TextOf(transformer.Apply(go)));
    // New parameters replace the old ones and take effect without loading the stylesheet again.
    transformer.set_params({{"p", "second"}});
    EXPECT_EQ("second", TextOf(transformer.Apply(go)));
}
