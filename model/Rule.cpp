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
constexpr size_t kMaxExpressionLength = 2048;
constexpr size_t kMaxExpressionWeight = 4096;

// How many atoms the compiler ends up with, roughly: every atom counts one,
// a group what it holds, a bounded repetition multiplies the atom or group
// before it by its upper bound (by its lower bound plus one when open). The
// count saturates far above the limit.
size_t ExpressionWeight(const std::string& e) {
    constexpr size_t kCap = size_t(1) << 40;
    const auto times = [](size_t a, size_t b) { return a != 0 && b > kCap / a ? kCap : a * b; };
    struct Group {
        size_t sum = 0;
        size_t last = 0;  // the weight of the last atom, which a repetition repeats
    };
    std::vector<Group> stack(1);
    const auto atom = [&](size_t weight) {
        stack.back().last = weight;
        stack.back().sum = std::min(kCap, stack.back().sum + weight);
    };
    const auto repeat = [&](size_t factor) {
        Group& g = stack.back();
        const size_t repeated = times(g.last, factor);
        g.sum = std::min(kCap, g.sum - g.last + repeated);
        g.last = repeated;
    };
    for (size_t i = 0; i < e.size(); ++i) {
        const char c = e[i];
        if (c == '\\') {
            ++i;
            atom(1);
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
            atom(1);
        } else if (c == '(') {
            stack.emplace_back();
        } else if (c == ')' && stack.size() > 1) {
            const size_t weight = std::max<size_t>(1, stack.back().sum);
            stack.pop_back();
            atom(weight);
        } else if (c == '+') {
            repeat(2);
        } else if (c == '*' || c == '?' || c == '|') {
            // Kept as one loop or one choice: nothing copied.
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
                repeat(!comma ? low : highDigits ? std::max(low, high) : low + 1);
                i = j;
            } else {
                atom(1);
            }
        } else {
            atom(1);
        }
    }
    size_t total = 0;
    for (const Group& g : stack) total = std::min(kCap, total + g.sum);
    return total;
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
    refused_ = expression_.size() > kMaxExpressionLength ||
               ExpressionWeight(expression_) > kMaxExpressionWeight;
    if (refused_) {
        // Never compiled: it matches nothing.
        KV_ERROR << "[RuleRegex::Compile][selection expression refused, too long or too complex: "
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
