/*
 * Checks the parts a rule is put together from: the selection expression that a text has to match,
 * the validators that hold a document against a schema and the transformers that run a stylesheet
 * on it. The expression tests cover what matches and what is refused for its cost or a
 * back-reference. Forked children with a capped address space then show that costly accepted
 * expressions still compile in little memory. The remaining tests cover how Rule::Good reports an
 * incomplete rule and how Apply behaves with and without compiled documents. Many checks search
 * the log, so a test clears it before the step whose lines it looks for.
 */
#include <gtest/gtest.h>

#include <regex.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <stdexcept>

#include "foundation/Exception.h"
#include "model/Rule.h"
#include "tests/support/ModelSupport.h"
#include "tests/support/ProcessGuards.h"

using namespace dorvel::kolvan;
using dorvel::common::RuntimeException;

namespace {

class RuleTest : public kvtest::ModelTest {};

// The attribute is typed xs:int, so n='1' passes and n='x' gives exactly one validation error,
// which ApplyNeedsCompiledDocuments counts.
const char* const kSchema = R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">
  <xs:element name="a"><xs:complexType><xs:attribute name="n" type="xs:int"/></xs:complexType></xs:element>
</xs:schema>)";

// The text output is just the value of p, so a test can read back which parameter value arrived. A
// document whose root is stop ends the transformation through xsl:message, which is the way to
// provoke a failed run without a broken stylesheet.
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

std::string TextOf(const XmlDocPtr& doc) {
    if (!doc) return "<none>";
    xmlChar* content = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(doc->get_doc()));
    // Copies the content before it is released: xmlNodeGetContent hands its buffer to the caller,
    // who has to free it with xmlFree.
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
    // Without REG_NEWLINE the anchors stand for the ends of the whole text, not of a line, so
    // "^second" and "first$" both fail on "first\nsecond". The NUL row needs the explicit length
    // 7, since a plain literal would be cut at the NUL before the expression ever saw it.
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
        // Asked twice on the same object, because a match must leave nothing behind that changes
        // the next answer.
        EXPECT_EQ(c.match, regex.IsValid(c.text)) << "second call: " << c.expression;
    }
}

TEST_F(RuleTest, BrokenOrEmptyExpression) {
    RuleRegex broken("(unbalanced");
    EXPECT_FALSE(broken.IsValid("(unbalanced"));
    EXPECT_NE(std::string::npos, Log().find("[RuleRegex::IsValid][regex error: "));
    // A broken expression has to be logged with its own error text. "Success" is what a plain
    // mismatch logs, as the next block shows, so the two cases can be told apart in the log.
    EXPECT_EQ(std::string::npos, Log().find("error: Success]"));

    ClearLog();
    RuleRegex plain("abc");
    // A valid expression that does not match writes a log line as well, so a line from IsValid
    // alone does not mean that the expression is broken.
    EXPECT_FALSE(plain.IsValid("xyz"));
    EXPECT_NE(std::string::npos, Log().find("[RuleRegex::IsValid][regex error: Success]"));

    // An object without an expression is a third case: IsValid throws instead of returning false,
    // so callers can ask Good() first.
    RuleRegex empty;
    EXPECT_FALSE(empty.Good());
    try {
        empty.IsValid("text");
        FAIL();
    } catch (const RuntimeException& e) {
        EXPECT_EQ("[RuleRegex::IsValid][empty expression]", e.Message());
    }
}

// Several limits are pinned by neighbouring rows: 4096 copies of a character pass and 4097 do not,
// 2048 literal characters pass and 2049 do not, 800 empty groups pass and 801 do not. Nested
// repetitions multiply: "((a{1,100}){1,100}){1,100}" is short to write but stands for up to 100 *
// 100 * 100 = 1,000,000 copies. Whoever moves a limit has to move its rows here, and the matching
// rows of the memory test below.
TEST_F(RuleTest, ExpressionsTooCostlyToCompileAreRefused) {
    const struct {
        std::string expression;
        bool refused;
    } rows[] = {
        {"urn:kolvan:invoice:4\\.0", false},
        {"timestamp=\"([0-9]{9,13})\"", false},
        {"a{1,1601}", false},
        {"a{1,2000}", true},  // 2000 optional copies: 34 MB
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
        // Optional copies, loops, alternatives and groups: the compiler's
        // work grows with the square of their number.
        {"(.{0,1598})", false},
        {"(.{0,1599})", true},
        {"(.{0,4095})", true},  // 216 MB
        {"((a?){0,19}){0,19}", false},
        {"((a?){0,60}){0,60}", true},  // 1.7 GB
        {"(.*){0,800}", true},
        {"(a|b){0,400}", false},
        {"(a|b){0,401}", true},
        {Repeat("()", 800), false},
        {Repeat("()", 801), true},
        // Anchors: what can follow one without a character is copied for it.
        {"^<\\?xml.*urn:kolvan:invoice:4\\.0$", false},
        {"\\<urn\\>", false},
        {"\\b\\b\\b\\b(a?){0,29}", false},
        {"\\b\\b\\b\\b(a?){0,30}", true},
        {"\\b\\b\\b\\b\\b", true},  // ten anchors
        {"\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b(.{0,2000})", true},  // 370 MB
        {"(\\b(a|)){0,30}", true},  // 670 MB
        {"^(.{0,1000})", true},
    };
    for (const auto& row : rows) {
        // Shortened, because some rows are thousands of characters long and would bury the failure
        // message.
        SCOPED_TRACE(row.expression.substr(0, 40));
        ClearLog();
        const auto start = std::chrono::steady_clock::now();
        auto regex = std::make_shared<RuleRegex>(row.expression);
        EXPECT_EQ(row.refused, regex->Refused());
        // Searched before IsValid is called, so the refusal has to be logged without waiting for
        // the first match.
        EXPECT_EQ(row.refused, Log().find("[RuleRegex::Compile][selection expression refused") != std::string::npos);
        if (row.refused) {
            // Refused before compiling: at once, and it matches nothing.
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
            // 5000 letters would satisfy rows such as "a{4097}" or "a{1,2000}" if they were
            // compiled, so false here comes from the refusal and not from the text.
            EXPECT_FALSE(regex->IsValid(std::string(5000, 'a')));
            Rule rule;
            rule.set_rule_regex(regex);
            EXPECT_FALSE(rule.Good());
        }
    }
    // Back to a cheap one: compiled again.
    RuleRegex regex("((a{1,100}){1,100}){1,100}");
    // The refusal belongs to the expression and not to the object: setting another one lifts it.
    regex.set_regex_expression("a+");
    EXPECT_FALSE(regex.Refused());
    EXPECT_TRUE(regex.IsValid("aaa"));
}

TEST_F(RuleTest, BackReferencesAreRefused) {
    // Matching a back-reference backtracks: this one ran for minutes on a
    // 1.7 KB invoice.
    const std::string invoice = kvtest::TrustCenterText("invoices/valid-v4.xml");
    // The expressions are C++ literals, so "a\\\\1" reaches the compiler as a\\1: the first
    // backslash escapes the second and the 1 is a plain digit. A reference is refused even when
    // its group does not exist, as with \9 after a single group.
    const struct {
        const char* expression;
        bool refused;
    } rows[] = {
        {"(.*)(.*)(.*)(.*)(.*)\\5\\4\\3\\2\\1Q", true},
        {"(a)\\1", true},
        {"(<[a-z]+>).*\\9", true},
        {"([a-z]+)[0-9]{2}\\1{0,3}", true},
        {"[\\1]", false},          // in a bracket expression the backslash is a character
        {"a\\\\1", false},         // an escaped backslash, then the digit
        {"version=\"\\0\"", false},  // \0 is no back-reference
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expression);
        ClearLog();
        auto regex = std::make_shared<RuleRegex>(row.expression);
        EXPECT_EQ(row.refused, regex->Refused());
        // The log line has to carry the whole expression, so that whoever maintains the rules can
        // find the one at fault.
        const bool logged =
            Log().find("[RuleRegex::Compile][selection expression refused, it holds a back-reference: " +
                       std::string(row.expression) + "]") != std::string::npos;
        EXPECT_EQ(row.refused, logged) << Log();
        if (!row.refused) continue;
        EXPECT_NE(std::string::npos, Log().find(" ERROR ")) << Log();
        const auto start = std::chrono::steady_clock::now();
        // A refused expression must answer without matching at all; the time limit below would
        // expose a backtracking run.
        EXPECT_FALSE(regex->IsValid(invoice));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        Rule rule;
        rule.set_rule_regex(regex);
        EXPECT_FALSE(rule.Good());
    }
}

namespace {

// What a child process found when it compiled an expression.
enum class Compiled { kMatches, kRefused, kNoMatch, kOutOfMemory, kTooSlow, kNoLimit };

// Turns the outcome into words, so that a failed EXPECT_STREQ prints more than a number. The
// switch has no default: a value that is no enumerator, such as the -1 CompileUnderCap returns for
// a child that did not exit normally, falls through to "child failed".
const char* Name(Compiled outcome) {
    switch (outcome) {
        case Compiled::kMatches: return "compiled, matches";
        case Compiled::kRefused: return "refused";
        case Compiled::kNoMatch: return "compiled, no match";
        case Compiled::kOutOfMemory: return "out of memory";
        case Compiled::kTooSlow: return "compiled too slowly";
        case Compiled::kNoLimit: return "no limit set";
    }
    return "child failed";
}

// The address space of the calling process in bytes, 0 when unknown.
size_t AddressSpace() {
    // The kernel reports the size in kB in the VmSize line: 20480 there gives 20480 * 1024 =
    // 20,971,520 bytes. If the file cannot be opened or has no such line the result is 0, which
    // the caller takes as a reason to give up.
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return 0;
    char line[256];
    size_t kib = 0;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmSize: %zu kB", &kib) == 1) break;
    std::fclose(status);
    return kib * 1024;
}

// Processor time, user and system together, instead of elapsed time, so waiting for a busy machine
// does not count. With 1 s and 250000 µs in user mode and 500000 µs in the system the result is
// 1.75.
double CpuSeconds() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Compiles the expression in a child process whose address space may grow by
// `room` bytes beyond what it held at the fork: as a selection expression, or
// with regcomp directly when raw. Matched against the text.
Compiled CompileUnderCap(const std::string& expression, const std::string& text, size_t room,
                         bool raw = false) {
    // The work is done in a child because a lowered hard limit cannot simply be raised again, and
    // because running out of memory must not take the test program down.
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        const size_t base = AddressSpace();
        struct rlimit limit {};
        // RLIMIT_AS caps the total address space and not its growth, so what the process already
        // holds is added. At 100 MiB held and 48 MiB of room the cap is 148 MiB.
        limit.rlim_cur = limit.rlim_max = base + room;
        // With an unknown base the cap would be too tight to mean anything, so this ends with an
        // outcome of its own. _exit is used throughout the child: a normal exit would run the exit
        // handlers and flush the output buffers inherited from the parent.
        if (base == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(int(Compiled::kNoLimit));
        // Taken once the limit is in place, so the difference covers compiling and matching and
        // not the setup.
        const double before = CpuSeconds();
        Compiled outcome;
        if (raw) {
            regex_t compiled;
            // Uses the extended syntax and ignores case, as the selection expression does, so both
            // ways face a comparable task. REG_ESPACE is regcomp's code for exhausted memory, and
            // this branch is the one source of kOutOfMemory. The compiled expression is not freed,
            // since the process ends a few lines further on.
            const int result = regcomp(&compiled, expression.c_str(), REG_EXTENDED | REG_ICASE);
            outcome = result == REG_ESPACE ? Compiled::kOutOfMemory
                      : result != 0        ? Compiled::kNoMatch
                      : regexec(&compiled, text.c_str(), 0, nullptr, 0) == 0 ? Compiled::kMatches
                                                                              : Compiled::kNoMatch;
        } else {
            RuleRegex regex(expression);
            outcome = regex.Refused() ? Compiled::kRefused
                      : regex.IsValid(text) ? Compiled::kMatches
                                            : Compiled::kNoMatch;
        }
        // Ten times what the limits allow, so that a busy machine never fails it.
        if (outcome == Compiled::kMatches && CpuSeconds() - before > 1.0) outcome = Compiled::kTooSlow;
        // The exit status is the only channel back to the parent, which turns it into the
        // enumerator again. The enumerators therefore have to stay within 0 to 255.
        _exit(int(outcome));
    }
    int status = 0;
    // A signal can interrupt the wait before the child is done; EINTR then means to wait again.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A child that a signal ended, for instance by abort after an uncaught exception, has no exit
    // status to read.
    if (!WIFEXITED(status)) return Compiled(-1);
    return Compiled(WEXITSTATUS(status));
}

}  // namespace

TEST_F(RuleTest, AcceptedExpressionsCompileInAFewTensOfMegabytes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory makes an address-space cap meaningless";
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    // Asked in a nested #if, because a compiler without __has_feature could not parse the call in
    // the same condition as the defined() test.
    GTEST_SKIP() << "a sanitizer's shadow memory makes an address-space cap meaningless";
#endif
#endif
    // 48 MiB, or 50,331,648 bytes, beyond what the child holds at the start.
    constexpr size_t kRoom = size_t(48) << 20;
    // The costliest expressions the limits let through, each of its kind.
    const struct {
        std::string expression;
        // Has to match, since the loop expects kMatches. An expression made of optional parts
        // matches the empty string, so "x" will do for it; rows that need a word boundary get "a",
        // which has one on either side.
        std::string text;
    } accepted[] = {
        {std::string(2048, 'a'), std::string(2048, 'a')},
        {"a{4096}", std::string(4096, 'a')},
        {"(ab){1000}x", Repeat("ab", 1000) + "x"},
        {"(.{0,1598})", "x"},
        {"([^a]{0,1598})", "x"},
        {"a{1,1601}", "a"},
        {"((a?){0,19}){0,19}", "x"},
        {"((((a?){0,4}){0,4}){0,4}){0,5}", "x"},
        {"(a|b){0,400}", "x"},
        {Repeat("()", 800), "x"},
        {Repeat("(a|)", 400), "x"},
        {"\\b\\b\\b\\b(a?){0,29}", "a"},
        {"((\\b|\\B)(a|){0,8}){0,2}", "a"},
        {"(^|$|\\b)((a?){0,5}){0,5}", "a"},
        {"(\\b(a|){0,6}){0,4}", "a"},
        {"^<\\?xml.*urn:kolvan:invoice:4\\.0", kvtest::TrustCenterText("invoices/valid-v4.xml")},
    };
    for (const auto& row : accepted) {
        SCOPED_TRACE(row.expression.substr(0, 40));
        EXPECT_STREQ(Name(Compiled::kMatches), Name(CompileUnderCap(row.expression, row.text, kRoom)));
    }
    // Refused: compiled as they are, they need more than the cap.
    for (const char* expression :
         {"(.{0,4095})", "((a?){0,60}){0,60}", "\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b(.{0,2000})"}) {
        SCOPED_TRACE(expression);
        EXPECT_STREQ(Name(Compiled::kRefused), Name(CompileUnderCap(expression, "x", kRoom)));
        // The same expression goes to regcomp directly under the same cap. That it runs out of
        // memory there shows that the refusal is needed and not merely cautious.
        EXPECT_STREQ(Name(Compiled::kOutOfMemory), Name(CompileUnderCap(expression, "x", kRoom, true)));
    }
}

TEST_F(RuleTest, ChangedExpressionIsCompiledAgain) {
    RuleRegex regex("alpha");
    EXPECT_TRUE(regex.IsValid("alpha"));
    regex.set_regex_expression("beta");
    EXPECT_EQ("beta", regex.get_regex_expression());
    EXPECT_FALSE(regex.IsValid("alpha"));
    EXPECT_TRUE(regex.IsValid("beta"));
    // A broken expression in between must not stick: the next valid one has to be compiled and to
    // match.
    regex.set_regex_expression("(");
    EXPECT_FALSE(regex.IsValid("("));
    regex.set_regex_expression("gamma");
    EXPECT_TRUE(regex.IsValid("gamma"));
}

TEST_F(RuleTest, SelectionDoesNotDependOnTheProcessLocale) {
    // An ISO-8859-1 text is no valid UTF-8: under a UTF-8 locale '.' would not
    // match its 0xFC byte.
    const std::string latin1 = "<city>Z\xFCrich</city>";
    // One expression is set up before the locale changes and one after it, so neither order may
    // let the locale reach the matching.
    RuleRegex regex("Z.rich");
    kvtest::ScopedLocale utf8(LC_ALL, "C.UTF-8");
    if (!utf8.ok()) GTEST_SKIP() << "no C.UTF-8 locale";
    EXPECT_TRUE(regex.IsValid(latin1));
    RuleRegex fresh("z.RICH");
    EXPECT_TRUE(fresh.IsValid(latin1));
}

TEST_F(RuleTest, GoodNamesTheFirstIncompletePart) {
    auto schema = std::make_shared<XsdDoc>(std::string(kSchema));
    // Well-formed XML that is no schema: the document object exists, but nothing was compiled from
    // it.
    auto broken = std::make_shared<XsdDoc>(std::string("<no-schema/>"));
    auto stylesheet = std::make_shared<XslDoc>(std::string(kStylesheet));
    // Builds a new rule for each case, so the damage of one case does not reach the next. The
    // schema and stylesheet objects are shared between the rules, which is why the cases swap
    // pointers and never alter a document. No selection expression is set, and the rule still
    // counts as good.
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
        // Compared to the letter, including the two spaces before t.xsl. A missing validator entry
        // and one without a name both leave the name blank in the line.
        const char* line;
    };
    const Case cases[] = {
        {"no validators", [](Rule& r) { r.get_validators().clear(); }, "[Rule::Good][validators empty]"},
        {"second schema not compiled",
         [&](Rule& r) {
             // The first validator stays intact, so Good has to go on to the second entry to find
             // the fault.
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
    // The untouched rule has to pass first, or the failures below would prove nothing about the
    // part that was changed.
    EXPECT_TRUE(complete()->Good());
    for (const auto& c : cases) {
        auto rule = complete();
        c.breakIt(*rule);
        ClearLog();
        EXPECT_FALSE(rule->Good()) << c.what;
        const std::string log = Log();
        EXPECT_NE(std::string::npos, log.find(c.line)) << c.what << ": " << log;
        // First and last occurrence coincide when there is a single line: Good stops at the first
        // incomplete part.
        EXPECT_EQ(log.find("[Rule::Good]"), log.rfind("[Rule::Good]")) << "one line: " << c.what;
    }
}

TEST_F(RuleTest, ApplyNeedsCompiledDocuments) {
    auto doc = std::make_shared<XmlDoc>(std::string("<a n='1'/>"));
    // Both ways of lacking a compiled document are covered for either class: no document object at
    // all, and an object that was created empty. They have to end in the same message.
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
            // Records the failure without leaving the test, so the remaining cases still run.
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
    // Given out of order on purpose: walking through the result yields b, c, d, e, p, whatever the
    // order of insertion. The stylesheet declares p alone, so the other four also show that
    // undeclared parameters do no harm.
    ParamMap params{{"p", "first"}, {"e", "5"}, {"d", "4"}, {"c", "3"}, {"b", "2"}};
    transformer.set_params(params);
    const ParamMap got = transformer.get_params();
    ASSERT_EQ(5u, got.size());
    std::string keys;
    for (const auto& [key, value] : got) keys += key;
    EXPECT_EQ("bcdep", keys);
    EXPECT_TRUE(got == params);

    auto go = std::make_shared<XmlDoc>(std::string("<go/>"));
    // The value has to arrive as a string. Taken as an XPath expression, first would select child
    // elements of that name, and the output would be empty.
    EXPECT_EQ("first", TextOf(transformer.Apply(go)));
    // The terminated run gives a null pointer and no exception. The call after it shows that the
    // same transformer, parameters included, can still be used.
    EXPECT_EQ(nullptr, transformer.Apply(std::make_shared<XmlDoc>(std::string("<stop/>"))));
    EXPECT_EQ("first", TextOf(transformer.Apply(go)));
    transformer.set_params({{"p", "second"}});
    EXPECT_EQ("second", TextOf(transformer.Apply(go)));
}
