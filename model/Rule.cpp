#include "model/Rule.h"

#include <locale.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "foundation/Exception.h"
#include "foundation/Log.h"

namespace dorvel {
namespace kolvan {

using common::RuntimeException;

namespace {

// Switches the calling thread to the C locale for its lifetime.
class CLocaleScope {
public:
    CLocaleScope() {
        static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
        if (c_locale) previous_ = uselocale(c_locale);
    }
    ~CLocaleScope() {
        if (previous_) uselocale(previous_);
    }
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

private:
    locale_t previous_ = static_cast<locale_t>(0);
};

// What an expression may cost at most. glibc's compiler copies what a bounded
// repetition repeats once per repetition, nested bounds multiplying: a short
// expression such as ((a{1,100}){1,100}){1,100} takes seconds and gigabytes.
// It also works out, for every node of the automaton, the nodes reachable from
// it without consuming a character (the empty moves of optional parts, loops,
// alternatives, groups and anchors); that work grows with the square of the
// number of such nodes: (.{0,4095}) has 4095 of them and takes hundreds of
// megabytes, ((a?){0,60}){0,60} has 14,000 and takes gigabytes. The limits
// keep every accepted expression within about 40 MB and a few hundredths of a
// second (rule_test compiles the costliest ones under an address-space cap).
constexpr size_t kMaxExpressionLength = 2048;
constexpr size_t kMaxExpressionWeight = 4096;
constexpr size_t kMaxEmptyMoves = 1600;
// An anchor has the compiler copy, for its condition, every node that can
// follow it without consuming a character, along every path of empty moves:
// the work grows with the cube of those nodes and with each further anchor
// (\b{16}(.{0,2000}) takes 370 MB, (\b(a|)){0,30} 670 MB).
constexpr size_t kMaxAnchors = 8;
constexpr size_t kMaxAnchoredEmptyMoves = 128;

// What an expression costs to compile, roughly, and whether it holds a
// back-reference.
struct ExpressionCost {
    size_t weight = 0;      // automaton nodes, every copy counted
    size_t emptyMoves = 0;  // automaton nodes left without consuming a character
    size_t anchors = 0;     // ^ $ \< \> \` \' count one, \b \B two
    bool backReference = false;
};

// Every atom and every end of a group counts one node, a bounded repetition
// multiplies the atom or group before it by its upper bound (by its lower
// bound plus one when open), every optional copy, loop and alternative adds a
// node. Those nodes and the anchors count among the empty moves, and so do the
// ends of every group when there is any other empty move (they lie in the
// closures of the optional copies that hold them). The counts saturate far
// above the limits. A back-reference (a backslash and a digit outside a
// bracket expression) is no part of POSIX extended syntax but glibc takes it,
// and matching it backtracks without bound.
ExpressionCost CostOf(const std::string& e) {
    constexpr size_t kCap = size_t(1) << 40;
    const auto add = [](size_t a, size_t b) -> size_t { return a + b < kCap ? a + b : kCap; };
    const auto times = [](size_t a, size_t b) { return a != 0 && b > kCap / a ? kCap : a * b; };
    struct Part {
        size_t weight = 0;
        size_t empty = 0;
        size_t anchors = 0;
        bool nullable = true;  // can match the empty text
        size_t ends = 0;       // ends of groups that cannot match the empty text
    };
    struct Group {
        Part sum;
        Part last;                    // the last atom or group, which a repetition repeats
        bool before_nullable = true;  // every part of the branch before the last one
        bool branch_nullable = false; // some earlier branch of the group
    };
    ExpressionCost cost;
    std::vector<Group> stack(1);
    const auto atom = [&](Part part) {
        Group& g = stack.back();
        g.before_nullable = g.before_nullable && g.last.nullable;
        g.last = part;
        g.sum.weight = add(g.sum.weight, part.weight);
        g.sum.empty = add(g.sum.empty, part.empty);
        g.sum.anchors = add(g.sum.anchors, part.anchors);
        g.sum.ends = add(g.sum.ends, part.ends);
    };
    // The last part becomes `copies` copies of itself and `extra` empty moves.
    const auto repeat = [&](size_t copies, size_t extra, bool optional) {
        Group& g = stack.back();
        const Part repeated{add(times(g.last.weight, copies), extra),
                            add(times(g.last.empty, copies), extra), times(g.last.anchors, copies),
                            optional || g.last.nullable, times(g.last.ends, copies)};
        g.sum.weight = add(g.sum.weight - g.last.weight, repeated.weight);
        g.sum.ends = add(g.sum.ends - g.last.ends, repeated.ends);
        g.sum.empty = add(g.sum.empty - g.last.empty, repeated.empty);
        g.sum.anchors = add(g.sum.anchors - g.last.anchors, repeated.anchors);
        g.last = repeated;
    };
    for (size_t i = 0; i < e.size(); ++i) {
        const char c = e[i];
        if (c == '\\') {
            ++i;
            const char next = i < e.size() ? e[i] : '\0';
            if (next >= '1' && next <= '9') cost.backReference = true;
            if (next == 'b' || next == 'B') {
                atom({3, 3, 2, true});  // a choice of two anchors
            } else if (next == '<' || next == '>' || next == '`' || next == '\'') {
                atom({1, 1, 1, true});
            } else {
                atom({1, 0, 0, false});
            }
        } else if (c == '[') {
            size_t j = i + 1;
            if (j < e.size() && e[j] == '^') ++j;
            if (j < e.size() && e[j] == ']') ++j;
            while (j < e.size() && e[j] != ']') {
                if (e[j] == '[' && j + 1 < e.size() && (e[j + 1] == ':' || e[j + 1] == '.' || e[j + 1] == '=')) {
                    const size_t close = e.find(std::string(1, e[j + 1]) + "]", j + 2);
                    j = close == std::string::npos ? e.size() : close + 2;
                } else {
                    ++j;
                }
            }
            i = j;
            atom({1, 0, 0, false});
        } else if (c == '(') {
            stack.emplace_back();
        } else if (c == ')' && stack.size() > 1) {
            const Group inner = stack.back();
            stack.pop_back();
            const bool nullable =
                inner.branch_nullable || (inner.before_nullable && inner.last.nullable);
            atom({add(inner.sum.weight, 2), add(inner.sum.empty, nullable ? 2 : 0),
                  inner.sum.anchors, nullable, add(inner.sum.ends, nullable ? 0 : 2)});
        } else if (c == '+') {
            repeat(2, 1, false);
        } else if (c == '*' || c == '?') {
            // Kept as one loop or one choice: nothing copied.
            repeat(1, 1, true);
        } else if (c == '|') {
            Group& g = stack.back();
            g.branch_nullable = g.branch_nullable || (g.before_nullable && g.last.nullable);
            g.before_nullable = true;
            g.last = Part{};
            g.sum.weight = add(g.sum.weight, 1);
            g.sum.empty = add(g.sum.empty, 1);
        } else if (c == '^' || c == '$') {
            atom({1, 1, 1, true});
        } else if (c == '{') {
            size_t j = i + 1, low = 0, high = 0;
            bool digits = false, comma = false, highDigits = false;
            while (j < e.size() && std::isdigit(static_cast<unsigned char>(e[j]))) {
                low = std::min<size_t>(low * 10 + size_t(e[j++] - '0'), 1000000);
                digits = true;
            }
            if (j < e.size() && e[j] == ',') {
                comma = true;
                ++j;
                while (j < e.size() && std::isdigit(static_cast<unsigned char>(e[j]))) {
                    high = std::min<size_t>(high * 10 + size_t(e[j++] - '0'), 1000000);
                    highDigits = true;
                }
            }
            if (digits && j < e.size() && e[j] == '}') {
                if (!comma) {
                    repeat(low, 0, low == 0);
                } else if (highDigits) {
                    const size_t top = std::max(low, high);
                    repeat(top, top - low, low == 0);  // one choice per optional copy
                } else {
                    repeat(low + 1, 1, low == 0);  // the last copy loops
                }
                i = j;
            } else {
                atom({1, 0, 0, false});
            }
        } else {
            atom({1, 0, 0, false});
        }
    }
    size_t ends = 0;
    for (const Group& g : stack) {
        cost.weight = add(cost.weight, g.sum.weight);
        cost.emptyMoves = add(cost.emptyMoves, g.sum.empty);
        cost.anchors = add(cost.anchors, g.sum.anchors);
        ends = add(ends, g.sum.ends);
    }
    // Without any other empty move the ends of groups form no chains; with
    // one, every such end may lie in the closure of every optional copy.
    if (cost.emptyMoves > 0) cost.emptyMoves = add(cost.emptyMoves, ends);
    return cost;
}

std::string RegexErrorText(int code, const regex_t* compiled) {
    char buffer[256];
    regerror(code, compiled, buffer, sizeof buffer);
    return buffer;
}

}  // namespace

// ---------------------------------------------------------------- RuleRegex

RuleRegex::RuleRegex() = default;

RuleRegex::RuleRegex(const std::string& expression) : expression_(expression) { Compile(); }

RuleRegex::~RuleRegex() { Release(); }

void RuleRegex::Release() {
    if (attempted_ && compile_result_ == 0) regfree(&compiled_);
    attempted_ = false;
    compile_result_ = 0;
    refused_ = false;
}

void RuleRegex::Compile() {
    if (expression_.empty()) return;
    const ExpressionCost cost = CostOf(expression_);
    const char* reason = nullptr;
    if (cost.backReference)
        reason = "it holds a back-reference";
    else if (expression_.size() > kMaxExpressionLength || cost.weight > kMaxExpressionWeight ||
             cost.emptyMoves > kMaxEmptyMoves ||
             cost.anchors > kMaxAnchors ||
             (cost.anchors > 0 && cost.emptyMoves > kMaxAnchoredEmptyMoves))
        reason = "too long or too complex";
    refused_ = reason != nullptr;
    if (refused_) {
        // Never compiled: it matches nothing.
        KV_ERROR << "[RuleRegex::Compile][selection expression refused, " << reason << ": "
                 << expression_.substr(0, 200) << (expression_.size() > 200 ? "..." : "") << "]";
        compile_result_ = REG_ESPACE;
        attempted_ = true;
        return;
    }
    CLocaleScope cLocale;
    compile_result_ = regcomp(&compiled_, expression_.c_str(), REG_EXTENDED | REG_ICASE);
    attempted_ = true;
}

void RuleRegex::set_regex_expression(const std::string& expression) {
    if (attempted_ && expression == expression_) return;
    Release();
    expression_ = expression;
    Compile();
}

bool RuleRegex::IsValid(const std::string& text) {
    if (expression_.empty()) throw RuntimeException("[RuleRegex::IsValid][empty expression]", 0);
    CLocaleScope cLocale;
    if (compile_result_ == 0) {
        regmatch_t matches[10];
        if (regexec(&compiled_, text.c_str(), 10, matches, 0) == 0) return true;
    }
    if (refused_) return false;
    KV_DEBUG << "[RuleRegex::IsValid][regex error: " << RegexErrorText(compile_result_, &compiled_)
             << "]";
    return false;
}

// ---------------------------------------------------------------- Validator

bool Validator::Apply(const XmlDocPtr& doc) { return Apply(doc, nullptr, nullptr); }

bool Validator::Apply(const XmlDocPtr& doc, XmlStructuredError serror, void** ctx) {
    if (!document_ || !document_->get_doc())
        throw RuntimeException("[Validator::Apply][no valid schema]", 0);
    return document_->Validate(doc, serror, ctx);
}

// ---------------------------------------------------------------- Transformer

void Transformer::set_params(const ParamMap& params) {
    if (&params != &params_) params_ = params;
}

XmlDocPtr Transformer::Apply(const XmlDocPtr& doc) {
    if (!document_ || !document_->get_doc())
        throw RuntimeException("[Transformer::Apply][no valid stylesheet]", 0);
    return document_->Transform(doc, params_);
}

// ---------------------------------------------------------------- Rule

bool Rule::Good() const {
    if (rule_regex_ && rule_regex_->Refused()) {
        KV_DEBUG << "[Rule::Good][selection expression refused]";
        return false;
    }
    if (validators_.empty()) {
        KV_DEBUG << "[Rule::Good][validators empty]";
        return false;
    }
    for (const auto& validator : validators_) {
        if (!validator || !validator->get_document() || !validator->get_document()->get_doc() ||
            validator->get_name().empty()) {
            KV_DEBUG << "[Rule::Good][validator " << (validator ? validator->get_name() : "")
                     << " failed]";
            return false;
        }
    }
    if (transformers_.empty()) {
        KV_DEBUG << "[Rule::Good][transformers empty]";
        return false;
    }
    for (const auto& transformer : transformers_) {
        if (!transformer || !transformer->get_document() ||
            !transformer->get_document()->get_doc() || transformer->get_name().empty()) {
            KV_DEBUG << "[Rule::Good][transformer  " << (transformer ? transformer->get_name() : "")
                     << " failed]";
            return false;
        }
    }
    const auto& dup = duplicate_check_transformer_;
    if (!dup || !dup->get_document() || !dup->get_document()->get_doc() ||
        dup->get_name().empty()) {
        KV_DEBUG << "[Rule::Good][get_duplicate_check_transformer failed]";
        return false;
    }
    if (version_.empty()) {
        KV_DEBUG << "[Rule::Good][version empty]";
        return false;
    }
    return true;
}

}  // namespace kolvan
}  // namespace dorvel
